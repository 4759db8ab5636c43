// The installed manual page and completion scripts: complete against the program's own tree,
// and valid roff whatever text a command carries.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/gen-docs/docs.h"

namespace tarn::docs {
namespace {

const PageFacts kFacts{.date = "2024-05-06", .final_dir = "/srv/models", .agent = "127.0.0.1:9"};

// A final newline adds no extra entry: "a\n\nb\n" gives "a", "" and "b", so an empty entry is a
// real blank line in the page.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Contains(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

// Every line that roff reads as a request must be one the page means to write: text that
// begins with a dot or a quote would otherwise vanish or be executed.
void ExpectOnlyKnownRequests(const std::string& page) {
  static const std::set<std::string> known = {".\\\"", ".TH", ".SH", ".SS", ".PP",
                                              ".TP",   ".RS", ".RE", ".nf", ".fi"};
  for (const std::string& line : Lines(page)) {
    if (line.empty()) {
      ADD_FAILURE() << "an empty line adds space that the page does not ask for";
      continue;
    }
    // Roff takes a leading dot or apostrophe as the start of a request; text guarded with \&
    // starts with a backslash and is skipped here.
    if (line[0] != '.' && line[0] != '\'') continue;
    // Without a space, find gives npos and substr keeps the whole line, so ".PP" is compared as it
    // stands.
    const std::string request = line.substr(0, line.find(' '));
    EXPECT_TRUE(known.contains(request)) << "unexpected request: " << line;
  }
}

// Collects descendants depth first, each parent before its children. Skipping a hidden command
// skips its whole subtree as well. The pointers do not own, so the tree must outlive the list.
void Walk(cli::Command& c, std::vector<cli::Command*>& out) {
  for (const auto& child : c.children()) {
    if (child->hidden) continue;
    out.push_back(child.get());
    Walk(*child, out);
  }
}

TEST(ManPage, DescribesEveryCommandFlagAndExampleOfTheProgram) {
  cmd::FlagValues flags;
  const auto root = UserTree(flags);
  const std::string page = ManPage(*root, kFacts);

  // The root goes in by hand because Walk adds only what lies below it.
  std::vector<cli::Command*> commands{root.get()};
  Walk(*root, commands);
  // The dispatcher's own commands are part of what a user can type.
  ASSERT_NE(root->Child("help"), nullptr);
  ASSERT_NE(root->Child("completion"), nullptr);
  for (cli::Command* c : commands) {
    if (c != root.get()) {
      EXPECT_TRUE(Contains(page, ".SS \"" + c->Path() + "\"\n")) << c->Path();
    }
    for (const cli::Flag* f : c->flags.Sorted()) {
      std::string name = f->name;
      // Each hyphen grows into two characters, so the search resumes two further on; one further
      // would find the same hyphen for ever. In "dry-run" the hyphen is at 3, and the next search
      // starts at 5, on the "r".
      for (std::size_t at = name.find('-'); at != std::string::npos; at = name.find('-', at + 2)) {
        name.replace(at, 1, "\\-");
      }
      EXPECT_TRUE(Contains(page, "\\fB\\-\\-" + name + "\\fR")) << c->Path() << " --" << f->name;
    }
    std::istringstream examples(c->example);
    for (std::string line; std::getline(examples, line);) {
      // Each word of an example survives; hyphens become minus signs.
      std::string escaped;
      for (char ch : line) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
      // The newlines on both sides make this match a whole line of the page, not a fragment of a
      // longer one.
      EXPECT_TRUE(Contains(page, "\n" + escaped + "\n")) << line;
    }
  }
  EXPECT_TRUE(Contains(page, "\\fB\\-\\-version\\fR")) << "the root's version flag";
  EXPECT_TRUE(Contains(page, ".TH TARN 1 \"2024-05-06\" \"tarn " + root->version + "\""));
  EXPECT_TRUE(Contains(page, "\n.SH NAME\ntarn \\- manage Velmo models through command line\n"));
  for (const char* section :
       {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT", "FILES"}) {
    EXPECT_TRUE(Contains(page, std::string("\n.SH ") + section + "\n")) << section;
  }
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR",
                           "HOME", "/srv/models", "~/.cache/granary", "127.0.0.1:9"}) {
    EXPECT_TRUE(Contains(page, name)) << name;
  }
  ExpectOnlyKnownRequests(page);
}

TEST(ManPage, KeepsAnyTextOutOfRoffsWay) {
  auto root = std::make_unique<cli::Command>("app", "Do Things.");
  root->version = "1.0";
  auto cmd = std::make_unique<cli::Command>("run", "Run it");
  cmd->run = [](const std::vector<std::string>&) { return 0; };
  // Each line carries a different hazard: a backslash, a letter outside ASCII, a leading dot, a
  // leading quote, a block indented by tabs, and a control character.
  cmd->long_desc =
      "First paragraph, with a backslash \\n and caf\xC3\xA9.\n"
      ".starts with a dot\n"
      "'starts with a quote\n"
      "\n"
      "Then type:\n"
      "\n"
      "\tapp run --fast > 'out'\n"
      "\t.hidden\n"
      "\n"
      "Done with a bell\a.\n";
  cmd->example = "app run -x\n.dotted example";
  std::string who;
  cmd->flags.AddText("who", 'w', &who, "\\ the one").default_text = "\"me\"";
  root->Add(std::move(cmd));
  const std::string page = ManPage(*root, kFacts);

  // The backslash becomes \e, so roff does not read "\n" as an escape of its own; the bytes C3 A9
  // are UTF-8 for U+00E9.
  EXPECT_TRUE(Contains(page, "backslash \\en and caf\\[u00E9].\n"));
  // \& prints nothing, but it moves the dot away from the start of the line, where roff would see
  // a request.
  EXPECT_TRUE(Contains(page, "\n\\&.starts with a dot\n"));
  EXPECT_TRUE(Contains(page, "\n\\&'starts with a quote\n"));
  // Tab-indented lines lose the tab and become an unfilled block, the blank lines around it turn
  // into .PP, and the bell is dropped.
  EXPECT_TRUE(Contains(page,
                       "\n.PP\nThen type:\n.PP\n.RS 4\n.nf\napp run \\-\\-fast > 'out'\n"
                       "\\&.hidden\n.fi\n.RE\n.PP\nDone with a bell.\n"));
  EXPECT_TRUE(Contains(page, "\n.nf\napp run \\-x\n\\&.dotted example\n.fi\n"));
  EXPECT_TRUE(Contains(page,
                       "\n.TP\n\\fB\\-w\\fR, \\fB\\-\\-who\\fR \\fIstring\\fR\n"
                       "\\e the one (default \"me\")\n"));
  // The summary "Do Things." loses its capital at the start and its full stop; the second word
  // keeps its capital.
  EXPECT_TRUE(Contains(page, "\n.SH NAME\napp \\- do Things\n"));
  ExpectOnlyKnownRequests(page);
}

TEST(CompletionScript, IsWhatTheCompletionCommandPrints) {
  // What each shell needs of the installed file to load it for tarn.
  const std::string bash = CompletionScript("bash");
  EXPECT_TRUE(Contains(bash, "complete -F ") && Contains(bash, " tarn\n")) << bash;
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the script begins with this line.
  EXPECT_EQ(CompletionScript("zsh").rfind("#compdef tarn\n", 0), 0u) << "autoloaded from fpath";
  EXPECT_TRUE(Contains(CompletionScript("fish"), "complete -c tarn "));
  EXPECT_EQ(CompletionScript("tcsh"), "") << "no such completion command";
}

}  // namespace
}  // namespace tarn::docs
