// Entry point of both launchers: the console one receives its arguments
// here, and so does the windowed one, as the process start-up split its
// command line.
#include "launcher.h"

int main(int argc, char** argv) {
    return launcher_main(argc, const_cast<const char**>(argv));
}
