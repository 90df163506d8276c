/* The C API's run of a call sequence: what a program calling libhdf5
 * itself sees, one printed line for each line of the sequence. */
#include "h5_sequence_oracle.h"

#include <hdf5.h>
#include <stdlib.h>
#include <string.h>

enum { kSpaces = 8, kTypes = 2, kDatasets = 3, kAttributes = 2, kMostNumbers = 256 };

static const char* const kDatasetNames[kDatasets] = {"d1", "d2", "d3"};
static const char* const kAttributeNames[kAttributes] = {"a1", "a2"};

typedef struct {
    hid_t file, vlen;
    hid_t datasets[kDatasets];
    hid_t attributes[kAttributes];
    hid_t spaces[kSpaces];
    hid_t types[kTypes];
} State;

static hid_t space_of(const State* s, long slot) {
    if (slot < 0) return H5S_ALL;
    return slot < kSpaces ? s->spaces[slot] : -1;
}

/* 0, 2: doubles; 1, 3: 32-bit integers; 2 and 3 the caller's own copies. */
static hid_t memory_type(const State* s, long code) {
    switch (code) {
        case 0: return H5T_NATIVE_DOUBLE;
        case 1: return H5T_NATIVE_INT32;
        case 2: return s->types[0];
        case 3: return s->types[1];
        default: return -1;
    }
}
static int holds_integers(long code) { return code == 1 || code == 3; }

static void open_file(State* s, const char* file) {
    s->file = H5Fopen(file, H5F_ACC_RDWR, H5P_DEFAULT);
    for (int i = 0; i < kDatasets; ++i) s->datasets[i] = H5Dopen2(s->file, kDatasetNames[i], H5P_DEFAULT);
    s->vlen = H5Dopen2(s->file, "dv", H5P_DEFAULT);
    for (int i = 0; i < kAttributes; ++i) s->attributes[i] = H5Aopen(s->datasets[0], kAttributeNames[i], H5P_DEFAULT);
}

static void close_file(State* s) {
    for (int i = 0; i < kAttributes; ++i) H5Aclose(s->attributes[i]);
    for (int i = 0; i < kDatasets; ++i) H5Dclose(s->datasets[i]);
    H5Dclose(s->vlen);
    H5Fclose(s->file);
}

/* The elements of a buffer for the dataspace: its extent's, one at least
 * (a scalar or null extent is read into one element). -1 for no
 * dataspace. */
static long buffer_elements(hid_t space) {
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    if (n < 0) return -1;
    return n == 0 ? 1 : (long)n;
}

/* The memory dataspace a dataset transfer uses, and the one to size by. */
static hid_t sizing_space(hid_t dataset, hid_t memory, hid_t file, hid_t* made) {
    *made = -1;
    if (memory != H5S_ALL) return memory;
    if (file != H5S_ALL) return file;
    return *made = H5Dget_space(dataset);
}

static void print_values(FILE* out, const void* buffer, long n, int integers) {
    fputs("ok", out);
    for (long i = 0; i < n; ++i) {
        if (integers) {
            fprintf(out, " %d", ((const int*)buffer)[i]);
        } else {
            fprintf(out, " %.17g", ((const double*)buffer)[i]);
        }
    }
    fputc('\n', out);
}

/* A buffer of exactly n elements, so that a transfer past its end is
 * seen (under a checker) as it would be in the module's own array. */
static void* zeroed_elements(long n, int integers) { return calloc((size_t)n, integers ? sizeof(int) : sizeof(double)); }

/* A read's values, or a write's outcome; the buffer is freed. */
static void print_outcome(FILE* out, herr_t status, int writing, void* buffer, long n, int integers) {
    if (status < 0) {
        fputs("fail\n", out);
    } else if (writing) {
        fputs("ok\n", out);
    } else {
        print_values(out, buffer, n, integers);
    }
    free(buffer);
}

static void* values_from(long base, long n, int integers) {
    void* buffer = zeroed_elements(n, integers);
    for (long i = 0; i < n; ++i) {
        if (integers) {
            ((int*)buffer)[i] = (int)(base + i);
        } else {
            ((double*)buffer)[i] = (double)(base + i);
        }
    }
    return buffer;
}

/* A transfer libhdf5 itself cannot be trusted with: a selection that
 * names elements of a dataspace with no extent (after H5Sset_extent_none)
 * is scattered past any buffer, or never returns. Refused, as a binding
 * must refuse it. */
static int selects_without_extent(hid_t space) {
    if (space == H5S_ALL) return 0;
    return H5Sget_simple_extent_type(space) == H5S_NULL && H5Sget_select_npoints(space) != 0;
}

/* The same for points or blocks that an offset or a shrunk extent leaves
 * beyond the extent: libhdf5 lets a point just past the end through
 * (H5Sselect_valid), and H5Dfill asks nothing. The bounds take the offset
 * in. */
static int selects_outside_extent(hid_t space) {
    if (space == H5S_ALL) return 0;
    const H5S_sel_type type = H5Sget_select_type(space);
    if (type != H5S_SEL_POINTS && type != H5S_SEL_HYPERSLABS) return 0;
    hsize_t dims[H5S_MAX_RANK], start[H5S_MAX_RANK], end[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, dims, NULL);
    if (rank <= 0 || H5Sget_select_bounds(space, start, end) < 0) return H5Sget_select_npoints(space) != 0;
    for (int i = 0; i < rank; ++i) {
        if (start[i] >= dims[i] || end[i] >= dims[i]) return 1;
    }
    return 0;
}

static int unsafe_selection(hid_t space) { return selects_without_extent(space) || selects_outside_extent(space); }

static void transfer(FILE* out, State* s, hid_t dataset, long type_code, long memory_slot, long file_slot, int writing,
                     long base) {
    const hid_t memory = space_of(s, memory_slot), file = space_of(s, file_slot), type = memory_type(s, type_code);
    hid_t made;
    const hid_t sizing = sizing_space(dataset, memory, file, &made);
    const long n = buffer_elements(sizing);
    if (made >= 0) H5Sclose(made);
    if (n < 0 || unsafe_selection(memory) || unsafe_selection(file)) {
        fputs("fail\n", out);
        return;
    }
    void* buffer = writing ? values_from(base, n, holds_integers(type_code)) : zeroed_elements(n, holds_integers(type_code));
    const herr_t status = writing ? H5Dwrite(dataset, type, memory, file, H5P_DEFAULT, buffer)
                                  : H5Dread(dataset, type, memory, file, H5P_DEFAULT, buffer);
    print_outcome(out, status, writing, buffer, n, holds_integers(type_code));
}

static void attribute_transfer(FILE* out, State* s, hid_t attribute, long type_code, int writing, long base) {
    const hid_t space = H5Aget_space(attribute);
    const long n = space < 0 ? -1 : buffer_elements(space);
    H5Sclose(space);
    if (n < 0) {
        fputs("fail\n", out);
        return;
    }
    const hid_t type = memory_type(s, type_code);
    void* buffer = writing ? values_from(base, n, holds_integers(type_code)) : zeroed_elements(n, holds_integers(type_code));
    const herr_t status = writing ? H5Awrite(attribute, type, buffer) : H5Aread(attribute, type, buffer);
    print_outcome(out, status, writing, buffer, n, holds_integers(type_code));
}

static void fill(FILE* out, State* s, long type_code, long slot, double value) {
    const hid_t space = space_of(s, slot);
    const long n = slot < 0 ? -1 : buffer_elements(space);
    if (n < 0 || unsafe_selection(space)) {
        fputs("fail\n", out);
        return;
    }
    void* buffer = zeroed_elements(n, holds_integers(type_code));
    if (H5Dfill(&value, H5T_NATIVE_DOUBLE, buffer, memory_type(s, type_code), space) < 0) {
        fputs("fail\n", out);
    } else {
        print_values(out, buffer, n, holds_integers(type_code));
    }
    free(buffer);
}

static void status_line(FILE* out, herr_t status) { fputs(status < 0 ? "fail\n" : "ok\n", out); }

static void set_slot(FILE* out, hid_t* slot, hid_t made) {
    if (made < 0) {
        fputs("fail\n", out);
        return;
    }
    *slot = made;
    fputs("ok\n", out);
}

/* The numbers of one line after its word; their count, or -1. */
static int read_numbers(const char* text, long* numbers) {
    int n = 0;
    char* end;
    for (;;) {
        while (*text == ' ') ++text;
        if (*text == '\0' || *text == '\n') return n;
        if (n == kMostNumbers) return -1;
        numbers[n++] = strtol(text, &end, 10);
        if (end == text) return -1;
        text = end;
    }
}

static int in_range(long v, long count) { return v >= 0 && v < count; }

static void to_hsize(const long* from, int count, hsize_t* to) {
    for (int i = 0; i < count; ++i) to[i] = (hsize_t)from[i];
}

/* In the order of their numbers in the module's enumeration. */
static const H5S_seloper_t kOperators[] = {H5S_SELECT_SET,  H5S_SELECT_OR,   H5S_SELECT_AND,    H5S_SELECT_XOR,
                                           H5S_SELECT_NOTB, H5S_SELECT_NOTA, H5S_SELECT_APPEND, H5S_SELECT_PREPEND};
enum { kOperatorCount = sizeof kOperators / sizeof kOperators[0] };

/* One line; 0 when it could be parsed. */
static int run_line(FILE* out, State* s, const char* file, const char* line) {
    char word[16];
    int used = 0;
    if (sscanf(line, "%15s%n", word, &used) != 1) return -1;
    long v[kMostNumbers];
    const int n = read_numbers(line + used, v);
    if (n < 0) return -1;
    hsize_t a[H5S_MAX_RANK], b[H5S_MAX_RANK], c[H5S_MAX_RANK], d[H5S_MAX_RANK];
    const int slotted = n >= 1 && in_range(v[0], kSpaces);
    hid_t* slot = slotted ? &s->spaces[v[0]] : NULL;
    const long rank = n >= 2 ? v[1] : 0;
    const int ranked = rank >= 0 && rank <= H5S_MAX_RANK;

    if (!strcmp(word, "screate") && slotted && ranked && n == 2 + rank) {
        to_hsize(v + 2, (int)rank, a);
        set_slot(out, slot, H5Screate_simple((int)rank, a, NULL));
    } else if (!strcmp(word, "scopy") && slotted && n == 2 && in_range(v[1], kSpaces)) {
        set_slot(out, slot, H5Scopy(s->spaces[v[1]]));
    } else if (!strcmp(word, "sclose") && slotted && n == 1) {
        status_line(out, H5Sclose(*slot));
    } else if (!strcmp(word, "sall") && slotted && n == 1) {
        status_line(out, H5Sselect_all(*slot));
    } else if (!strcmp(word, "snone") && slotted && n == 1) {
        status_line(out, H5Sselect_none(*slot));
    } else if (!strcmp(word, "shyper") && slotted && n >= 3 && in_range(v[1], kOperatorCount)) {
        const long r = v[2];
        if (r < 0 || r > H5S_MAX_RANK || n != 3 + 4 * r) return -1;
        to_hsize(v + 3, (int)r, a);
        to_hsize(v + 3 + r, (int)r, b);
        to_hsize(v + 3 + 2 * r, (int)r, c);
        to_hsize(v + 3 + 3 * r, (int)r, d);
        status_line(out, H5Sselect_hyperslab(*slot, kOperators[v[1]], a, b, c, d));
    } else if (!strcmp(word, "selem") && slotted && n >= 4 && in_range(v[1], kOperatorCount)) {
        const long r = v[2], points = v[3];
        if (r < 1 || points < 1 || n != 4 + r * points) return -1;
        hsize_t coordinates[kMostNumbers];
        to_hsize(v + 4, (int)(r * points), coordinates);
        status_line(out, H5Sselect_elements(*slot, kOperators[v[1]], (size_t)points, coordinates));
    } else if (!strcmp(word, "sextcopy") && slotted && n == 2 && in_range(v[1], kSpaces)) {
        status_line(out, H5Sextent_copy(*slot, s->spaces[v[1]]));
    } else if (!strcmp(word, "soffset") && slotted && ranked && n == 2 + rank) {
        hssize_t offset[H5S_MAX_RANK];
        for (long i = 0; i < rank; ++i) offset[i] = v[2 + i];
        status_line(out, H5Soffset_simple(*slot, offset));
    } else if (!strcmp(word, "sextsimple") && slotted && ranked && n == 2 + rank) {
        to_hsize(v + 2, (int)rank, a);
        status_line(out, H5Sset_extent_simple(*slot, (int)rank, a, NULL));
    } else if (!strcmp(word, "sextnone") && slotted && n == 1) {
        status_line(out, H5Sset_extent_none(*slot));
    } else if (!strcmp(word, "snpoints") && slotted && n == 1) {
        const hssize_t points = H5Sget_select_npoints(*slot);
        if (points < 0) {
            fputs("fail\n", out);
        } else {
            fprintf(out, "ok %lld\n", (long long)points);
        }
    } else if (!strcmp(word, "svalid") && slotted && n == 1) {
        const htri_t valid = H5Sselect_valid(*slot);
        if (valid < 0) {
            fputs("fail\n", out);
        } else {
            fprintf(out, "ok %d\n", valid > 0);
        }
    } else if (!strcmp(word, "tcopy") && n == 2 && in_range(v[0], kTypes) && in_range(v[1], 2)) {
        set_slot(out, &s->types[v[0]], H5Tcopy(v[1] == 0 ? H5T_NATIVE_DOUBLE : H5T_NATIVE_INT32));
    } else if (!strcmp(word, "tclose") && n == 1 && in_range(v[0], kTypes)) {
        status_line(out, H5Tclose(s->types[v[0]]));
    } else if (!strcmp(word, "dread") && n == 4 && in_range(v[0], kDatasets) && in_range(v[1], 4)) {
        transfer(out, s, s->datasets[v[0]], v[1], v[2], v[3], 0, 0);
    } else if (!strcmp(word, "dwrite") && n == 5 && in_range(v[0], kDatasets) && in_range(v[1], 4)) {
        transfer(out, s, s->datasets[v[0]], v[1], v[2], v[3], 1, v[4]);
    } else if (!strcmp(word, "aread") && n == 2 && in_range(v[0], kAttributes) && in_range(v[1], 4)) {
        attribute_transfer(out, s, s->attributes[v[0]], v[1], 0, 0);
    } else if (!strcmp(word, "awrite") && n == 3 && in_range(v[0], kAttributes) && in_range(v[1], 4)) {
        attribute_transfer(out, s, s->attributes[v[0]], v[1], 1, v[2]);
    } else if (!strcmp(word, "dsetext") && n >= 2 && in_range(v[0], kDatasets) && ranked && n == 2 + rank) {
        to_hsize(v + 2, (int)rank, a);
        status_line(out, H5Dset_extent(s->datasets[v[0]], a));
    } else if (!strcmp(word, "dvlen") && slotted && n == 1) {
        hsize_t size = 0;
        const hid_t type = H5Tvlen_create(H5T_NATIVE_DOUBLE);
        const herr_t status = unsafe_selection(*slot) ? -1 : H5Dvlen_get_buf_size(s->vlen, type, *slot, &size);
        H5Tclose(type);
        if (status < 0) {
            fputs("fail\n", out);
        } else {
            fprintf(out, "ok %llu\n", (unsigned long long)size);
        }
    } else if (!strcmp(word, "dfill") && n == 3 && in_range(v[0], 4) && in_range(v[1], kSpaces)) {
        fill(out, s, v[0], v[1], (double)v[2]);
    } else if (!strcmp(word, "freopen") && n == 0) {
        close_file(s);
        open_file(s, file);
        fputs("ok\n", out);
    } else if (!strcmp(word, "restart") && n == 0) {
        close_file(s);
        H5close();
        H5open();
        H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
        open_file(s, file);
        fputs("ok\n", out);
    } else {
        return -1;
    }
    return 0;
}

int h5oracle_run(const char* file, const char* script, FILE* out) {
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    State s;
    memset(&s, 0, sizeof s);
    for (int i = 0; i < kSpaces; ++i) s.spaces[i] = -1;
    for (int i = 0; i < kTypes; ++i) s.types[i] = -1;
    open_file(&s, file);
    int parsed = 0;
    for (const char* line = script; *line;) {
        const char* end = strchr(line, '\n');
        const size_t length = end ? (size_t)(end - line) : strlen(line);
        char text[4096];
        if (length >= sizeof text) return -1;
        memcpy(text, line, length);
        text[length] = '\0';
        if (run_line(out, &s, file, text) != 0) {
            fprintf(out, "unparsed: %s\n", text);
            parsed = -1;
        }
        fflush(out);
        line = end ? end + 1 : line + length;
    }
    close_file(&s);
    return parsed;
}

static hid_t make_dataset(hid_t file, const char* name, hid_t type, int rank, const hsize_t* dims,
                          const hsize_t* maxdims, const hsize_t* chunk) {
    const hid_t space = H5Screate_simple(rank, dims, maxdims);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (chunk) H5Pset_chunk(dcpl, rank, chunk);
    const hid_t dataset = H5Dcreate2(file, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Pclose(dcpl);
    H5Sclose(space);
    return dataset;
}

static herr_t write_counting(hid_t dataset, hid_t type, long n, long base) {
    void* values = values_from(base, n, type == H5T_NATIVE_INT32);
    const herr_t status = H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
    free(values);
    return status;
}

int h5oracle_make(const char* name) {
    const hid_t file = H5Fcreate(name, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) return -1;
    const hsize_t d1[] = {10}, d2[] = {4, 5}, d2max[] = {H5S_UNLIMITED, H5S_UNLIMITED}, d2chunk[] = {2, 2};
    const hsize_t d3[] = {8}, d3max[] = {20}, d3chunk[] = {3}, dv[] = {6}, a1[] = {3}, a2[] = {2, 3};
    int failed = 0;
    const hid_t one = make_dataset(file, "d1", H5T_IEEE_F64LE, 1, d1, NULL, NULL);
    failed |= write_counting(one, H5T_NATIVE_DOUBLE, 10, 10) < 0;
    const hid_t two = make_dataset(file, "d2", H5T_IEEE_F64LE, 2, d2, d2max, d2chunk);
    failed |= write_counting(two, H5T_NATIVE_DOUBLE, 20, 100) < 0;
    const hid_t three = make_dataset(file, "d3", H5T_STD_I32LE, 1, d3, d3max, d3chunk);
    failed |= write_counting(three, H5T_NATIVE_INT32, 8, -3) < 0;
    const hid_t vlenType = H5Tvlen_create(H5T_NATIVE_DOUBLE);
    const hid_t vlen = make_dataset(file, "dv", vlenType, 1, dv, NULL, NULL);
    double numbers[21];
    for (int i = 0; i < 21; ++i) numbers[i] = i;
    hvl_t records[6];
    for (int i = 0; i < 6; ++i) {
        records[i].len = (size_t)i;
        records[i].p = numbers + i * (i - 1) / 2;
    }
    failed |= H5Dwrite(vlen, vlenType, H5S_ALL, H5S_ALL, H5P_DEFAULT, records) < 0;
    const hsize_t* attributeDims[] = {a1, a2};
    const hid_t attributeTypes[] = {H5T_IEEE_F64LE, H5T_STD_I32LE};
    for (int i = 0; i < kAttributes; ++i) {
        const hid_t space = H5Screate_simple(i + 1, attributeDims[i], NULL);
        const hid_t attribute = H5Acreate2(one, kAttributeNames[i], attributeTypes[i], space, H5P_DEFAULT, H5P_DEFAULT);
        const int memoryIsInteger = i == 1;
        void* values = values_from(i == 0 ? 7 : -2, i == 0 ? 3 : 6, memoryIsInteger);
        failed |= H5Awrite(attribute, memoryIsInteger ? H5T_NATIVE_INT32 : H5T_NATIVE_DOUBLE, values) < 0;
        free(values);
        H5Aclose(attribute);
        H5Sclose(space);
    }
    H5Tclose(vlenType);
    H5Dclose(vlen);
    H5Dclose(three);
    H5Dclose(two);
    H5Dclose(one);
    return H5Fclose(file) < 0 || failed ? -1 : 0;
}

static void dump_values(FILE* out, const char* label, hid_t space, hid_t type, int integers,
                        herr_t (*read)(hid_t, hid_t, void*), hid_t object) {
    const long n = buffer_elements(space);
    void* buffer = zeroed_elements(n < 1 ? 1 : n, integers);
    fprintf(out, "%s ", label);
    if (n < 0 || read(object, type, buffer) < 0) {
        fputs("fail\n", out);
    } else {
        print_values(out, buffer, n, integers);
    }
    free(buffer);
}

static herr_t read_dataset(hid_t dataset, hid_t type, void* buffer) {
    return H5Dread(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer);
}

int h5oracle_dump(const char* name, FILE* out) {
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    const hid_t file = H5Fopen(name, H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) return -1;
    for (int i = 0; i < kDatasets; ++i) {
        const hid_t dataset = H5Dopen2(file, kDatasetNames[i], H5P_DEFAULT);
        const hid_t space = H5Dget_space(dataset);
        const int integers = i == 2;
        dump_values(out, kDatasetNames[i], space, integers ? H5T_NATIVE_INT32 : H5T_NATIVE_DOUBLE, integers,
                    read_dataset, dataset);
        if (i == 0) {
            for (int k = 0; k < kAttributes; ++k) {
                const hid_t attribute = H5Aopen(dataset, kAttributeNames[k], H5P_DEFAULT);
                const hid_t attributeSpace = H5Aget_space(attribute);
                dump_values(out, kAttributeNames[k], attributeSpace, k == 1 ? H5T_NATIVE_INT32 : H5T_NATIVE_DOUBLE,
                            k == 1, H5Aread, attribute);
                H5Sclose(attributeSpace);
                H5Aclose(attribute);
            }
        }
        H5Sclose(space);
        H5Dclose(dataset);
    }
    return H5Fclose(file);
}
