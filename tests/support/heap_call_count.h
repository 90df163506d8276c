#pragma once
// The heap's calls of the whole program (malloc, calloc, realloc and the
// aligned forms), counted: what a test of the allocations a settled call
// makes counts. A program that uses it links korvel_heap_call_count, whose
// functions stand in front of the C library's for every library the program
// loads and hand on to the C library's own. Under AddressSanitizer, whose
// allocator is the program's, nothing is counted.
namespace korvel::test {

bool heapCallsCounted();
// The heap calls made so far.
long heapCalls();

}  // namespace korvel::test
