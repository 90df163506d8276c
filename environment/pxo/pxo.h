#pragma once
// The environment's Java bridge: the Java environment of the calling thread
// and the attachment of threads the natives made themselves.
#include <jni.h>

#include "korvel_export.h"

// The calling thread's environment; null when the thread is not attached
// to the process's Java VM or no VM runs.
KORVEL_API JNIEnv* GetJNIEnvR(void);
// Attaches the calling thread (as a daemon thread: it never holds up the
// VM's exit) and returns its environment; null on failure.
KORVEL_API JNIEnv* kvjAttachCurrentThread(void);
KORVEL_API void kvjDetachCurrentThread(void);
