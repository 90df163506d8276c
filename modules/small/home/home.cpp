// Moves the text console's view so that new output starts at the top of
// its window. On a terminal the window is the visible screen: the lines up
// to the cursor's are scrolled away (into the terminal's history, as output
// would scroll them) and the cursor goes to the top left corner. Without a
// terminal on standard output nothing happens.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "libkep.h"
#include "module_entry.h"

namespace {

// The 1-based number at the start of text, up to `last`; nothing when there
// is none or it is larger than `last`.
std::optional<int> numberUpTo(std::string_view& text, int last) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || value < 1 || value > last) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// The cursor's 0-based line and column, asked of the terminal; false when
// it does not answer in time, or answers a place outside its window of
// `rows` lines and `columns` columns (0: not known). Whatever was typed
// ahead can stand in for the answer, so it is taken only within the window.
bool cursorPosition(int rows, int columns, int& line, int& column) {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return false;
    termios saved{};
    bool ok = false;
    if (tcgetattr(tty, &saved) == 0) {
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(tty, TCSANOW, &raw);
        if (write(tty, "\033[6n", 4) == 4) {
            std::string reply;
            char c = 0;
            pollfd waiting{tty, POLLIN, 0};
            while (reply.size() < 32 && poll(&waiting, 1, 500) > 0 && read(tty, &c, 1) == 1) {
                reply += c;
                if (c == 'R') break;
            }
            const auto start = reply.find("\033[");
            std::string_view rest = start == std::string::npos ? std::string_view() : std::string_view(reply).substr(start + 2);
            const auto row = numberUpTo(rest, rows);
            const bool separated = row && rest.size() > 0 && rest.front() == ';';
            if (separated) rest.remove_prefix(1);
            const auto col = separated ? numberUpTo(rest, columns > 0 ? columns : std::numeric_limits<int>::max())
                                       : std::nullopt;
            if (col && rest == "R") {
                line = *row - 1;
                column = *col - 1;
                ok = true;
            }
        }
        tcsetattr(tty, TCSANOW, &saved);
    }
    close(tty);
    return ok;
}

void homeConsole() {
    if (!isatty(STDOUT_FILENO)) return;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return;
    std::fflush(stdout);
    int line = 0, column = 0;
    if (!cursorPosition(size.ws_row, size.ws_col, line, column)) {
        line = size.ws_row - 1;
        column = 1;
    }
    const int target = column == 0 ? line : line + 1;
    std::string out = "\033[" + std::to_string(size.ws_row) + ";1H" + std::string(static_cast<std::size_t>(target), '\n') + "\033[1;1H";
    if (write(STDOUT_FILENO, out.data(), out.size()) < 0) return;
}

}  // namespace

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:home:outOfMemory", "KORVEL:home:internalError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int, krArray*[], int, const krArray*[]) {
    homeConsole();
}
