#include "platform/term/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/fs/disk.h"
#include "platform/fs/partial_file.h"
#include "platform/fs/path.h"
#include "platform/fs/temporaries.h"
#include "support/faulty_disk.h"
#include "support/temp_dir.h"

namespace tarn::term {
namespace {

using testing::Entries;
using testing::FaultyDisk;
using testing::TempDir;

// A child process holds a half-written file when a signal comes: it must die of that very
// signal, with the file gone and its last words written. The file is a download's private
// file (a file system without locks keeps nothing), which is never kept.
TEST(SignalGuard, TheLastActRunsAndTheProcessStillDiesOfTheSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tmp;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      const struct rlimit no_core {};
      ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
      SignalGuard guard({.before_dying =
                             [&] {
                               fs::RemoveTemporaries();
                               (void)fs::WriteAll(pipe_fds[1], "bye\n");
                             },
                         .on_continue = {}});
      FaultyDisk no_locks;
      no_locks.no_locks = true;
      const std::string dir = tmp.path();
      auto file =
          fs::PartialFile::Open(no_locks, {dir + "/model.zip", dir + "/.model.zip.tarn-partial",
                                           dir + "/.model.zip.tarn-partial.meta",
                                           dir + "/.model.zip.tarn-partial.meta.tmp"});
      if (!file || (*file)->keepable() || !(*file)->Write(0, "partial")) ::_exit(3);
      for (const std::string& name : Entries(dir)) (void)fs::WriteAll(pipe_fds[1], name + "\n");
      ::kill(::getpid(), sig);
      ::pause();
      ::_exit(4);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(said.ends_with(".part\nbye\n")) << said;
    EXPECT_TRUE(Entries(tmp.path()).empty());
  }
}

}  // namespace
}  // namespace tarn::term
