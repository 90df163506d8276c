#pragma once
// The console of the process that started us. A terminal counts as the
// console: one is attached when /dev/tty can be opened.
namespace korvel::platform {

// True when a console is there. Standard streams stay where they are (they
// may be piped); they are made unbuffered so lines appear in step with a
// child's output on the same console.
bool attachParentConsole();
// Leaves the console; there is nothing to give back on Linux.
void releaseConsole();

}  // namespace korvel::platform
