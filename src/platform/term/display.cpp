#include "platform/term/display.h"

#include <unistd.h>

#include <iostream>

#include "platform/fs/path.h"
#include "platform/term/term.h"

namespace tarn::term {

Display Display::Stdout() {
  return Display{
      [](std::string_view s) {
        // Whatever the streams still hold comes first.
        std::cout.flush();
        // A closed or broken output leaves the display nowhere to go; the command goes on.
        (void)fs::WriteAll(STDOUT_FILENO, s);
      },
      [] { return Width(STDOUT_FILENO); },
  };
}

Display Display::Into(std::ostream& out) {
  return Display{[&out](std::string_view s) { out.write(s.data(), std::ssize(s)).flush(); },
                 [] { return 0; }};
}

}  // namespace tarn::term
