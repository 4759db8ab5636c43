// Text that came from elsewhere (a server, the local agent), made safe to show on a terminal.
//
// A name or a message must not be able to move the cursor, clear the screen, set the window
// title, write the clipboard (OSC 52), forge table rows or turn the line around, so every C0
// control, DEL, C1 control (U+0080-U+009F) and bidirectional control (U+202A-U+202E,
// U+2066-U+2069) is written as a visible escape: \t, \n and \r by name, the other C0 controls
// and DEL as \x1b, \x00, \x7f, the rest as \u0085, \u202e. Everything else, including bytes
// that are not valid UTF-8, is kept byte for byte, so ordinary text (CJK, emoji, accents)
// prints exactly as it came.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace tarn::text {

// True when Printable would change s.
bool NeedsEscape(std::string_view s);
std::string Printable(std::string_view s);
// s itself when nothing needs escaping, else its escaped form, built in `scratch`: no copy
// for the common case.
std::string_view Printable(std::string_view s, std::string& scratch);
// Writes the escaped form piece by piece, never holding all of it.
void WritePrintable(std::ostream& out, std::string_view s);

}  // namespace tarn::text
