package korvel.test;

import com.ostrovane.kvwidgets.explorer.control.CurrentDirectoryMonitor;
import com.ostrovane.kvwidgets.explorer.control.DirectoryListener;
import java.io.File;
import java.nio.file.Files;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * Drives the native monitor from Java in the current folder. Arguments: the full path of jfolderwatch.dll and a
 * scenario: "change" (a file this program makes reaches the listener as a File, with its non-ASCII name intact),
 * "nested" (a file made at once inside folders made in one go reaches the listener, with each folder, round after
 * round), "gone" (the current folder is deleted first: the listener is told at once), "exit" (main returns with a
 * monitor still running) or "moved" (a folder outside, given with the count of its entries, is moved in as "in": the
 * names of the entries reported inside "in" are printed as hexadecimal code points, sorted) or "isolated" ("change"
 * with the classes loaded again by a class loader of their own) or "heapfull" (a change made while the Java heap is
 * full, run with a small heap: once the heap is free again, the listener has either received it or been told
 * it is disconnected).
 */
public final class FolderWatchCheck {
    private FolderWatchCheck() {}

    public static void main(String[] args) throws Exception {
        if (args[1].equals("isolated")) {
            // The classes once more, in a loader of their own that asks no
            // other (as a desktop's plug-in loader may): the listener the
            // monitor thread calls is of that loader's interface.
            java.net.URL jar = FolderWatchCheck.class.getProtectionDomain().getCodeSource().getLocation();
            try (java.net.URLClassLoader own = new java.net.URLClassLoader(new java.net.URL[] {jar}, null)) {
                Class<?> check = own.loadClass(FolderWatchCheck.class.getName());
                if (check.getClassLoader() != own) throw new IllegalStateException("not isolated");
                check.getMethod("main", String[].class).invoke(null, (Object) new String[] {args[0], "change"});
            }
            return;
        }
        System.load(args[0]);
        if (args[1].equals("heapfull")) {
            heapFull();
            return;
        }
        if (args[1].equals("gone")) {
            Files.delete(new File(".").getAbsoluteFile().toPath().normalize());
        }
        LinkedBlockingQueue<Object> seen = new LinkedBlockingQueue<>();
        DirectoryListener listener = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                seen.add(file);
            }

            @Override
            public void disconnected() {
                seen.add("disconnected");
            }
        };
        CurrentDirectoryMonitor monitor = new CurrentDirectoryMonitor(listener);
        System.out.println("handle " + (monitor.handle() != 0));
        if (args[1].equals("gone")) {
            System.out.println("disconnected".equals(seen.poll()) ? "told at once" : "not told");
            monitor.dispose();
            return;
        }
        if (args[1].equals("exit")) {
            System.out.println("leaving with the monitor running");
            return;
        }
        if (args[1].equals("moved")) {
            File in = new File("in").getAbsoluteFile();
            Files.move(new File(args[2]).toPath(), in.toPath());
            int expected = Integer.parseInt(args[3]);
            java.util.TreeSet<String> names = new java.util.TreeSet<>();
            while (names.size() < expected) {
                Object next = seen.poll(10, TimeUnit.SECONDS);
                if (next == null) {
                    System.out.println("timed out with " + names);
                    System.exit(2);
                }
                if (next instanceof File && in.equals(((File) next).getParentFile())) {
                    names.add(((File) next).getName().codePoints().mapToObj(Integer::toHexString)
                                  .reduce((a, b) -> a + " " + b).orElse(""));
                }
            }
            names.forEach(System.out::println);
            monitor.dispose();
            return;
        }
        if (args[1].equals("nested")) {
            Set<File> got = new HashSet<>();
            for (int round = 0; round < 20; ++round) {
                File top = new File("sub" + round).getAbsoluteFile();
                File deeper = new File(top, "deeper");
                File made = new File(deeper, "f.txt");
                Files.createDirectories(deeper.toPath());
                Files.writeString(made.toPath(), "hello");
                for (File wanted : List.of(top, deeper, made)) {
                    while (!got.contains(wanted)) {
                        Object next = seen.poll(10, TimeUnit.SECONDS);
                        if (next == null) {
                            System.out.println("round " + round + " missed " + wanted);
                            System.exit(2);
                        }
                        if (next instanceof File) got.add((File) next);
                    }
                }
            }
            monitor.dispose();
            System.out.println("got every nested change");
            return;
        }
        File made = new File("gr\u00fc\u00dfe-\u65e5\u672c-\ud83d\ude00.txt").getAbsoluteFile();
        Files.writeString(made.toPath(), "hello");
        for (;;) {
            Object next = seen.poll(10, TimeUnit.SECONDS);
            if (next == null) {
                System.out.println("timed out");
                System.exit(2);
            }
            if (next instanceof File && next.equals(made)) {
                System.out.println("got " + ((File) next).getPath().equals(made.getPath()));
                break;
            }
        }
        monitor.addExplicitSubdirectory(new File("sub"));
        monitor.removeExplicitSubdirectory(new File("sub"));
        monitor.addExplicitSubdirectory(null);
        monitor.dispose();
        CurrentDirectoryMonitor.disposeHandle(0);
        System.out.println(seen.contains("disconnected") ? "disconnected" : "no disconnection");
        System.out.println("done");
    }

    static final java.util.concurrent.atomic.AtomicInteger changes = new java.util.concurrent.atomic.AtomicInteger();
    static final java.util.concurrent.atomic.AtomicInteger losses = new java.util.concurrent.atomic.AtomicInteger();
    static volatile boolean sawDuringFull = false;

    /** The listener allocates nothing, so that it can be called while the heap is full. */
    static void heapFull() throws Exception {
        DirectoryListener listener = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                if (file.getPath().endsWith("during-full")) sawDuringFull = true;
                changes.incrementAndGet();
            }

            @Override
            public void disconnected() {
                losses.incrementAndGet();
            }
        };
        // Written through files opened beforehand: a write allocates nothing.
        try (java.io.RandomAccessFile first = new java.io.RandomAccessFile("first", "rw");
             java.io.RandomAccessFile during = new java.io.RandomAccessFile("during-full", "rw");
             java.io.RandomAccessFile after = new java.io.RandomAccessFile("after", "rw")) {
            CurrentDirectoryMonitor monitor = new CurrentDirectoryMonitor(listener);
            first.write(1);
            while (changes.get() == 0) Thread.sleep(10);
            List<Object> hog = new java.util.ArrayList<>(1 << 16);
            for (int size = 1 << 20; size >= 2;) {
                try {
                    hog.add(new long[size]);
                } catch (OutOfMemoryError e) {
                    size /= 2;
                }
            }
            during.write(1);
            Thread.sleep(1000);
            hog = null;
            System.gc();
            after.write(1);
            for (int i = 0; i < 1000 && !sawDuringFull && losses.get() == 0; ++i) Thread.sleep(10);
            System.out.println(sawDuringFull ? "delivered" : losses.get() == 1 ? "told" : "missed in silence");
            monitor.dispose();
        }
    }
}
