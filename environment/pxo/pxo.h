#pragma once
// Stand-in of the environment's Java bridge library (pxo.dll): the calling
// thread's Java environment, attaching and detaching threads, and arrays
// handed to Java.
#include <jni.h>

#include "korvel_export.h"
#include "libkr.h"

// The calling thread's environment, or null when it is not attached (or no
// Java virtual machine runs in the process).
KORVEL_API JNIEnv* GetJNIEnvR(void);
// Attaches the calling thread (as a daemon thread, so that it never holds
// the virtual machine open) and gives its environment; null on failure.
KORVEL_API JNIEnv* kvjAttachCurrentThread(void);
KORVEL_API void kvjDetachCurrentThread(void);

// The array as Java sees it: the stand-in gives a new double[] of its real
// elements in column order (numeric, logical and char arrays; null for any
// other class or when Java cannot make it).
KORVEL_API jobject jCreateKVArrayRef(JNIEnv* env, const krArray* array);
