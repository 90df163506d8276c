// The environment's services library as far as sccbridge asks it: whether
// Java, Swing and the Java toolkit are in use (all unless
// KORVEL_JAVA_AVAILABLE is "0"). Loaded by the test before the module.
#include <cstdlib>
#include <cstring>

#include "korvel_export.h"

namespace {
bool javaInUse() {
    const char* v = std::getenv("KORVEL_JAVA_AVAILABLE");
    return !(v && std::strcmp(v, "0") == 0);
}
}  // namespace

KORVEL_API bool svJavaUseJVM(void) { return javaInUse(); }
KORVEL_API bool svJavaUseSwing(void) { return javaInUse(); }
KORVEL_API bool svJavaUseOVT(void) { return javaInUse(); }
