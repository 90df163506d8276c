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
 * it is disconnected) or "heapfull-lost" (the watched folder removed while the Java heap is full, before the monitor
 * thread ever called Java: once the heap is free, the listener is told it is disconnected) or "threads" (the changes
 * of many files, the first of which the listener answers by throwing: every change arrives, on one Java thread)
 * or "rate" (given a count of files and of trials, and "paced" to begin each trial only when a line comes on the
 * standard input: for each trial, the files are made while the listener is held, then the seconds the monitor takes
 * to hand them all over, and the processor seconds its thread spends on it, are printed as "seconds S cpu C"; a
 * line "live" makes a live trial instead: once the listener has been told of a marker file, "ready" is printed and
 * the files are made by whoever reads it, while the monitor runs) or "late" (a second monitor disposed of while the first one's listener holds
 * the monitor thread at a change both were to be told: the calls the second listener gets after its dispose
 * returned are counted) or "late-in-run" (a monitor disposed of while its own listener holds the monitor thread at the
 * first change of a run, a folder moved in with the files it holds: the calls it gets after its dispose returned are
 * counted) or "late-rounds" (given a count of rounds: while a thread keeps changing a file, a monitor is made and
 * disposed of as soon as its listener has been told something, round after round, beside a monitor kept throughout;
 * the calls each round's listener gets after its dispose returned are counted, with the rounds that got more than
 * one and those whose late call began after the kept listener had begun to be told something later) or
 * "dispose-waits" (the last monitor disposed of by a thread holding a lock its listener waits for: dispose returns,
 * and the listener goes on once the lock is let go).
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
        if (args[1].equals("heapfull-lost")) {
            heapFullLost();
            return;
        }
        if (args[1].equals("threads")) {
            threads();
            return;
        }
        if (args[1].equals("late")) {
            late();
            return;
        }
        if (args[1].equals("late-in-run")) {
            lateInRun();
            return;
        }
        if (args[1].equals("late-rounds")) {
            lateRounds(Integer.parseInt(args[2]));
            return;
        }
        if (args[1].equals("dispose-waits")) {
            disposeWaits();
            return;
        }
        if (args[1].equals("rate")) {
            rate(Integer.parseInt(args[2]), Integer.parseInt(args[3]), args.length > 4 && args[4].equals("paced"));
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
                Object next = seen.poll(60, TimeUnit.SECONDS);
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
                        Object next = seen.poll(60, TimeUnit.SECONDS);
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
            Object next = seen.poll(60, TimeUnit.SECONDS);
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
    static volatile boolean full = false;

    /** The listener allocates nothing, so that it can be called while the heap is full. */
    static void heapFull() throws Exception {
        DirectoryListener listener = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                if (full && file.getPath().endsWith("during-full")) sawDuringFull = true;
                changes.incrementAndGet();
            }

            @Override
            public void disconnected() {
                losses.incrementAndGet();
            }
        };
        CurrentDirectoryMonitor monitor = new CurrentDirectoryMonitor(listener);
        // Made once the monitor runs, and written through later: a write
        // allocates nothing.
        try (java.io.RandomAccessFile first = new java.io.RandomAccessFile("first", "rw");
             java.io.RandomAccessFile during = new java.io.RandomAccessFile("during-full", "rw");
             java.io.RandomAccessFile after = new java.io.RandomAccessFile("after", "rw")) {
            first.write(1);
            // The three made and the one written have reached the listener.
            while (changes.get() < 4) Thread.sleep(10);
            // Once before the heap is full: the first sleep makes objects.
            Thread.sleep(1);
            List<Object> hog = fillHeap();
            full = true;
            during.write(1);
            Thread.sleep(1000);
            hog = null;
            System.gc();
            after.write(1);
            for (int i = 0; i < 12000 && !sawDuringFull && losses.get() == 0; ++i) Thread.sleep(10);
            System.out.println(sawDuringFull ? "delivered" : losses.get() == 1 ? "told" : "missed in silence");
            monitor.dispose();
        }
    }

    /** Fills the heap until not even two longs can be had; the blocks, to be let go of to free it. */
    static List<Object> fillHeap() {
        List<Object> hog = new java.util.ArrayList<>(1 << 16);
        for (int size = 1 << 20; size >= 2;) {
            try {
                hog.add(new long[size]);
            } catch (OutOfMemoryError e) {
                size /= 2;
            }
        }
        return hog;
    }

    /**
     * The current folder is a folder of its own; it is removed while the heap is full, so that the monitor thread,
     * which has not called Java before, cannot be attached to tell the loss.
     */
    static void heapFullLost() throws Exception {
        DirectoryListener listener = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                changes.incrementAndGet();
            }

            @Override
            public void disconnected() {
                losses.incrementAndGet();
            }
        };
        File watched = new File(".").getAbsoluteFile().getParentFile();
        CurrentDirectoryMonitor monitor = new CurrentDirectoryMonitor(listener);
        // Once before the heap is full: the first sleep makes objects.
        Thread.sleep(1);
        List<Object> hog = fillHeap();
        boolean removed = watched.delete();
        Thread.sleep(1000);
        hog = null;
        System.gc();
        for (int i = 0; i < 12000 && losses.get() == 0; ++i) Thread.sleep(10);
        System.out.println("removed " + removed);
        System.out.println(losses.get() == 1 ? "told" : "missed in silence");
        monitor.dispose();
    }

    static void threads() throws Exception {
        final int count = 50;
        Set<Thread> callers = java.util.concurrent.ConcurrentHashMap.newKeySet();
        LinkedBlockingQueue<File> seen = new LinkedBlockingQueue<>();
        DirectoryListener listener = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                callers.add(Thread.currentThread());
                seen.add(file);
                if (file.getName().equals("f0")) throw new IllegalStateException("the listener's own failure");
            }

            @Override
            public void disconnected() {
                losses.incrementAndGet();
            }
        };
        CurrentDirectoryMonitor monitor = new CurrentDirectoryMonitor(listener);
        Set<String> wanted = new HashSet<>();
        for (int i = 0; i < count; ++i) {
            File made = new File("f" + i).getAbsoluteFile();
            Files.writeString(made.toPath(), "x");
            wanted.add(made.getPath());
        }
        while (!wanted.isEmpty()) {
            File next = seen.poll(60, TimeUnit.SECONDS);
            if (next == null) {
                System.out.println("missed " + wanted.size());
                System.exit(2);
            }
            wanted.remove(next.getPath());
        }
        monitor.dispose();
        System.out.println("got all");
        System.out.println("threads " + callers.size());
        System.out.println(losses.get() == 0 ? "no disconnection" : "disconnected");
    }

    static void late() throws Exception {
        final java.util.concurrent.CountDownLatch held = new java.util.concurrent.CountDownLatch(1);
        final java.util.concurrent.CountDownLatch release = new java.util.concurrent.CountDownLatch(1);
        final LinkedBlockingQueue<File> firstSaw = new LinkedBlockingQueue<>();
        final java.util.concurrent.atomic.AtomicBoolean disposed = new java.util.concurrent.atomic.AtomicBoolean();
        final java.util.concurrent.atomic.AtomicInteger lateCalls = new java.util.concurrent.atomic.AtomicInteger();
        DirectoryListener first = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                if (file.getName().equals("hold")) {
                    held.countDown();
                    try {
                        release.await();
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
                firstSaw.add(file);
            }

            @Override
            public void disconnected() {}
        };
        DirectoryListener second = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                if (disposed.get()) lateCalls.incrementAndGet();
            }

            @Override
            public void disconnected() {
                if (disposed.get()) lateCalls.incrementAndGet();
            }
        };
        CurrentDirectoryMonitor one = new CurrentDirectoryMonitor(first);
        CurrentDirectoryMonitor two = new CurrentDirectoryMonitor(second);
        Files.writeString(new File("hold").toPath(), "");
        held.await();
        two.dispose();
        disposed.set(true);
        release.countDown();
        awaitMarker(firstSaw);
        one.dispose();
        System.out.println("late " + lateCalls.get());
    }

    /** Makes a file named "marker" and waits until the listener that fills `seen` has been told of it. */
    static void awaitMarker(LinkedBlockingQueue<File> seen) throws Exception {
        File marker = new File("marker").getAbsoluteFile();
        Files.writeString(marker.toPath(), "");
        for (;;) {
            File next = seen.poll(60, TimeUnit.SECONDS);
            if (next == null) {
                System.out.println("timed out");
                System.exit(2);
            }
            if (next.equals(marker)) return;
        }
    }

    static void lateInRun() throws Exception {
        final java.util.concurrent.CountDownLatch held = new java.util.concurrent.CountDownLatch(1);
        final java.util.concurrent.CountDownLatch release = new java.util.concurrent.CountDownLatch(1);
        final java.util.concurrent.atomic.AtomicBoolean disposed = new java.util.concurrent.atomic.AtomicBoolean();
        final java.util.concurrent.atomic.AtomicInteger lateCalls = new java.util.concurrent.atomic.AtomicInteger();
        final LinkedBlockingQueue<File> observed = new LinkedBlockingQueue<>();
        DirectoryListener holding = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                if (disposed.get()) lateCalls.incrementAndGet();
                if (!file.getName().equals("batch")) return;
                held.countDown();
                try {
                    release.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }

            @Override
            public void disconnected() {
                if (disposed.get()) lateCalls.incrementAndGet();
            }
        };
        // Registered after the holding one: its share of a run is handed over once the holding one's is done.
        DirectoryListener observer = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                observed.add(file);
            }

            @Override
            public void disconnected() {}
        };
        CurrentDirectoryMonitor one = new CurrentDirectoryMonitor(holding);
        CurrentDirectoryMonitor two = new CurrentDirectoryMonitor(observer);
        // Made outside the watched folder, then moved in: the folder and its files are one run.
        File outside = Files.createTempDirectory("late-in-run").toFile();
        File batch = new File(outside, "batch");
        if (!batch.mkdir()) throw new IllegalStateException("no batch folder");
        for (int i = 0; i < 20; i++) Files.writeString(new File(batch, "f" + i).toPath(), "");
        Files.move(batch.toPath(), new File("batch").toPath());
        held.await();
        one.dispose();
        disposed.set(true);
        release.countDown();
        awaitMarker(observed);
        two.dispose();
        if (!outside.delete()) throw new IllegalStateException("outside folder left");
        System.out.println("late " + lateCalls.get());
    }

    /** The listener of one round's monitor: a call that begins once the round noted its dispose is late. */
    static final class Round implements DirectoryListener {
        final java.util.concurrent.atomic.AtomicLong keptCalls;
        volatile boolean told;
        volatile boolean disposed;
        long keptAfterDispose;
        final java.util.concurrent.atomic.AtomicInteger late = new java.util.concurrent.atomic.AtomicInteger();
        volatile long keptAtLate;

        Round(java.util.concurrent.atomic.AtomicLong keptCalls) {
            this.keptCalls = keptCalls;
        }

        final java.util.concurrent.CountDownLatch toldOnce = new java.util.concurrent.CountDownLatch(1);

        private void call() {
            if (!disposed) {
                if (!told) {
                    told = true;
                    toldOnce.countDown();
                }
                return;
            }
            if (late.getAndIncrement() == 0) keptAtLate = keptCalls.get();
        }

        @Override
        public void contentsChanged(File file) {
            call();
        }

        @Override
        public void disconnected() {
            call();
        }
    }

    static void lateRounds(int rounds) throws Exception {
        final java.util.concurrent.atomic.AtomicLong keptCalls = new java.util.concurrent.atomic.AtomicLong();
        final LinkedBlockingQueue<File> keptSaw = new LinkedBlockingQueue<>();
        // Registered first: each run is handed to it before any monitor made later.
        DirectoryListener kept = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                keptCalls.incrementAndGet();
                if (file.getName().equals("marker")) keptSaw.add(file);
            }

            @Override
            public void disconnected() {
                keptCalls.incrementAndGet();
            }
        };
        CurrentDirectoryMonitor keptMonitor = new CurrentDirectoryMonitor(kept);
        final java.util.concurrent.atomic.AtomicBoolean stop = new java.util.concurrent.atomic.AtomicBoolean();
        Thread writer = new Thread(() -> {
            File churn = new File("churn");
            try {
                while (!stop.get()) {
                    churn.createNewFile();
                    churn.delete();
                }
            } catch (java.io.IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
        });
        writer.start();
        Round[] made = new Round[rounds];
        java.util.Random random = new java.util.Random(7);
        int done = 0;
        for (; done < rounds; ++done) {
            Round round = new Round(keptCalls);
            CurrentDirectoryMonitor monitor = new CurrentDirectoryMonitor(round);
            round.toldOnce.await(120, TimeUnit.SECONDS);
            // No wait for anything: the timer that ends the pause wakes this thread, which on a shared core then
            // takes the processor from the monitor thread wherever it is, so the dispose falls on every point of
            // its work in turn.
            java.util.concurrent.locks.LockSupport.parkNanos(random.nextInt(100_000));
            monitor.dispose();
            round.disposed = true;
            round.keptAfterDispose = keptCalls.get();
            made[done] = round;
            if (!round.told) break;
        }
        stop.set(true);
        writer.join();
        awaitMarker(keptSaw);
        keptMonitor.dispose();
        int late = 0, twice = 0, outOfOrder = 0;
        for (int i = 0; i < done; ++i) {
            int calls = made[i].late.get();
            late += calls;
            if (calls > 1) ++twice;
            if (calls > 0 && made[i].keptAtLate > made[i].keptAfterDispose) ++outOfOrder;
        }
        System.out.println("rounds " + done + " late " + late + " twice " + twice + " out-of-order " + outOfOrder);
    }

    static void disposeWaits() throws Exception {
        final Object lock = new Object();
        final java.util.concurrent.CountDownLatch entered = new java.util.concurrent.CountDownLatch(1);
        final java.util.concurrent.CountDownLatch done = new java.util.concurrent.CountDownLatch(1);
        DirectoryListener listener = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                if (!file.getName().equals("hold")) return;
                entered.countDown();
                synchronized (lock) {
                    done.countDown();
                }
            }

            @Override
            public void disconnected() {}
        };
        CurrentDirectoryMonitor monitor = new CurrentDirectoryMonitor(listener);
        synchronized (lock) {
            Files.writeString(new File("hold").toPath(), "");
            entered.await();
            monitor.dispose();
            System.out.println("dispose returned");
        }
        System.out.println(done.await(60, TimeUnit.SECONDS) ? "listener went on" : "listener stuck");
    }

    /**
     * The listener holds the monitor thread at its first change ("hold") until the changes of the trial are queued:
     * files made, "f0" and on, removed after the trial. The monitor thread's processor time from its release to the
     * last change is taken too: on a busy machine it is what the handing over costs.
     */
    static void rate(int count, int trials, boolean paced) throws Exception {
        final java.io.BufferedReader pace = new java.io.BufferedReader(new java.io.InputStreamReader(System.in));
        final java.lang.management.ThreadMXBean clock = java.lang.management.ManagementFactory.getThreadMXBean();
        final java.util.concurrent.atomic.AtomicInteger got = new java.util.concurrent.atomic.AtomicInteger();
        final java.util.concurrent.CountDownLatch[] held = {new java.util.concurrent.CountDownLatch(1)};
        final java.util.concurrent.CountDownLatch[] release = {new java.util.concurrent.CountDownLatch(1)};
        final java.util.concurrent.CountDownLatch[] done = {new java.util.concurrent.CountDownLatch(1)};
        final long[] cpu = new long[2];
        final long[] last = new long[1];
        final long[] marked = new long[1];
        // Set and read on the monitor thread, reset between trials by this one (the monitor thread may still be
        // telling the files of the trial before, removed, which the count passes over).
        final java.util.concurrent.atomic.AtomicBoolean counting = new java.util.concurrent.atomic.AtomicBoolean();
        DirectoryListener listener = new DirectoryListener() {
            @Override
            public void contentsChanged(File file) {
                // Once released, a change costs a count, as in the native bench's listener.
                if (counting.get()) {
                    if (got.incrementAndGet() == count) {
                        last[0] = System.nanoTime();
                        cpu[1] = clock.getCurrentThreadCpuTime();
                        done[0].countDown();
                    }
                    return;
                }
                if (file.getPath().contains("/live-mark")) {
                    // A live trial: the changes come from now on, while the monitor runs.
                    got.set(0);
                    marked[0] = System.nanoTime();
                    cpu[0] = clock.getCurrentThreadCpuTime();
                    counting.set(true);
                    held[0].countDown();
                    return;
                }
                if (file.getPath().contains("/hold")) {
                    held[0].countDown();
                    try {
                        release[0].await();
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                    // What came before the hold (the files of the trial
                    // before, removed) is not the trial's.
                    got.set(0);
                    cpu[0] = clock.getCurrentThreadCpuTime();
                    counting.set(true);
                }
            }

            @Override
            public void disconnected() {
                losses.incrementAndGet();
                done[0].countDown();
            }
        };
        CurrentDirectoryMonitor monitor = new CurrentDirectoryMonitor(listener);
        File[] files = new File[count];
        for (int i = 0; i < count; ++i) files[i] = new File("f" + i);
        {
            for (int trial = 0; trial < trials; ++trial) {
                String command = paced ? pace.readLine() : "go";
                if (command == null) break;
                counting.set(false);
                got.set(0);
                held[0] = new java.util.concurrent.CountDownLatch(1);
                release[0] = new java.util.concurrent.CountDownLatch(1);
                done[0] = new java.util.concurrent.CountDownLatch(1);
                if (command.equals("live")) {
                    Files.writeString(new File("live-mark" + trial).toPath(), "");
                    held[0].await();
                    System.out.println("ready");
                    System.out.flush();
                    done[0].await();
                    if (losses.get() != 0) {
                        System.out.println("disconnected");
                        break;
                    }
                    System.out.println("seconds " + (last[0] - marked[0]) * 1e-9 + " cpu " + (cpu[1] - cpu[0]) * 1e-9);
                    System.out.flush();
                    continue;
                }
                Files.writeString(new File("hold" + trial).toPath(), "");
                held[0].await();
                for (File f : files) f.createNewFile();
                long start = System.nanoTime();
                release[0].countDown();
                done[0].await();
                long end = last[0];
                if (losses.get() != 0) {
                    System.out.println("disconnected");
                    break;
                }
                System.out.println("seconds " + (end - start) * 1e-9 + " cpu " + (cpu[1] - cpu[0]) * 1e-9);
                System.out.flush();
                for (File f : files) f.delete();
            }
        }
        monitor.dispose();
    }
}
