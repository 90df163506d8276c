/*
 * Sets and reads the exception mask bits of the calling thread's x87 control word and SSE control
 * register. Each unit has its own mask, so setting one leaves the other as it was, and each has
 * its own reader.
 */
#include "platform/loader_fpu.h"

#include <cfenv>

namespace korvel::platform {

namespace {
constexpr unsigned kAllSix = 0x3F;  // IM DM ZM OM UM PM
}

#if defined(__x86_64__) || defined(__i386__)
void maskFloatingPointExceptions() {
    unsigned short cw = 0;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    cw = static_cast<unsigned short>(cw | kAllSix);
    __asm__ volatile("fldcw %0" : : "m"(cw));
    unsigned int mxcsr = 0;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    // The SSE mask bits start at bit 7, so 0x3F becomes 0x1F80; the rounding mode keeps its value.
    mxcsr |= kAllSix << 7;
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}

unsigned maskedSseExceptions() {
    unsigned int mxcsr = 0;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    return (mxcsr >> 7) & kAllSix;
}

unsigned maskedX87Exceptions() {
    unsigned short cw = 0;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw & kAllSix;
}
#else
void maskFloatingPointExceptions() { std::feholdexcept(nullptr); }
unsigned maskedSseExceptions() { return kAllSix; }
unsigned maskedX87Exceptions() { return kAllSix; }
#endif

}  // namespace korvel::platform
