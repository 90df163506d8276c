#pragma once
// Message boxes. There is no desktop: a box is the line
// "MessageBox[<title>]: <text>" on standard error, and it returns at once as
// if OK had been pressed.
#include <string>

namespace korvel::platform {

void messageBox(const std::string& title, const std::string& text);

}  // namespace korvel::platform
