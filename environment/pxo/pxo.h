#pragma once
// Stand-in of the environment's Java bridge library (pxo.dll): the Java
// environment of the calling thread, the attachment of threads the natives
// made themselves, and arrays handed to Java.
#include <jni.h>

#include "korvel_export.h"
#include "libkr.h"

// The calling thread's environment; null when the thread is not attached
// to the process's Java VM or no VM runs.
KORVEL_API JNIEnv* GetJNIEnvR(void);
// Attaches the calling thread (as a daemon thread: it never holds up the
// VM's exit) and returns its environment; null on failure.
KORVEL_API JNIEnv* kvjAttachCurrentThread(void);
KORVEL_API void kvjDetachCurrentThread(void);

// The array as Java sees it: the stand-in gives a new double[] of its real
// elements in column order (numeric, logical and char arrays; null for any
// other class or when Java cannot make it).
KORVEL_API jobject jCreateKVArrayRef(JNIEnv* env, const krArray* array);
