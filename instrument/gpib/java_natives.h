/*
 * Declares the natives through one macro that gives each C linkage and the exported name under
 * which the virtual machine looks it up. The second parameter is jobject, the receiver, as JNI
 * passes it to instance methods; a static Java method would pass a jclass instead.
 */
#pragma once
// The native methods of com.ostrovane.toolbox.instrument.GpibADVANTECH, one
// declaration each. The Java class's generated header must agree with these
// (a test compiles both together), and the definitions must agree with them.
#include <jni.h>

// The method name is pasted onto the prefix: GPIB_NATIVE(jint, Close) declares
// Java_com_ostrovane_toolbox_instrument_GpibADVANTECH_Close. JNI writes an underscore inside a
// Java name as _1, so a method named with one would need that spelling here.
#define GPIB_NATIVE(result, name) \
    extern "C" JNIEXPORT result JNICALL Java_com_ostrovane_toolbox_instrument_GpibADVANTECH_##name

GPIB_NATIVE(jint, Create)(JNIEnv*, jobject, jint, jint, jint, jlong, jbyte, jbyte);
GPIB_NATIVE(jint, Close)(JNIEnv*, jobject, jint);
GPIB_NATIVE(jint, Clear)(JNIEnv*, jobject, jint);
GPIB_NATIVE(jint, Trigger)(JNIEnv*, jobject, jint);
GPIB_NATIVE(jint, SPoll)(JNIEnv*, jobject, jint);
// The descriptor is the second int; the definition ignores the first, so swapping them would
// compile and poll the wrong device.
GPIB_NATIVE(jint, PPoll)(JNIEnv*, jobject, jint, jint);
GPIB_NATIVE(jint, PPollConfig)(JNIEnv*, jobject, jint, jint, jint, jint);
GPIB_NATIVE(jint, Set)(JNIEnv*, jobject, jint, jint, jint);
GPIB_NATIVE(jint, SetDoubleNative)(JNIEnv*, jobject, jint, jint, jdouble);
GPIB_NATIVE(jint, Write)(JNIEnv*, jobject, jint, jstring, jint, jint);
GPIB_NATIVE(jobjectArray, Read)(JNIEnv*, jobject, jint, jint);
GPIB_NATIVE(jobjectArray, ReadBinary)(JNIEnv*, jobject, jint, jint, jint);
GPIB_NATIVE(jint, WriteBinaryDouble)(JNIEnv*, jobject, jint, jdoubleArray, jint, jint);
GPIB_NATIVE(jint, WriteBinaryByte)(JNIEnv*, jobject, jint, jbyteArray, jint, jint);
GPIB_NATIVE(jint, WriteBinaryShort)(JNIEnv*, jobject, jint, jshortArray, jint, jint);
GPIB_NATIVE(jint, WriteBinaryInt)(JNIEnv*, jobject, jint, jintArray, jint, jint);
GPIB_NATIVE(jint, WriteBinaryFloat)(JNIEnv*, jobject, jint, jfloatArray, jint, jint);
GPIB_NATIVE(jint, WriteBinaryChar)(JNIEnv*, jobject, jint, jcharArray, jint, jint);
// This and the next five are answered with fixed results, without touching the bus.
GPIB_NATIVE(jint, ReadBinaryByteAsync)(JNIEnv*, jobject, jint, jint, jint);
GPIB_NATIVE(jint, WriteBinaryByteAsync)(JNIEnv*, jobject, jint, jbyteArray, jint, jint);
GPIB_NATIVE(jbyteArray, GetAsyncReadData)(JNIEnv*, jobject, jint, jint);
GPIB_NATIVE(jint, StopAsync)(JNIEnv*, jobject, jint);
GPIB_NATIVE(jint, Lines)(JNIEnv*, jobject, jint, jint, jint);
GPIB_NATIVE(jobjectArray, Find)(JNIEnv*, jobject);
GPIB_NATIVE(jintArray, FindBoards)(JNIEnv*, jobject);
GPIB_NATIVE(jobjectArray, FindInstruments)(JNIEnv*, jobject, jintArray, jobjectArray);
GPIB_NATIVE(jstring, HwInfo)(JNIEnv*, jobject, jint);
GPIB_NATIVE(jstring, TranslateErrorCode)(JNIEnv*, jobject, jint, jint);
