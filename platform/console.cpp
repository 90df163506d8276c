#include "platform/console.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace korvel::platform {

bool attachParentConsole() {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        errno = 0;  // no console is not an error anyone should see later
        return false;
    }
    ::close(fd);
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return true;
}

void releaseConsole() { std::fflush(stdout); }

}  // namespace korvel::platform
