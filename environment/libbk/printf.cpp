// bkPrintf: the package's format texts use the size modifier of their
// original platform (%I64d, %I32u, %Iu); they are rewritten to the standard
// modifiers before the call, so no conversion is undefined.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "entry_guard.h"
#include "libbk.h"

namespace {

std::string translateFormat(const char* format) {
    std::string out;
    out.reserve(std::strlen(format) + 8);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        if (p[1] == '%') {
            out += "%%";
            p += 2;
            continue;
        }
        const std::size_t conversionStart = out.size();
        const char* conversion = p;
        out.push_back(*p++);
        // flags, width and precision pass unchanged
        while (*p && std::strchr("-+ #0'", *p)) out.push_back(*p++);
        while (*p && std::strchr("0123456789*", *p)) out.push_back(*p++);
        if (*p == '.') {
            out.push_back(*p++);
            while (*p && std::strchr("0123456789*", *p)) out.push_back(*p++);
        }
        if (*p == 'I') {
            if (p[1] == '6' && p[2] == '4') {
                out += "ll";
                p += 3;
            } else if (p[1] == '3' && p[2] == '2') {
                p += 3;
            } else {
                out.push_back('z');
                p += 1;
            }
        }
        while (*p && std::strchr("hlLqjzt", *p)) out.push_back(*p++);
        if (*p && std::strchr("diouxXeEfFgGaAcsp", *p)) {
            out.push_back(*p++);
        } else {
            // Not a conversion printf defines: shown as text.
            out.resize(conversionStart);
            out += "%%";
            out.append(conversion + 1, p);
        }
    }
    return out;
}

// It serves C libraries too (SuiteSparse prints through it), so nothing may
// leave it: a format that cannot be translated for want of memory is a
// print that failed, as printf answers one. It takes an argument list, so
// it guards itself (common/entry_guard.h).
int bkPrintfBody(const char* format, ...) noexcept {
    if (!format) return 0;
    std::string translated;
    if (!korvel::runGuarded<bool>(false, [&] {
            translated = translateFormat(format);
            return true;
        }))
        return -1;
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vprintf(translated.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
    std::fflush(stdout);
    return n;
}

}  // namespace

KORVEL_GUARDED_ENTRY(bkPrintf, bkPrintfBody, -1)
