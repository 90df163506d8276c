// The peer's reading of one variable of a CDF: `java -cp jcdf.jar
// JcdfRecords.java FILE VARIABLE [RECORD...]` prints "records N" and, for
// each record named (all of them when none is), "hash H": a running hash of
// the record's raw values, which a test computes alike from what it wrote.
// Several readings, separated by "--", are printed one after the other.
// With "--time TRIALS" first it opens and reads the whole variable TRIALS
// times and prints the best "seconds S" instead, for a benchmark; with
// "--names TRIALS FILE" it opens the file and finds each of its variables
// by name (through a map of them, as JCDF has no lookup of its own), and
// prints the best "seconds S" of that.
import java.io.File;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import uk.ac.bristol.star.cdf.CdfContent;
import uk.ac.bristol.star.cdf.CdfReader;
import uk.ac.bristol.star.cdf.Variable;

public class JcdfRecords {
    static Variable open(String file, String name) throws Exception {
        for (Variable v : new CdfContent(new CdfReader(new File(file))).getVariables()) {
            if (v.getName().equals(name)) return v;
        }
        throw new IllegalArgumentException("no variable " + name);
    }

    // h * 31 + value for every raw value, as unsigned for the unsigned types.
    static long hash(long h, Object raw) {
        if (raw instanceof byte[]) for (byte b : (byte[]) raw) h = h * 31 + b;
        else if (raw instanceof short[]) for (short s : (short[]) raw) h = h * 31 + s;
        else if (raw instanceof int[]) for (int i : (int[]) raw) h = h * 31 + i;
        else if (raw instanceof long[]) for (long l : (long[]) raw) h = h * 31 + l;
        else if (raw instanceof float[]) for (float f : (float[]) raw) h = h * 31 + (long) f;
        else if (raw instanceof double[]) for (double d : (double[]) raw) h = h * 31 + (long) d;
        else throw new IllegalArgumentException("raw values of " + raw.getClass());
        return h;
    }

    static long readAll(Variable v) throws Exception {
        final Object raw = v.createRawValueArray();
        long h = 0;
        final int n = v.getRecordCount();
        for (int r = 0; r < n; ++r) {
            v.readRawRecord(r, raw);
            h = hash(h, raw);
        }
        return h;
    }

    interface Trial {
        long run() throws Exception;
    }

    // Runs the trial `trials` times; prints the best "seconds S" and what
    // the trials gave, xored.
    static void best(int trials, Trial trial) throws Exception {
        double best = Double.MAX_VALUE;
        long h = 0;
        for (int t = 0; t < trials; ++t) {
            final long start = System.nanoTime();
            h ^= trial.run();
            best = Math.min(best, (System.nanoTime() - start) * 1e-9);
        }
        System.out.println("seconds " + best + " hash " + h);
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("--names")) {
            best(Integer.parseInt(args[1]), () -> {
                final Variable[] all = new CdfContent(new CdfReader(new File(args[2]))).getVariables();
                final Map<String, Variable> byName = new HashMap<>();
                for (Variable v : all) byName.putIfAbsent(v.getName(), v);
                long found = 0;
                for (Variable v : all) found += byName.get(v.getName()).getNum();
                return found;
            });
            return;
        }
        if (args[0].equals("--time")) {
            best(Integer.parseInt(args[1]), () -> readAll(open(args[2], args[3])));
            return;
        }
        // Readings separated by "--", one start of the JVM for them all.
        int from = 0;
        for (int k = 0; k <= args.length; ++k) {
            if (k == args.length || args[k].equals("--")) {
                read(Arrays.copyOfRange(args, from, k));
                from = k + 1;
            }
        }
    }

    // FILE VARIABLE [RECORD...]: "records N", then a hash of each record
    // named, or one of all of them when none is.
    static void read(String[] args) throws Exception {
        final Variable v = open(args[0], args[1]);
        System.out.println("records " + v.getRecordCount());
        if (args.length == 2) {
            System.out.println("hash " + readAll(v));
            return;
        }
        final Object raw = v.createRawValueArray();
        for (int k = 2; k < args.length; ++k) {
            v.readRawRecord(Integer.parseInt(args[k]), raw);
            System.out.println("hash " + hash(0, raw));
        }
    }
}
