// kepFunction: the module's only entry. The first argument names the
// operation; the rest are handed to its handler.
#include <new>
#include <stdexcept>
#include <string>

#include "h5bridge.h"
#include "libkr_host.h"
#include "operation_table.h"

void kepFunction(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    const std::string name = korvel::commandNameArgument(h5bridge::kModuleWord, nrhs, prhs);

    // The library's own exit clean-up and its printing of the error stack
    // are off on every call, also after H5close restarted the library.
    H5dont_atexit();
    H5Eset_auto1(nullptr, nullptr);

    const korvel::CommandHandler handler = h5bridge::findOperation(name);
    if (!handler) {
        krErrMsgIdAndTxt(korvel::errorId(h5bridge::kModuleWord, "invalidOperation").c_str(), "%s is not a valid operation.",
                         name.c_str());
    }
    // The module's own memory running out becomes an error of the
    // environment like any other.
    try {
        handler(nlhs, plhs, nrhs - 1, prhs + 1, nullptr);
    } catch (const korvel::kr::Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:outOfMemory", "Out of memory.");
    } catch (const std::length_error&) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:outOfMemory", "Out of memory.");
    }
}
