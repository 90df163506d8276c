package com.ostrovane.kvwidgets.explorer;

/** The file browser's data-file lister: its native methods. */
public class DFXFileUtils {
    /** Formats a small numeric variable for its preview. */
    public abstract static class StringFunctionInvoker {
        public abstract String invoke(Object array);
    }

    public static native long nativeOpen(String path);
    public static native int nativeClose(long handle);
    public static native Variable nativeGetNext(long handle, StringFunctionInvoker formatter);
}
