#pragma once
// The archive launchers rpkxrun (console) and rpkxwrun (windowed): one source,
// built twice. Each build fixes its message facility and program name through
// KORVEL_LAUNCHER_FACILITY and KORVEL_LAUNCHER_NAME.
//
// launcher_main registers the message catalogue, starts the runtime through
// the proxy and hands launcher_run to the runtime's run-main; the runtime
// calls launcher_run back, which loads the archive, starts the application
// and one instance, runs the component's main and answers its result.
#include <cstdint>

// Message ids: the facility in the upper 16 bits.
namespace korvel::launcher {
enum : int32_t {
    RPKX_LAUNCHER_HELP = 1,
    RPKX_LAUNCHER_INIT_COMP_ERROR = 2,
    RPKX_LAUNCHER_INIT_COMP_DATA_ERROR = 3,
};
}  // namespace korvel::launcher

int32_t launcher_main(int argc, const char** argv);
// Run function handed to the runtime; argv[1] is the archive path.
int32_t launcher_run(int32_t argc, const char** argv);
// Output handlers handed to the runtime: print to its standard output stream,
// errors to its error stream (with a line end added when the text lacks one).
int32_t launcher_print_handler(const char* text);
int32_t launcher_error_handler(const char* text);
// Held in the catalogue's record for the utility library to call; always 0.
int32_t launcher_add_messages();
int32_t launcher_remove_messages();
