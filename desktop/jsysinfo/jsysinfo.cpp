// Two questions of the environment's Java side: the default character
// encoding's name and the number of processors.
#include <jni.h>

#include "build_stamp.h"
#include "jsysinfo_natives.h"
#include "libbk.h"
#include "services.h"

KORVEL_BUILD_STAMP(jsysinfo, "Jan 18 2010");

JSYSINFO_NATIVE(jstring, nativeGetCharEncoding)(JNIEnv* env, jclass) {
    return env->NewStringUTF(I18N::Ostrovane::UnicodeConverterX::getDefaultName());
}

JSYSINFO_NATIVE(jint, nativeGetNumberOfProcessors)(JNIEnv*, jclass) {
    return services::threading::getNumProcessors();
}
