#include "tools/gen-docs/docs.h"

#include <cstdio>
#include <ostream>
#include <sstream>
#include <vector>

#include "cmd/root/tree.h"
#include "platform/cli/execute.h"
#include "platform/text/unicode.h"

namespace tarn::docs {
namespace {

std::unique_ptr<cli::Command> BareTree(cmd::FlagValues& flags) {
  const cli::RunFunction none = [](const std::vector<std::string>&) { return 0; };
  return cmd::BuildTree(flags, cmd::RunFunctions{none, none, none, none});
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Text for roff. A backslash would start an escape and non-ASCII input would be read as
// Latin-1, so both are spelt out. A hyphen that introduces a flag is a minus sign to roff,
// or it would be printed as a hyphen that breaks lines and cannot be searched or pasted;
// one inside a word ("case-insensitive") stays a hyphen unless `all_minus` says the text is
// something the user types.
std::string Escape(std::string_view s, bool all_minus = false) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      const bool in_word = i > 0 && IsAlnum(s[i - 1]) && i + 1 < s.size() && IsAlnum(s[i + 1]);
      out += all_minus || !in_word ? "\\-" : "-";
    } else if (c == '\t') {
      out += ' ';
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // Control characters have no business in a page; drop them rather than confuse groff.
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      const text::Rune r = text::DecodeRune(s, i);
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(r.cp));
      out += buf;
      i += r.len;
      continue;
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

// One line of page text: a leading dot or quote would make it a request.
void TextLine(std::string& page, const std::string& escaped) {
  if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) page += "\\&";
  page += escaped;
  page += '\n';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// A description as help prints it: blank lines part paragraphs, and lines indented with a tab
// are commands to type, kept verbatim in an indented block.
void Description(std::string& page, std::string_view text) {
  text = TrimRight(text);
  bool verbatim = false, new_paragraph = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = TrimRight(line);
    if (line.empty()) {
      new_paragraph = true;
      continue;
    }
    const bool command = line.front() == '\t';
    if (verbatim && (!command || new_paragraph)) {
      page += ".fi\n.RE\n";
      verbatim = false;
    }
    if (new_paragraph) page += ".PP\n";
    new_paragraph = false;
    if (command) {
      while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      if (!verbatim) page += ".RS 4\n.nf\n";
      verbatim = true;
      TextLine(page, Escape(line, true));
    } else {
      TextLine(page, Escape(line));
    }
  }
  if (verbatim) page += ".fi\n.RE\n";
}

// The usage line with the command path in bold, as the synopsis and each section show it.
std::string UsageLine(const cli::Command& c) {
  const std::string path = c.Path();
  const std::string line = c.Runnable() ? c.UseLine() : path + " [command]";
  return "\\fB" + Escape(path, true) + "\\fR" +
         Escape(std::string_view(line).substr(path.size()), true);
}

void FlagList(std::string& page, cli::Command& c) {
  for (const cli::Flag* f : c.flags.Sorted()) {
    page += ".TP\n";
    std::string head;
    if (f->shorthand != 0) head += "\\fB\\-" + Escape(std::string(1, f->shorthand)) + "\\fR, ";
    head += "\\fB\\-\\-" + Escape(f->name, true) + "\\fR";
    if (f->kind == cli::FlagKind::kText) head += " \\fIstring\\fR";
    if (f->kind == cli::FlagKind::kInt) head += " \\fIint\\fR";
    TextLine(page, head);
    std::string usage = f->usage;
    if (!f->default_text.empty()) usage += " (default " + f->default_text + ")";
    TextLine(page, Escape(usage));
  }
}

// The commands a user can reach, in the order the program attaches them.
std::vector<cli::Command*> Reachable(const cli::Command& c) {
  std::vector<cli::Command*> out;
  for (const auto& child : c.children()) {
    if (child->Offered() || (child->Name() == "help" && !child->hidden)) out.push_back(child.get());
  }
  return out;
}

void Synopsis(std::string& page, const cli::Command& c) {
  if (c.Runnable() || c.parent() == nullptr) page += UsageLine(c) + "\n";
  for (const cli::Command* child : Reachable(c)) Synopsis(page, *child);
}

void CommandSection(std::string& page, cli::Command& c) {
  page += ".SS \"" + Escape(c.Path(), true) + "\"\n";
  page += ".PP\n" + UsageLine(c) + "\n";
  Description(page, c.long_desc.empty() ? c.short_desc : c.long_desc);
  if (!c.flags.empty()) {
    page += ".PP\nFlags:\n";
    FlagList(page, c);
  }
  if (!c.example.empty()) {
    page += ".PP\nExamples:\n.RS 4\n.nf\n";
    std::string_view ex = TrimRight(c.example);
    while (!ex.empty()) {
      const std::size_t end = ex.find('\n');
      TextLine(page, Escape(ex.substr(0, end), true));
      ex = end == std::string_view::npos ? std::string_view() : ex.substr(end + 1);
    }
    page += ".fi\n.RE\n";
  }
  for (cli::Command* child : Reachable(c)) CommandSection(page, *child);
}

void Entry(std::string& page, std::string_view term, std::string_view text) {
  page += ".TP\n";
  TextLine(page, "\\fB" + Escape(term, true) + "\\fR");
  TextLine(page, Escape(text));
}

}  // namespace

std::unique_ptr<cli::Command> UserTree(cmd::FlagValues& flags) {
  std::unique_ptr<cli::Command> root = BareTree(flags);
  // Any dispatch attaches the help and completion commands and the built-in flags. The help
  // text it prints is not wanted: the stream discards it, and lives as long as the commands
  // that hold on to it.
  static std::ostream discard(nullptr);
  cli::Execute(*root, {"--help"}, cli::Streams{discard, discard});
  return root;
}

std::string CompletionScript(std::string_view shell) {
  cmd::FlagValues flags;
  std::unique_ptr<cli::Command> root = BareTree(flags);
  std::ostringstream out, err;
  const int status = cli::Execute(*root, {"completion", std::string(shell)}, {out, err});
  // A shell without a subcommand is a positional word to `completion`, which then prints its
  // help instead of a script.
  const cli::Command* completion = root->Child("completion");
  if (status != 0 || completion == nullptr || completion->Child(shell) == nullptr) return "";
  return out.str();
}

std::string ManPage(cli::Command& root, const PageFacts& facts) {
  const std::string name = root.Name();
  std::string upper = name;
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  // The NAME line is a whatis entry: "name \- summary", no final full stop.
  std::string summary(TrimRight(root.short_desc));
  if (!summary.empty() && summary.back() == '.') summary.pop_back();
  if (!summary.empty() && summary[0] >= 'A' && summary[0] <= 'Z' &&
      !(summary.size() > 1 && summary[1] >= 'A' && summary[1] <= 'Z')) {
    summary[0] = static_cast<char>(summary[0] - 'A' + 'a');
  }

  std::string page;
  page += ".\\\" Generated from " + Escape(name) + "'s command tree at build time; do not edit.\n";
  page += ".TH " + Escape(upper) + " 1 \"" + Escape(facts.date) + "\" \"" + Escape(name) + " " +
          Escape(root.version) + "\" \"User Commands\"\n";
  page += ".SH NAME\n" + Escape(name) + " \\- " + Escape(summary) + "\n";

  page += ".SH SYNOPSIS\n.nf\n";
  Synopsis(page, root);
  page += ".fi\n";

  page += ".SH DESCRIPTION\n";
  Description(page, root.long_desc.empty() ? root.short_desc : root.long_desc);
  page += ".PP\n";
  TextLine(page, Escape(name + " works beside the local agent, which it reaches over HTTP at " +
                        facts.agent +
                        ": the agent keeps the logged-in account, names the service endpoints, "
                        "moves downloaded files into their final directory and carries out node "
                        "operations."));
  page += ".PP\n";
  TextLine(page, Escape("Every command prints the text of its section below when given --help; " +
                        name + " alone prints the list of commands."));
  if (!root.flags.empty()) {
    page += ".SH OPTIONS\n";
    FlagList(page, root);
  }

  page += ".SH COMMANDS\n";
  for (cli::Command* c : Reachable(root)) CommandSection(page, *c);

  page += ".SH EXIT STATUS\n";
  Entry(page, "0",
        "Success, including help, usage, the version line, a completion script, and help "
        "asked for an unknown topic.");
  Entry(page, "1",
        "An unknown command or flag, a flag without its value or with a value it cannot "
        "take, or a command that failed; the reason is printed.");

  page += ".SH ENVIRONMENT\n";
  Entry(page, "HTTP_PROXY, http_proxy",
        "Proxy for http URLs. The upper-case name wins; an empty value counts as unset.");
  Entry(page, "HTTPS_PROXY, https_proxy", "Proxy for https URLs, likewise.");
  Entry(page, "NO_PROXY, no_proxy",
        "Comma-separated hosts and domains reached without a proxy. Requests to the loopback "
        "address, among them those to the local agent, never use a proxy.");
  Entry(page, "SSL_CERT_FILE",
        "File of trusted certificate authorities (PEM), used instead of the system's store.");
  Entry(page, "SSL_CERT_DIR",
        "Directory of trusted certificate authorities (hashed names), used instead of the "
        "system's store.");
  Entry(page, "TARN_CONNECTIONS",
        "How many connections get opens for one big file, a whole number from 1 to 16 (8 when "
        "unset). A file of 64 MiB or more from a host that serves byte ranges with a strong "
        "ETag is fetched in ranges over that many connections at once, once the file system "
        "has shown room for all of it; 1 keeps every download to a single stream. A host "
        "that refuses or redirects the extra connections gets fewer, and the connection that "
        "streams the file takes what they would have fetched; a 429 or 503 holds every new "
        "request of the download for its Retry-After (a minute at most). A range the host "
        "will not serve is asked for as part of the whole file once nothing else can fetch "
        "it, and only what is missing is written; a network that fails is only waited for. "
        "A connection far slower than the others has the rest of its range asked for again "
        "by an idle one, five times at most. Any other value makes get stop with a message "
        "before it asks anything.");
  Entry(page, "HOME",
        "The staging directory lies under it; without it, downloads are staged in the "
        "current directory.");

  page += ".SH FILES\n";
  Entry(page, "~/.cache/granary",
        "Staging directory: get writes a download here, then asks the local agent to move it "
        "into the final directory.");
  Entry(page, facts.final_dir,
        "Final directory of downloaded models, written by the local agent, not by " + name +
            ". With get -d the file is written to the named directory instead and nothing is "
            "moved.");
  Entry(page, ".NAME.tarn-partial, .NAME.tarn-partial.meta",
        "An unfinished download of NAME, beside where NAME goes (the staging directory, or "
        "the directory of get -d), and its record: the file's address without its query, its "
        "validator (a strong ETag, else Last-Modified), its length and the byte ranges not "
        "yet safely on disk. A get that fails after bytes have arrived, or is ended with Ctrl-C, "
        "SIGTERM, SIGHUP or SIGQUIT, or finds the disk full, keeps them, and the same get "
        "later asks only for the rest (Range with If-Range). A connection lost mid-way is "
        "picked up again in the same run, after pauses of 1, 2, 4, 8 and 16 seconds; each "
        "range, whoever fetches it, is given up after five attempts in a row that bring "
        "nothing new or 180 s without progress, and a request of the whole file has the same "
        "pauses and limit; the run fails only when no missing range can go on. An answer of "
        "a file that changed on the server (another ETag or length) is never written into "
        "the old one: what was kept goes and the file is fetched whole, once (while a "
        "connection streams the whole file kept, such an answer is dropped instead). A packed "
        "answer (Content-Encoding) and a part without the ETag asked for are never written "
        "into it either. The partial file and its record are removed when the download completes, "
        "when the server's file no longer matches, and when older than 14 days at the next "
        "get into the same directory. A record that vouches for bytes the partial file does "
        "not hold (the file is shorter, or has a hole where they should be) is discarded and "
        "the file fetched anew. A file at NAME itself is only ever replaced by a complete "
        "download, and once get says the download is complete, the file is safely on disk (a "
        "get that cannot sync its directory fails) and the directories get made for it are "
        "synced too. The record vouches only for bytes a sync has covered; after a sync "
        "fails, it goes no further and the file is not put in place, so the next get resumes "
        "from the last good record. Two gets of the same file into the same "
        "directory do not run at once: the second stops with a message. They are used only "
        "when they belong to the "
        "user running get, nobody else may write them and the partial file has no other name "
        "(a hard link): a partial file or record of someone else is left as it is and the "
        "download goes to a private temporary file that is not kept, and a partial file with "
        "another name is replaced by a fresh one. A record whose validator holds a control "
        "character or is longer than 1 KiB is discarded, and such a validator is never "
        "recorded. When the disk fills up, the partial file is cut back a little below the "
        "bytes already synced, so that its record can still say how far it got.");

  page += ".SH NOTES\n";
  Entry(page, "Libraries",
        "list, login, get and node open libcurl (libcurl.so.4, 7.68 or newer) when they "
        "start, and login and get also "
        "OpenSSL's libcrypto (libcrypto.so.3, or libcrypto.so.1.1); the program needs nothing "
        "else of the system but the C library, glibc 2.31 or newer. When a library cannot be "
        "loaded or is too old, the command prints one line on standard error that names it "
        "and what to install, and exits with status 1.");
  Entry(page, "Slow servers",
        "A request fails once any 30 s of it moved less than 1 KiB/s on average, whether "
        "the bytes came steadily or in bursts, and so does any request but the catalogue and "
        "the file after 60 s. The file of get has no time limit; less than 1 KiB/s over any "
        "60 s is a stall. When an answer had begun, the failure line names the limit (list "
        "and login name the request too), for example: Unable to retrieve model list: "
        "Post \"URL\": less than 1 KiB/s for 30 s while reading the body.");
  Entry(page, "Answers in doubt",
        "An answer that states its length twice and differently, or states it beside "
        "Transfer-Encoding, is refused as a network failure; nothing of it is written. A "
        "body that goes on past the length its answer promised is written only up to that "
        "length and then counts as a broken connection; a part of the file (206) sent for a "
        "request of the whole file fails the get with its own message.");
  Entry(page, "File names",
        "get saves under the last piece of the file URL's path, without its query or "
        "fragment. Before anything is fetched it refuses a name that begins with \".\" and "
        "one too long for the directory, counting the hidden names it keeps beside it "
        "(.NAME.tarn-partial.meta.tmp is the longest).");
  Entry(page, "Escapes",
        "Text from a server or the local agent is printed with control characters, line and "
        "paragraph separators and invisible format characters (bidirectional marks, zero-width "
        "space, byte order mark) as escapes such as \\x1b and \\u200b; the zero-width joiner "
        "and non-joiner stay.");
  return page;
}

}  // namespace tarn::docs
