import com.ostrovane.kvwidgets.explorer.DFXFileUtils;
import com.ostrovane.kvwidgets.explorer.Variable;
import com.ostrovane.toolbox.fanrun.jworkerctl.NativeMethods;
import com.ostrovane.util.Jsysinfo;

/**
 * Drives the desktop's Java-native libraries. First argument the library's
 * full path, then what to do:
 *   list FILE       prints "name|class|preview" per variable, then "end"
 *   open FILE       prints the handle's being 0 or not
 *   opennul FILE    the same for FILE with a NUL and more after it
 *   openlone DIR    the same for DIR/X.dfx, X a lone surrogate
 *   worker ACTION   getenv NAME... | print | mnparser | sigterm | sigkill
 *   sysinfo         prints the encoding and the processor count
 */
public class DesktopNativesCheck {
    /** Formats the wrapped numbers ("[1 2 3]"); counts its calls. */
    static int formatterCalls = 0;

    static final DFXFileUtils.StringFunctionInvoker FORMATTER = new DFXFileUtils.StringFunctionInvoker() {
        @Override
        public String invoke(Object array) {
            formatterCalls++;
            StringBuilder text = new StringBuilder("[");
            for (double v : (double[]) array) {
                if (text.length() > 1) text.append(' ');
                text.append(v == Math.rint(v) ? String.valueOf((long) v) : String.valueOf(v));
            }
            return text.append(']').toString();
        }
    };

    public static void main(String[] args) {
        System.load(args[0]);
        switch (args[1]) {
        case "list": {
            long handle = DFXFileUtils.nativeOpen(args[2]);
            if (handle == 0) {
                System.out.println("cannot open");
                return;
            }
            for (Variable v = DFXFileUtils.nativeGetNext(handle, FORMATTER); v != null;
                 v = DFXFileUtils.nativeGetNext(handle, FORMATTER)) {
                System.out.println(v.name + "|" + v.className + "|" + v.preview);
            }
            System.out.println("end formatter=" + formatterCalls + " close=" + DFXFileUtils.nativeClose(handle));
            System.out.println("zero handle: " + DFXFileUtils.nativeGetNext(0, FORMATTER) + " "
                               + DFXFileUtils.nativeClose(0) + " " + DFXFileUtils.nativeOpen(null));
            break;
        }
        case "throwing": {
            // A formatter that throws: the exception reaches the caller and
            // the listing goes on with the next variable.
            long handle = DFXFileUtils.nativeOpen(args[2]);
            DFXFileUtils.StringFunctionInvoker throwing = new DFXFileUtils.StringFunctionInvoker() {
                @Override
                public String invoke(Object array) {
                    throw new IllegalStateException("formatter failed");
                }
            };
            StringBuilder listed = new StringBuilder("listed");
            try {
                for (Variable v = DFXFileUtils.nativeGetNext(handle, throwing); v != null;
                     v = DFXFileUtils.nativeGetNext(handle, throwing)) {
                    listed.append(' ').append(v.name);
                }
                System.out.println(listed);
            } catch (IllegalStateException e) {
                System.out.println(listed);
                System.out.println("caught " + e.getMessage());
            }
            Variable next = DFXFileUtils.nativeGetNext(handle, FORMATTER);
            System.out.println("next " + (next == null ? "none" : next.name));
            DFXFileUtils.nativeClose(handle);
            break;
        }
        case "open":
            try {
                System.out.println(DFXFileUtils.nativeOpen(args[2]) == 0 ? "no handle" : "handle");
            } catch (OutOfMemoryError e) {
                System.out.println("OutOfMemoryError " + e.getMessage());
            }
            break;
        case "opennul":
            System.out.println(DFXFileUtils.nativeOpen(args[2] + "\u0000.more") == 0 ? "no handle" : "handle");
            break;
        case "openlone":
            System.out.println(DFXFileUtils.nativeOpen(args[2] + "/\ud800.dfx") == 0 ? "no handle" : "handle");
            break;
        case "worker":
            worker(args);
            break;
        case "sysinfo":
            System.out.println("encoding=" + Jsysinfo.nativeGetCharEncoding());
            System.out.println("processors=" + Jsysinfo.nativeGetNumberOfProcessors());
            break;
        default:
            System.exit(2);
        }
    }

    static void worker(String[] args) {
        switch (args[2]) {
        case "getenv":
            for (int i = 3; i < args.length; i++) {
                String value = NativeMethods.getenv(args[i]);
                System.out.println(args[i] + "=" + (value == null ? "<null>" : "[" + value + "]"));
            }
            System.out.println("null name=" + NativeMethods.getenv(null));
            break;
        case "print":
            NativeMethods.printOutput("100% %s%n done\n");
            NativeMethods.printError("to stderr %d\n");
            NativeMethods.printOutput(null);
            NativeMethods.serviceIqm();
            break;
        case "codepoints":
            // Each value's characters as hexadecimal code points.
            for (int i = 3; i < args.length; i++) {
                String value = NativeMethods.getenv(args[i].replace("EMOJI", "\ud83d\ude00"));
                System.out.println(value == null ? "<null>"
                                                 : value.codePoints().mapToObj(Integer::toHexString)
                                                       .reduce((a, b) -> a + " " + b).orElse(""));
            }
            System.out.println("with nul=" + NativeMethods.getenv(args[3] + "\u0000X"));
            System.out.println("with equals=" + NativeMethods.getenv(args[3] + "=ok"));
            System.out.println("with lone surrogate=" + NativeMethods.getenv(args[3] + "\ud800"));
            break;
        case "printtext":
            NativeMethods.printOutput("\ud83d\ude00|a\u0000b|\ud800|end\n");
            NativeMethods.printError("\u00e9\ud83d\ude00\n");
            break;
        case "mnparser":
            System.out.println("mnParser=" + NativeMethods.mnParser());
            break;
        case "sigterm":
            System.out.print("before ");
            System.out.flush();
            NativeMethods.sendSIGTERM();
            System.out.println("not reached");
            break;
        case "sigkill":
            NativeMethods.sendSIGKILL();
            System.out.println("not reached");
            break;
        default:
            System.exit(2);
        }
    }
}
