// Stands for the utility library in a process: its printing marks the text.
#include <cstdarg>
#include <cstdio>

extern "C" __attribute__((visibility("default"))) int bkPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::fputs("[bk]", stdout);
    int n = std::vprintf(format, ap);
    va_end(ap);
    std::fflush(stdout);
    return n + 4;
}
