package com.ostrovane.util;

/** System queries of the environment's Java side. */
public class Jsysinfo {
    public static native String nativeGetCharEncoding();
    public static native int nativeGetNumberOfProcessors();
}
