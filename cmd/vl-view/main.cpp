#include <iostream>
#include <sstream>
#include <string>

#include "entry.h"
#include "realmain.h"

int main(int argc, char** argv) {
  using namespace vl::viewcli;
  const std::vector<std::string> args = arguments(argc, argv);
  if (connectOutput()) return realMain(args, std::cout, std::cerr, runWindow);
  // Nothing shows our output (vl-view.exe started from Explorer or a shortcut):
  // what the command line has to say comes up in a message box; once the window
  // opens, its title tells how the session goes, and only a failure to open it
  // needs a box of its own.
  std::ostringstream said;
  const int code = realMain(args, said, said, [](const options& o, std::ostream&, std::ostream&) {
    options boxed = o;
    boxed.failureBox = true;
    std::ostream unread(nullptr);
    return runWindow(boxed, unread, unread);
  });
  std::string text = said.str();
  if (code == 2) {
    // Most likely a double-click on the program itself, which gives no options.
    text +=
        "\nvl-view needs the host's address, and its fingerprint and pairing code the first "
        "time: start it from a Command Prompt or a shortcut as\n\n    vl-view.exe -addr HOST "
        "-fingerprint FINGERPRINT -code CODE\n\nREADME.txt beside it tells more.";
  }
  if (!text.empty()) showMessage(text, code != 0);
  return code;
}
