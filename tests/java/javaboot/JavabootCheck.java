package korvel.test;

/** Loads the Java component bootstrap as a component would, then reports PATH as the process sees it. */
public final class JavabootCheck {
    private JavabootCheck() {}

    /** PATH of the process environment (not the JVM's copy taken at start), or null when unset. */
    private static native String nativePath();

    /** Arguments: full path of javaboot.dll, full path of the library holding nativePath. */
    public static void main(String[] args) {
        System.load(args[0]);
        System.load(args[1]);
        String path = nativePath();
        System.out.println(path == null ? "PATH unset" : "PATH=" + path);
    }
}
