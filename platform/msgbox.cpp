/*
 * Writes the box to standard error, flushing standard output first so that text printed earlier
 * comes out before it.
 */
#include "platform/msgbox.h"

#include <cstdio>

namespace korvel::platform {

void messageBox(const std::string& title, const std::string& text) {
    std::string line = "MessageBox[" + title + "]: " + text;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace korvel::platform
