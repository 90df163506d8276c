#pragma once
// Native methods of com.ostrovane.kvwidgets.explorer.DFXFileUtils. The Java
// class's generated header must agree with these (a test compiles both).
#include <jni.h>

#define JDATAFILE_NATIVE(result, name) \
    extern "C" JNIEXPORT result JNICALL Java_com_ostrovane_kvwidgets_explorer_DFXFileUtils_##name

JDATAFILE_NATIVE(jlong, nativeOpen)(JNIEnv*, jclass, jstring);
JDATAFILE_NATIVE(jint, nativeClose)(JNIEnv*, jclass, jlong);
JDATAFILE_NATIVE(jobject, nativeGetNext)(JNIEnv*, jclass, jlong, jobject);
