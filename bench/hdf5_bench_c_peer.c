/* The settled operations of hdf5_bench's cost table through the library's
 * own calls in a process of their own: a C program that loads libhdf5 and
 * nothing else (no array library, no host, no heap-call counter), measured
 * as h5py's process measures itself. It tells whether the bench's process,
 * which holds the module, the host and the array library, makes the
 * library's own work dearer than it is on its own.
 *
 * usage: hdf5_bench_c_peer FILE SMALL KIND, KIND one of listing, attribute,
 * open; prints the wall-clock seconds, processor seconds and minor page
 * faults of one call, each a median of 9 batches after a warm-up.
 * hdf5_bench_c_peer read FILE NAME ELEMENT prints the same of one H5Dread
 * of the element ELEMENT of the one-dimensional dataset NAME, on a dataset
 * identifier and dataspaces kept across the reads, as the one-element table
 * reads it through the module.
 *
 * hdf5_bench_c_peer make FILE LINKS makes the table's file: the group "g"
 * of LINKS links (empty groups, by name "m000000" on) and the dataset "d"
 * of 10 doubles with the attribute "a" of 10 doubles. The bench has its
 * files made so, in a process of their own: a process that has just made
 * 10 000 groups through the library meets the library's opens at up to
 * 1.5 times their settled time over its next thousands of opens (no page
 * fault, no system call more: the heap the making left), which no peer
 * meets.
 *
 * hdf5_bench_c_peer readfiles DIR FILE SOURCES makes the one-element
 * table's file: "plain", a contiguous dataset of SOURCES doubles 0, 1, ...,
 * and "virtual", the same values in a virtual dataset whose element i lies
 * in DIR/source<i>.h5 (the dataset "d" of one double), so SOURCES + 1 files;
 * in a process of its own for the same reason. */
#include <hdf5.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static double seconds(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static long minorFaults(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static herr_t countLink(hid_t group, const char* name, const H5L_info_t* info, void* count) {
    (void)group, (void)name, (void)info;
    ++*(long*)count;
    return 0;
}

static enum { LISTING, ATTRIBUTE, OPEN, READ } kind;
static hid_t group, attribute, readDataset, readMemory, readFile;
static const char* small;

static void operation(void) {
    if (kind == LISTING) {
        long count = 0;
        hsize_t index = 0;
        H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, &index, countLink, &count);
    } else if (kind == ATTRIBUTE) {
        double values[10];
        H5Aread(attribute, H5T_NATIVE_DOUBLE, values);
    } else if (kind == OPEN) {
        H5Fclose(H5Fopen(small, H5F_ACC_RDONLY, H5P_DEFAULT));
    } else {
        double value;
        H5Dread(readDataset, H5T_NATIVE_DOUBLE, readMemory, readFile, H5P_DEFAULT, &value);
    }
}

/* Prints the medians of 9 batches of operation(), each of calls enough to
 * take 10 ms, after a warm-up call. */
static void measure(void) {
    operation();
    long n = 1;
    for (;;) {
        const double start = seconds(CLOCK_MONOTONIC);
        for (long i = 0; i < n; ++i) operation();
        if (seconds(CLOCK_MONOTONIC) - start > 0.01) break;
        n *= 4;
    }
    double wall[9], cpu[9], faults[9];
    for (int batch = 0; batch < 9; ++batch) {
        const long faultsBefore = minorFaults();
        const double start = seconds(CLOCK_MONOTONIC), startCpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
        for (long i = 0; i < n; ++i) operation();
        wall[batch] = (seconds(CLOCK_MONOTONIC) - start) / (double)n;
        cpu[batch] = (seconds(CLOCK_PROCESS_CPUTIME_ID) - startCpu) / (double)n;
        faults[batch] = (double)(minorFaults() - faultsBefore) / (double)n;
    }
    qsort(wall, 9, sizeof wall[0], compare);
    qsort(cpu, 9, sizeof cpu[0], compare);
    qsort(faults, 9, sizeof faults[0], compare);
    printf("%.9g %.9g %.9g\n", wall[4], cpu[4], faults[4]);
}

static int makeFile(const char* path, int links) {
    const hid_t file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t group = H5Gcreate2(file, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    for (int i = 0; i < links; ++i) {
        char name[16];
        snprintf(name, sizeof name, "m%06d", i);
        H5Gclose(H5Gcreate2(group, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    }
    H5Gclose(group);
    const hsize_t ten = 10;
    const double values[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const hid_t space = H5Screate_simple(1, &ten, NULL);
    const hid_t dataset = H5Dcreate2(file, "d", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t attribute = H5Acreate2(dataset, "a", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT);
    const herr_t written = H5Awrite(attribute, H5T_NATIVE_DOUBLE, values);
    H5Aclose(attribute);
    H5Dclose(dataset);
    H5Sclose(space);
    return file >= 0 && group >= 0 && written >= 0 && H5Fclose(file) >= 0 ? 0 : 1;
}

static int makeReadFiles(const char* dir, const char* path, hsize_t sources) {
    const hsize_t one = 1;
    const hid_t single = H5Screate_simple(1, &one, NULL);
    const hid_t whole = H5Screate_simple(1, &sources, NULL);
    const hid_t vcpl = H5Pcreate(H5P_DATASET_CREATE);
    double* values = malloc(sources * sizeof *values);
    int failed = values == NULL || single < 0 || whole < 0 || vcpl < 0;
    for (hsize_t i = 0; !failed && i < sources; ++i) {
        values[i] = (double)i;
        char source[4096];
        snprintf(source, sizeof source, "%s/source%llu.h5", dir, (unsigned long long)i);
        const hid_t file = H5Fcreate(source, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t d = H5Dcreate2(file, "d", H5T_NATIVE_DOUBLE, single, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        failed = H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &values[i]) < 0;
        failed |= H5Dclose(d) < 0 || H5Fclose(file) < 0;
        failed |= H5Sselect_hyperslab(whole, H5S_SELECT_SET, &i, NULL, &one, NULL) < 0;
        failed |= H5Pset_virtual(vcpl, whole, source, "d", single) < 0;
    }
    if (!failed) {
        H5Sselect_all(whole);
        const hid_t file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t plain = H5Dcreate2(file, "plain", H5T_NATIVE_DOUBLE, whole, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        failed = H5Dwrite(plain, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) < 0;
        failed |= H5Dclose(plain) < 0;
        failed |= H5Dclose(H5Dcreate2(file, "virtual", H5T_NATIVE_DOUBLE, whole, H5P_DEFAULT, vcpl, H5P_DEFAULT)) < 0;
        failed |= H5Fclose(file) < 0;
    }
    free(values);
    H5Pclose(vcpl);
    H5Sclose(whole);
    H5Sclose(single);
    return failed;
}

static int measureRead(const char* path, const char* name, hsize_t element) {
    const hsize_t one = 1;
    const hid_t file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
    readDataset = H5Dopen2(file, name, H5P_DEFAULT);
    readFile = H5Dget_space(readDataset);
    readMemory = H5Screate_simple(1, &one, NULL);
    if (file < 0 || readDataset < 0 || readFile < 0 || readMemory < 0 ||
        H5Sselect_hyperslab(readFile, H5S_SELECT_SET, &element, NULL, &one, NULL) < 0)
        return 1;
    kind = READ;
    measure();
    H5Sclose(readMemory);
    H5Sclose(readFile);
    H5Dclose(readDataset);
    H5Fclose(file);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "make") == 0) return makeFile(argv[2], atoi(argv[3]));
    if (argc == 5 && strcmp(argv[1], "readfiles") == 0)
        return makeReadFiles(argv[2], argv[3], strtoull(argv[4], NULL, 10));
    if (argc == 5 && strcmp(argv[1], "read") == 0) return measureRead(argv[2], argv[3], strtoull(argv[4], NULL, 10));
    if (argc != 4) {
        fprintf(stderr,
                "usage: %s FILE SMALL listing|attribute|open, %s make FILE LINKS, %s readfiles DIR FILE SOURCES or\n"
                "%s read FILE NAME ELEMENT\n",
                argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    small = argv[2];
    kind = strcmp(argv[3], "listing") == 0 ? LISTING : strcmp(argv[3], "attribute") == 0 ? ATTRIBUTE : OPEN;
    const hid_t file = H5Fopen(argv[1], H5F_ACC_RDONLY, H5P_DEFAULT);
    group = H5Gopen2(file, "g", H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, "d", H5P_DEFAULT);
    attribute = H5Aopen(dataset, "a", H5P_DEFAULT);
    if (file < 0 || group < 0 || dataset < 0 || attribute < 0) return 1;
    measure();
    H5Aclose(attribute);
    H5Dclose(dataset);
    H5Gclose(group);
    H5Fclose(file);
    return 0;
}
