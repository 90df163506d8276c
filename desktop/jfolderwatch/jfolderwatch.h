/*
 * Declares four JNI entry points: one takes a listener and returns a jlong handle, and the other
 * three take that handle back to add or remove a subdirectory or to dispose of the peer. C linkage
 * keeps the exported names free of C++ mangling, because the virtual machine looks natives up by
 * the exact Java-derived symbol.
 */
#pragma once
// The native methods of com.ostrovane.kvwidgets.explorer.control.
// CurrentDirectoryMonitor (all static on the Java side). The test build
// compiles these declarations together with the header generated from the
// Java class, so a signature that no longer matches fails to compile.
#include <jni.h>

#include "korvel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The listener is a local reference that ends with this call; holding it longer takes a global
// reference.
KORVEL_EXPORT JNIEXPORT jlong JNICALL
Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_nativeCreateMonitorPeer(JNIEnv* env,
                                                                                              jclass cls,
                                                                                              jobject listener);
// The handle comes by value, so disposal cannot clear the copy held on the Java side.
KORVEL_EXPORT JNIEXPORT void JNICALL
Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_nativeDisposeMonitorPeer(JNIEnv* env,
                                                                                               jclass cls,
                                                                                               jlong handle);
// A jobject parameter does not tell the C++ compiler which Java class is expected.
KORVEL_EXPORT JNIEXPORT void JNICALL
Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_nativeAddExplicitSubdirectory(JNIEnv* env,
                                                                                                    jclass cls,
                                                                                                    jlong handle,
                                                                                                    jobject file);
KORVEL_EXPORT JNIEXPORT void JNICALL
Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_nativeRemoveExplicitSubdirectory(JNIEnv* env,
                                                                                                       jclass cls,
                                                                                                       jlong handle,
                                                                                                       jobject file);

#ifdef __cplusplus
}
#endif
