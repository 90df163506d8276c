#pragma once
// Floating-point control of a thread around library loads.

namespace korvel::platform {

// Masks every floating-point exception of the calling thread, in the x87
// control word and in the SSE control register: invalid operation, denormal
// operand, division by zero, overflow, underflow and inexact result.
void maskFloatingPointExceptions();

// Which of those six exceptions are masked now in the calling thread's SSE
// control register, as its mask bits shifted down (0x3F: all masked).
unsigned maskedSseExceptions();
// The same for the x87 control word.
unsigned maskedX87Exceptions();

}  // namespace korvel::platform
