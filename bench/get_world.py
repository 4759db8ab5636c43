"""The world a benchmarked `tarn get` runs in: granary-sandbox as the agent, the log-in and the
model service, the file host (bench/file_host_main.cpp over tools/filehost) serving one
generated file, and the environment that points tarn_harness at them, with the sandbox's demo
account logged in.

    with GetWorld(harness, sandbox, file_host, size, resumable=True) as world:
        subprocess.run([harness] + GET + [dir], env=world.env)

On leaving, both programs stop and the world's working directory goes."""
import os, shutil, subprocess, tempfile

FILE_PATH = "/files/granary_yolov6l.zip"
GET = ["get", "-m", "yolov6l", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23", "-d"]


def add_arguments(ap):
    """The programs a GetWorld runs, as options of a driver's own parser."""
    ap.add_argument("--harness", required=True, help="tarn_harness")
    ap.add_argument("--sandbox", required=True, help="granary-sandbox")
    ap.add_argument("--file-host", required=True, help="the file host program")


def start(argv, lines):
    """Starts a program that names its addresses on its first lines; returns it and the last
    word of each of those lines."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    return proc, [proc.stdout.readline().split()[-1] for _ in range(lines)]


class GetWorld:
    """`work` is a fresh directory (HOME, the final directory), `files` the file host's base
    URL, `env` the environment for tarn_harness. With `resumable` the host sends a strong ETag
    and answers ranges, and `control` changes what it serves (see file_host_main.cpp)."""

    def __init__(self, harness, sandbox, file_host, size, resumable=False):
        self.work = tempfile.mkdtemp(prefix="tarn-get-world-")
        self._procs = []
        try:
            proc, (agent, auth, model, _) = start(
                [sandbox, "--agent-port", "0", "--quiet", "--final-dir", self.work + "/final"], 4)
            self._procs.append(proc)
            self._host, (self.files,) = start(
                [file_host, FILE_PATH, str(size)] + (["--resumable"] if resumable else []), 1)
            self._procs.append(self._host)
            self.env = dict(os.environ, HOME=self.work,
                            TARN_TEST_AGENT_PORT=agent.rsplit(":", 1)[1],
                            TARN_TEST_AUTH_URL=auth, TARN_TEST_MODEL_URL=model,
                            TARN_TEST_FILE_HOST_URL=self.files,
                            TARN_TEST_FINAL_DIR=self.work + "/final")
            subprocess.run([harness, "login", "-u", "demo", "-p", "demo"], env=self.env,
                           check=True, stdout=subprocess.DEVNULL)
        except BaseException:
            self.close()
            raise

    def control(self, line):
        """One command to the file host, which answers it with "ok"."""
        self._host.stdin.write(line + "\n")
        self._host.stdin.flush()
        assert self._host.stdout.readline().strip() == "ok"

    def close(self):
        for p in self._procs:
            p.stdin.close()
            p.terminate()
            p.wait()
        self._procs = []
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
