import com.ostrovane.toolbox.instrument.GpibADVANTECH;
import java.util.Arrays;
import java.util.Objects;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Drives the GPIB adaptor's natives in a real JVM. Arguments: the library's
 * full path and the scenario ("absent": no board; "simulated": the board the
 * simulation file describes, see the test). Prints each failed check and
 * exits with 1 when any failed.
 */
public class GpibAdaptorCheck {
    static int failures = 0;

    static void check(String what, Object expected, Object actual) {
        if (!Objects.deepEquals(expected, actual)) {
            failures++;
            System.out.println("FAILED " + what + ": expected " + show(expected) + " got " + show(actual));
        }
    }

    static String show(Object o) {
        return o instanceof Object[] ? Arrays.deepToString((Object[]) o) : String.valueOf(o);
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        GpibADVANTECH gpib = new GpibADVANTECH();
        check("timeout text", "ADVANTECH: A timeout occurred.", gpib.TranslateErrorCode(0, -14));
        check("general text", "ADVANTECH: A gpib error occurred.", gpib.TranslateErrorCode(0, -9));
        check("positive code text", "ADVANTECH: A gpib error occurred.", gpib.TranslateErrorCode(0, 5));
        check("async text", "ADVANTECH: Asynchronous operation is not suppoorted.",
              gpib.TranslateErrorCode(0, gpib.ReadBinaryByteAsync(0, 0, 0)));
        check("hw 3", "gpib-32.dll", gpib.HwInfo(3));
        check("hw 4", "Advantech GPIB Driver", gpib.HwInfo(4));
        check("hw 0", "Advantech-488", gpib.HwInfo(0));
        check("stop async", 1, gpib.StopAsync(0));
        check("async data", 0, gpib.GetAsyncReadData(0, 0).length);

        if (args[1].equals("outOfMemory")) {
            outOfMemory(gpib);
        } else if (args[1].equals("text")) {
            text(gpib);
        } else if (args[1].equals("largeCounts")) {
            largeCounts(gpib);
        } else if (args[1].equals("absent")) {
            check("create without board", -7, gpib.Create(0, 5, 0, 0L, (byte) 1, (byte) 10));
            check("no board text", "ADVANTECH: No gpib board exists at the I/O address specified.",
                  gpib.TranslateErrorCode(0, -7));
            check("find boards", null, gpib.FindBoards());
            check("find instruments", null, gpib.FindInstruments(new int[] {0}, new String[] {"*IDN?"}));
        } else {
            simulated(gpib);
        }
        if (failures == 0) System.out.println("gpibadapt checks passed");
        System.exit(failures == 0 ? 0 : 1);
    }

    // Run with an address space too small for a read buffer of 2 GiB: the
    // adaptor's failed allocation arrives as OutOfMemoryError, and the
    // adaptor still works afterwards.
    static void outOfMemory(GpibADVANTECH gpib) throws Exception {
        int d = gpib.Create(0, 5, 0, 0L, (byte) 1, (byte) 10);
        check("descriptor", true, d >= 256 && d <= 511);
        String outcome;
        try {
            outcome = "returned " + show(gpib.Read(d, Integer.MAX_VALUE - 1));
        } catch (OutOfMemoryError e) {
            outcome = "OutOfMemoryError " + e.getMessage();
        }
        check("huge read", "OutOfMemoryError Out of memory.", outcome);
        check("write after", 6, gpib.Write(d, "*IDN?\n", 0, 0));
        check("read after", new Object[] {"SIM,DMM,5\n", 1}, gpib.Read(d, 64));
        check("close", 1, gpib.Close(d));
    }

    // An instrument's bytes reach Java whole: UTF-8 when they are well-formed
    // UTF-8 (a character beyond the basic plane as its surrogate pair), else
    // each byte as its Latin-1 character; a zero byte is U+0000, not the end.
    static void text(GpibADVANTECH gpib) throws Exception {
        int d = gpib.Create(0, 3, 0, 0L, (byte) 1, (byte) 10);
        check("descriptor", true, d >= 256 && d <= 511);
        gpib.SetDoubleNative(d, 5, 1.0);
        String[][] cases = {
            {"PLANE1?\n", "\uD83D\uDE00!"},
            {"ACCENT?\n", "caf\u00E9"},
            {"LATIN1?\n", "caf\u00E9"},
            {"NUL?\n", "A\u0000B"},
            {"SURROGATE?\n", "\u00ED\u00A0\u0080"},
            {"OVERLONG?\n", "\u00C0\u0080"},
            {"BEYOND?\n", "\u00F4\u0090\u0080\u0080"},
            {"CUT?\n", "x\u00E2\u0082"},
        };
        for (String[] c : cases) check("reply to " + c[0].trim(), new Object[] {c[1], 1}, readAfter(gpib, d, c[0], 64));
        gpib.Write(d, "NUL?\n", 0, 0);
        Object[] binary = gpib.ReadBinary(d, 8, 0);
        check("binary bytes of a reply with a zero", new byte[] {'A', 0, 'B', 0, 0, 0, 0, 0}, binary[0]);
        check("binary count of a reply with a zero", 3, binary[1]);
        check("close", 1, gpib.Close(d));
        check("scan answers whole", new Object[] {0, 3, "ID\u0000\uD83D\uDE00"},
              gpib.FindInstruments(new int[] {0}, new String[] {"*IDN?\n"}));
    }

    // A read's count is the most it takes, not what it holds before anything
    // arrives: a read of a short reply with a count of a gigabyte leaves the
    // process's peak resident size where it was. The binary read comes first,
    // as the peak only ever grows.
    static void largeCounts(GpibADVANTECH gpib) throws Exception {
        int d = gpib.Create(0, 5, 0, 0L, (byte) 1, (byte) 10);
        gpib.SetDoubleNative(d, 5, 1.0);
        // The Java array is Java's to make; the adaptor adds no copy of its size.
        final int elements = 1 << 25;  // 256 MiB of doubles
        gpib.Write(d, "BIN?\n", 0, 0);
        System.gc();
        long before = peakResidentBytes();
        Object[] binary = gpib.ReadBinary(d, elements, 4);
        long grown = peakResidentBytes() - before;
        check("large binary read count", 2, binary[1]);
        check("large binary read end", 1, binary[2]);
        check("large binary read grows the peak by less than the array and three quarters (grew " + (grown >> 20)
              + " MiB)", true, grown < (long) elements * 8 * 7 / 4);
        binary = null;
        System.gc();
        before = peakResidentBytes();
        check("large text read", new Object[] {"hello", 1}, readAfter(gpib, d, "HELLO?\n", 1 << 30));
        check("large text read grows the peak by less than 64 MiB", true,
              peakResidentBytes() - before < (64L << 20));
        check("close", 1, gpib.Close(d));
    }

    static long peakResidentBytes() throws Exception {
        for (String line : java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmHWM:")) return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
        }
        throw new IllegalStateException("no VmHWM");
    }

    static void simulated(GpibADVANTECH gpib) throws Exception {
        check("find boards", 0, gpib.FindBoards()[0]);
        int d = gpib.Create(0, 5, 0, 0L, (byte) 1, (byte) 10);
        check("descriptor", true, d >= 256 && d <= 511);
        check("timeout 10 s", 13, gpib.SetDoubleNative(d, 5, 10.0));
        check("timeout 0.5 s", 11, gpib.SetDoubleNative(d, 5, 0.5));
        check("timeout 0", 0, gpib.SetDoubleNative(d, 5, 0));
        check("timeout too long", -100, gpib.SetDoubleNative(d, 5, 1000.5));
        check("timeout NaN", 17, gpib.SetDoubleNative(d, 5, Double.NaN));
        check("other property", 17, gpib.SetDoubleNative(d, 4, 1.0));
        gpib.SetDoubleNative(d, 5, 3.0);

        check("write query", 6, gpib.Write(d, "*IDN?\n", 99, 0));
        check("read answer", new Object[] {"SIM,DMM,5\n", 1}, gpib.Read(d, 64));
        check("short read", new Object[] {"hello", 1}, readAfter(gpib, d, "HELLO?\n", 10));
        check("negative read", new Object[] {-4}, gpib.Read(d, -1));
        check("null write", -4, gpib.Write(d, null, 0, 0));

        gpib.Write(d, "BIN?\n", 0, 0);
        Object[] binary = gpib.ReadBinary(d, 4, 2);
        check("binary ints", new int[] {1, 2, 0x01020304, -1}, binary[0]);
        check("binary count", 4, binary[1]);
        check("binary end", 1, binary[2]);
        check("binary bad type", new Object[] {null, 0, 1}, gpib.ReadBinary(d, 4, 9));
        check("binary negative", new Object[] {-4}, gpib.ReadBinary(d, -2, 0));

        check("write doubles", 16, gpib.WriteBinaryDouble(d, new double[] {1.5, -2}, 0, 0));
        check("write bytes", 3, gpib.WriteBinaryByte(d, new byte[] {1, 2, 3}, 0, 0));
        check("write shorts", 2, gpib.WriteBinaryShort(d, new short[] {1, 2}, 0, 0));
        check("write ints", 2, gpib.WriteBinaryInt(d, new int[] {1, 2}, 0, 0));
        check("write floats", 1, gpib.WriteBinaryFloat(d, new float[] {1}, 0, 0));
        check("write chars", 4, gpib.WriteBinaryChar(d, new char[] {'a', 'b'}, 0, 0));

        // Reads end on the EOS byte only while property 2 asks for it.
        int e = gpib.Create(0, 6, 0, 0L, (byte) 1, (byte) 10);
        gpib.SetDoubleNative(e, 5, 1.0);
        check("eos on", 1, gpib.Set(e, 2, 3));
        check("eos read", new Object[] {"ab\n", 1}, readAfter(gpib, e, "LINES?\n", 10));
        check("eos off", 1, gpib.Set(e, 2, 0));
        check("eos off read times out", new Object[] {-14}, readAfter(gpib, e, "LINES?\n", 10));
        check("seven-bit compare", 1, gpib.Set(e, 4, 7));

        check("serial poll", -63, gpib.SPoll(d));
        int p = gpib.Create(0, 7, 0, 0L, (byte) 1, (byte) 10);
        check("poll config", 1, gpib.PPollConfig(p, 8, 1, 0));
        check("parallel poll", 128, gpib.PPoll(0, p));
        check("trigger", 1, gpib.Trigger(d));
        check("clear", 1, gpib.Clear(d));

        check("no instruments", null, gpib.FindInstruments(new int[0], new String[] {"*IDN?"}));
        // The first query that a listener takes is the one whose answer counts.
        Object[] found = gpib.FindInstruments(new int[] {0}, new String[] {"*IDN?\n", "NOPE?\n"});
        check("found", new Object[] {0, 5, "SIM,DMM,5\n", 0, 6, "", 0, 7, ""}, found);

        concurrent(gpib, d);

        check("close", 1, gpib.Close(d));
        check("close again", 0, gpib.Close(d));
        check("closed write", 0, gpib.Write(d, "x", 1, 0));
        for (int i = 0; i < 1000; i++) {
            int q = gpib.Create(0, 9, 0, 0L, (byte) 1, (byte) 10);
            if (q < 256 || gpib.Close(q) != 1) {
                check("open and close cycle " + i, true, false);
                break;
            }
        }
    }

    static Object[] readAfter(GpibADVANTECH gpib, int d, String query, int count) {
        gpib.Write(d, query, 0, 0);
        return gpib.Read(d, count);
    }

    // Threads that each ask and read get their own answers, whole.
    static void concurrent(GpibADVANTECH gpib, int d) throws Exception {
        AtomicInteger bad = new AtomicInteger();
        Thread[] threads = new Thread[4];
        for (int t = 0; t < threads.length; t++) {
            threads[t] = new Thread(() -> {
                for (int i = 0; i < 100; i++) {
                    int sent = gpib.Write(d, "*IDN?\n", 0, 0);
                    Object[] answer = gpib.Read(d, 64);
                    String text = gpib.TranslateErrorCode(0, -14);
                    if (sent != 6 || !"ADVANTECH: A timeout occurred.".equals(text)) bad.incrementAndGet();
                    if (answer.length == 2 && !"SIM,DMM,5\n".equals(answer[0])) bad.incrementAndGet();
                }
            });
            threads[t].start();
        }
        for (Thread t : threads) t.join();
        check("concurrent answers intact", 0, bad.get());
    }
}
