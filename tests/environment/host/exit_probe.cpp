// Holds a builtin library and an extension module in a static object, so
// they are unloaded by the process's exit handlers, after the main thread's
// thread_local objects are gone. Prints what the unloading did.
#include <cstdio>
#include <memory>
#include <string>

#include "host.h"
#include "platform/library.h"

namespace {

struct Holder {
    std::unique_ptr<korvel::host::BuiltinLibrary> library;
    std::unique_ptr<korvel::host::Module> module;

    ~Holder() {
        // A failed lookup at exit still leaves a readable loader error.
        const bool missing = library && library->symbol("KVTerminate_absent") == nullptr;
        const std::string error = korvel::platform::lastLoaderError();
        library.reset();
        module.reset();
        const std::string out = korvel::host::Host::instance().takeOutput();
        std::printf("%s", out.c_str());
        std::printf("missing symbol %s, error text %s\n", missing ? "absent" : "found",
                    error.empty() ? "empty" : "present");
    }
};

Holder holder;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    // A failure before exit leaves a long loader error text behind.
    if (korvel::platform::loadLibraryByPath("/nonexistent/folder/for/the/exit/probe/library.dll")) return 4;
    holder.library = korvel::host::BuiltinLibrary::load(argv[1]);
    holder.module = korvel::host::Module::load(argv[2]);
    auto word = std::unique_ptr<krArray, korvel::host::ArrayDeleter>(krCreateString("hook"));
    if (!holder.module->call(1, {word.get()}).ok()) return 3;
    return 0;
}
