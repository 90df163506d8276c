#pragma once
// Turning a failed HDF5 call into an error of the environment. Each form
// raises and does not return.
#include <hdf5.h>

namespace h5bridge {

// The usual failure test: a negative answer (status, identifier, count)
// raises through raiseHdf5Error; anything else is handed back.
template <typename T>
T checked(T answer);

// "KORVEL:h5bridge:<function>:failure" with the first description found
// walking the error stack downward, and the function that recorded it.
[[noreturn]] void raiseHdf5Error();

// The given identifier with the first description found on the stack.
[[noreturn]] void raiseHdf5ErrorAs(const char* identifier);

// "KORVEL:h5bridge:<operation>:failure" with a fixed message; the stack is
// not read (the dimension-scale operations).
[[noreturn]] void raiseHdf5ErrorFixed(const char* operation);

// "KORVEL:h5bridge:outOfMemory": the module's own memory ran out (or a
// size the file claims is more than the machine could give).
[[noreturn]] void raiseOutOfMemory();

// The library empties its error stack as each of its calls starts, and the
// stack a failed operation left must be there for the next one (a walk of
// it): calls the module makes for itself between operations are made while
// this keeps the stack aside, and it is put back as it was.
class ErrorStackKept {
public:
    ErrorStackKept();
    ~ErrorStackKept();
    ErrorStackKept(const ErrorStackKept&) = delete;
    ErrorStackKept& operator=(const ErrorStackKept&) = delete;

private:
    hid_t stack_ = -1;
};

}  // namespace h5bridge

namespace h5bridge {

template <typename T>
T checked(T answer) {
    if (answer < 0) raiseHdf5Error();
    return answer;
}

}  // namespace h5bridge
