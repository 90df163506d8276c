#pragma once
// Native methods of com.ostrovane.util.Jsysinfo. The Java class's generated
// header must agree with these (a test compiles both).
#include <jni.h>

#define JSYSINFO_NATIVE(result, name) extern "C" JNIEXPORT result JNICALL Java_com_ostrovane_util_Jsysinfo_##name

JSYSINFO_NATIVE(jstring, nativeGetCharEncoding)(JNIEnv*, jclass);
JSYSINFO_NATIVE(jint, nativeGetNumberOfProcessors)(JNIEnv*, jclass);
