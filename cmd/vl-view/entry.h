// What the system asks of vl-view's start: its arguments, where its messages go and
// how a person sees them when nothing shows its output.
#pragma once

#include <string>
#include <vector>

namespace vl::viewcli {

// The arguments after the program's name, as UTF-8 (on Windows from the wide
// command line, since argv holds them in the ANSI code page).
std::vector<std::string> arguments(int argc, char** argv);

// Makes standard output and error reach whatever can show them, and says whether
// standard error now does. On Windows vl-view is a window program, which has no
// console of its own: handles a parent handed over (a redirection, a pipe) are
// kept, and a program started from a Command Prompt or PowerShell writes to that
// console; started from Explorer or a shortcut it has none.
bool connectOutput();

// Shows text to a person when standard error reaches nobody: a message box.
void showMessage(const std::string& text, bool failure);

}  // namespace vl::viewcli
