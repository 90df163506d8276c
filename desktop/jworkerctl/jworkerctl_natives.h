#pragma once
// Native methods of com.ostrovane.toolbox.fanrun.jworkerctl.NativeMethods.
// The Java class's generated header must agree with these (a test compiles both).
#include <jni.h>

#define JWORKERCTL_NATIVE(result, name) \
    extern "C" JNIEXPORT result JNICALL Java_com_ostrovane_toolbox_fanrun_jworkerctl_NativeMethods_##name

JWORKERCTL_NATIVE(jint, mnParser)(JNIEnv*, jclass);
JWORKERCTL_NATIVE(jstring, getenv)(JNIEnv*, jclass, jstring);
JWORKERCTL_NATIVE(void, sendSIGTERM)(JNIEnv*, jclass);
JWORKERCTL_NATIVE(void, sendSIGKILL)(JNIEnv*, jclass);
JWORKERCTL_NATIVE(void, serviceIqm)(JNIEnv*, jclass);
JWORKERCTL_NATIVE(void, printOutput)(JNIEnv*, jclass, jstring);
JWORKERCTL_NATIVE(void, printError)(JNIEnv*, jclass, jstring);
