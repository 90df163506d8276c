/* The native side of JavabootCheck: PATH read from the process's own
   environment, which the bootstrap changed after the JVM started. */
#include <stdlib.h>

#include "korvel_test_JavabootCheck.h"

JNIEXPORT jstring JNICALL Java_korvel_test_JavabootCheck_nativePath(JNIEnv* env, jclass cls) {
    (void)cls;
    const char* path = getenv("PATH");
    return path ? (*env)->NewStringUTF(env, path) : NULL;
}
