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
#define JSYSINFO_ENTRY(result, name, failed) \
    KORVEL_JNI_ENTRY(result, Java_com_ostrovane_util_Jsysinfo_##name, "java/lang/IllegalStateException", failed)

JSYSINFO_ENTRY(jstring, nativeGetCharEncoding, nullptr)(JNIEnv* env, jclass) {
    return env->NewStringUTF(I18N::Ostrovane::UnicodeConverterX::getDefaultName());
}

JSYSINFO_ENTRY(jint, nativeGetNumberOfProcessors, 0)(JNIEnv*, jclass) {
    return static_cast<jint>(services::threading::getNumProcessors());
}
