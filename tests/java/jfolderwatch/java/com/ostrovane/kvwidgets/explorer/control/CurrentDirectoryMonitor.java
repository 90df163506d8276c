package com.ostrovane.kvwidgets.explorer.control;

import java.io.File;

/** The desktop's current-folder monitor: a native peer watches the current folder for one listener. */
public final class CurrentDirectoryMonitor {
    private long peer;

    public CurrentDirectoryMonitor(DirectoryListener listener) {
        peer = nativeCreateMonitorPeer(listener);
    }

    public long handle() {
        return peer;
    }

    public void addExplicitSubdirectory(File folder) {
        nativeAddExplicitSubdirectory(peer, folder);
    }

    public void removeExplicitSubdirectory(File folder) {
        nativeRemoveExplicitSubdirectory(peer, folder);
    }

    public void dispose() {
        nativeDisposeMonitorPeer(peer);
        peer = 0;
    }

    /** Disposes a peer by its handle (0: nothing). */
    public static void disposeHandle(long handle) {
        nativeDisposeMonitorPeer(handle);
    }

    private static native long nativeCreateMonitorPeer(DirectoryListener listener);

    private static native void nativeDisposeMonitorPeer(long handle);

    private static native void nativeAddExplicitSubdirectory(long handle, File folder);

    private static native void nativeRemoveExplicitSubdirectory(long handle, File folder);
}
