// Two questions of the environment's Java side: the default character
// encoding's name and the number of processors.
#include <jni.h>

#include "build_stamp.h"
#include "jni_entry.h"
#include "jsysinfo_natives.h"
#include "libbk.h"
#include "services.h"

KORVEL_BUILD_STAMP(jsysinfo, "Jan 18 2010");

// The environment's services are C++ libraries: whatever they throw ends
// the call as a Java exception, never inside the virtual machine's frames.
constexpr const char* kSysinfoException = "java/lang/IllegalStateException";

JSYSINFO_NATIVE(jstring, nativeGetCharEncoding)(JNIEnv* env, jclass) {
    return korvel::guardJniEntry(env, kSysinfoException, jstring{nullptr}, [&] {
        return env->NewStringUTF(I18N::Ostrovane::UnicodeConverterX::getDefaultName());
    });
}

JSYSINFO_NATIVE(jint, nativeGetNumberOfProcessors)(JNIEnv* env, jclass) {
    return korvel::guardJniEntry(env, kSysinfoException, jint{0},
                                 [] { return static_cast<jint>(services::threading::getNumProcessors()); });
}
