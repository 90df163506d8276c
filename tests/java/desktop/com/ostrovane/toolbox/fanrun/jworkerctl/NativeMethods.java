package com.ostrovane.toolbox.fanrun.jworkerctl;

/** The worker process's native methods. */
public class NativeMethods {
    public static native int mnParser();
    public static native String getenv(String name);
    public static native void sendSIGTERM();
    public static native void sendSIGKILL();
    public static native void serviceIqm();
    public static native void printOutput(String text);
    public static native void printError(String text);
}
