/* The C API's run of a call sequence: what a program calling libhdf5
 * itself sees, one printed line for each line of the sequence. */
#include "h5_sequence_oracle.h"

#include <hdf5.h>
#include <stdlib.h>
#include <string.h>

enum { kSpaces = 8, kTypes = 2, kDatasets = 3, kAttributes = 2, kMostNumbers = 256, kReferences = 4 };

static const char* const kDatasetNames[kDatasets] = {"d1", "d2", "d3"};
static const char* const kAttributeNames[kAttributes] = {"a1", "a2"};
static const char* const kKindNames[h5oracle_kinds] = H5ORACLE_KIND_DATASETS;

/* The dataset and attribute a sequence made last (H5Dcreate, H5Acreate)
 * are the fourth dataset and the third attribute; each made one is named
 * by the count of such calls so far. The dataset of each kind the sequence
 * made last (kcreate) is kept by its kind. References made (H5Rcreate) are
 * kept in slots of each kind. */
typedef struct {
    int setting; /* the driver and file settings (h5oracle_sec2...) */
    int committed; /* datatypes committed (tcommit), named by their count */
    int kindAttributes; /* attributes of the kinds made (kattr), named so */
    hid_t file, vlen;
    hid_t datasets[kDatasets + 1];
    hid_t attributes[kAttributes + 1];
    hid_t spaces[kSpaces];
    hid_t types[kTypes];
    hid_t kinds[h5oracle_kinds], kindTypes[h5oracle_kinds];
    hid_t madeKinds[h5oracle_kinds];
    int datasetsMade, attributesMade, kindsMade;
    char madeDataset[16], madeAttribute[16], madeKindNames[h5oracle_kinds][16];
    hobj_ref_t objects[kReferences];
    hdset_reg_ref_t regions[kReferences];
    /* Datatypes the sequence builds (H5Tcreate, H5Tcopy and the rest),
     * and the dataset it made last of one of them ("b" and the count of
     * such calls), with external storage or not. */
    hid_t built[h5oracle_built_slots];
    hid_t builtDataset;
    int builtMade, builtCommitted;
    char builtDatasetName[16];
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

/* The access list of the setting, for making its file (`making`) or for
 * opening it; H5P_DEFAULT where nothing is set. The caller closes it. */
static hid_t access_list(int setting, int making) {
    if (setting == h5oracle_sec2 || setting == h5oracle_userblock) return H5P_DEFAULT;
    /* (A file in memory is made through sec2: the format is one.) */
    if (making && (setting == h5oracle_core || setting == h5oracle_core_unbacked)) return H5P_DEFAULT;
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    switch (setting) {
        case h5oracle_core:
        case h5oracle_core_unbacked: H5Pset_fapl_core(fapl, 65536, setting == h5oracle_core); break;
        case h5oracle_stdio: H5Pset_fapl_stdio(fapl); break;
        case h5oracle_family: H5Pset_fapl_family(fapl, h5oracle_family_member, H5P_DEFAULT); break;
        case h5oracle_split: H5Pset_fapl_split(fapl, "-m.h5", H5P_DEFAULT, "-r.h5", H5P_DEFAULT); break;
        case h5oracle_multi: {
            const int map[] = H5ORACLE_MULTI_MAP;
            const char* const names[] = H5ORACLE_MULTI_NAMES;
            const double addresses[] = H5ORACLE_MULTI_ADDRESSES;
            H5FD_mem_t memberMap[H5FD_MEM_NTYPES];
            hid_t memberLists[H5FD_MEM_NTYPES];
            haddr_t memberAddresses[H5FD_MEM_NTYPES];
            for (int i = 0; i < H5FD_MEM_NTYPES; ++i) {
                memberMap[i] = (H5FD_mem_t)map[i];
                memberLists[i] = H5P_DEFAULT;
                memberAddresses[i] = (haddr_t)addresses[i];
            }
            H5Pset_fapl_multi(fapl, memberMap, memberLists, names, memberAddresses, 1);
            break;
        }
        case h5oracle_latest: H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST); break;
        case h5oracle_small_blocks:
            H5Pset_meta_block_size(fapl, 64);
            H5Pset_small_data_block_size(fapl, 64);
            H5Pset_sieve_buf_size(fapl, 64);
            H5Pset_cache(fapl, 0, 3, 64, 0.75);
            H5Pset_alignment(fapl, 1, 512);
            break;
    }
    return fapl;
}
static void close_list(hid_t list) {
    if (list != H5P_DEFAULT) H5Pclose(list);
}

static hid_t open_named(const char* file, int setting, unsigned flags) {
    const hid_t fapl = access_list(setting, 0);
    const hid_t opened = H5Fopen(file, flags, fapl);
    close_list(fapl);
    return opened;
}

static void open_file(State* s, const char* file) {
    s->file = open_named(file, s->setting, H5F_ACC_RDWR);
    for (int i = 0; i < kDatasets; ++i) s->datasets[i] = H5Dopen2(s->file, kDatasetNames[i], H5P_DEFAULT);
    s->datasets[kDatasets] = s->madeDataset[0] ? H5Dopen2(s->file, s->madeDataset, H5P_DEFAULT) : -1;
    s->vlen = H5Dopen2(s->file, "dv", H5P_DEFAULT);
    for (int i = 0; i < kAttributes; ++i) s->attributes[i] = H5Aopen(s->datasets[0], kAttributeNames[i], H5P_DEFAULT);
    s->attributes[kAttributes] = s->madeAttribute[0] ? H5Aopen(s->datasets[0], s->madeAttribute, H5P_DEFAULT) : -1;
    for (int k = 0; k < h5oracle_kinds; ++k) {
        s->kinds[k] = H5Dopen2(s->file, kKindNames[k], H5P_DEFAULT);
        s->kindTypes[k] = H5Dget_type(s->kinds[k]);
        s->madeKinds[k] = s->madeKindNames[k][0] ? H5Dopen2(s->file, s->madeKindNames[k], H5P_DEFAULT) : -1;
    }
    s->builtDataset = s->builtDatasetName[0] ? H5Dopen2(s->file, s->builtDatasetName, H5P_DEFAULT) : -1;
}

static void close_file(State* s) {
    for (int k = 0; k < h5oracle_kinds; ++k) {
        H5Tclose(s->kindTypes[k]);
        H5Dclose(s->kinds[k]);
        H5Dclose(s->madeKinds[k]);
    }
    for (int i = 0; i <= kAttributes; ++i) H5Aclose(s->attributes[i]);
    for (int i = 0; i <= kDatasets; ++i) H5Dclose(s->datasets[i]);
    H5Dclose(s->vlen);
    H5Dclose(s->builtDataset);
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

/* An "all" selection moved by an offset: libhdf5 moves every element by
 * it, past the buffer (H5Sselect_valid passes any "all" selection). The
 * offset has no query; a copy selecting the extent as a hyperslab keeps
 * it, in the hyperslab's bounds. */
static int all_moved_by_offset(hid_t space) {
    hsize_t dims[H5S_MAX_RANK], start[H5S_MAX_RANK] = {0}, low[H5S_MAX_RANK], high[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, dims, NULL);
    if (rank <= 0) return 0;
    for (int i = 0; i < rank; ++i) {
        if (dims[i] == 0) return 0;
    }
    const hid_t copy = H5Scopy(space);
    const int moved = copy < 0 || H5Sselect_hyperslab(copy, H5S_SELECT_SET, start, NULL, dims, NULL) < 0 ||
                      H5Sget_select_bounds(copy, low, high) < 0;
    H5Sclose(copy);
    if (moved) return 1;
    for (int i = 0; i < rank; ++i) {
        if (low[i] != 0) return 1;
    }
    return 0;
}

/* The same for points or blocks that an offset or a shrunk extent leaves
 * beyond the extent: libhdf5 lets a point just past the end through
 * (H5Sselect_valid), and H5Dfill asks nothing. The bounds take the offset
 * in. */
static int selects_outside_extent(hid_t space) {
    if (space == H5S_ALL) return 0;
    const H5S_sel_type type = H5Sget_select_type(space);
    if (type == H5S_SEL_ALL) return all_moved_by_offset(space);
    if (type != H5S_SEL_POINTS && type != H5S_SEL_HYPERSLABS) return 0;
    hsize_t dims[H5S_MAX_RANK], start[H5S_MAX_RANK], end[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, dims, NULL);
    if (rank <= 0 || H5Sget_select_bounds(space, start, end) < 0) return H5Sget_select_npoints(space) != 0;
    for (int i = 0; i < rank; ++i) {
        if (start[i] >= dims[i] || end[i] >= dims[i]) return 1;
    }
    return 0;
}

/* A combination of hyperslabs (OR, XOR) after which libhdf5 keeps the
 * regular description of the selection it had while the blocks change:
 * the description names another number of elements than the selection
 * holds, a fill through it writes past the buffer, a read may spoil the
 * library's heap, a region reference stores the description. Refused, as a
 * binding must refuse it. */
static int described_wrongly(hid_t space) {
    if (space == H5S_ALL || H5Sget_select_type(space) != H5S_SEL_HYPERSLABS || H5Sis_regular_hyperslab(space) <= 0) {
        return 0;
    }
    hsize_t start[H5S_MAX_RANK], stride[H5S_MAX_RANK], count[H5S_MAX_RANK], block[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank <= 0 || H5Sget_regular_hyperslab(space, start, stride, count, block) < 0) return rank > 0;
    hsize_t described = 1;
    for (int i = 0; i < rank; ++i) {
        if ((count[i] != 0 && described > ~(hsize_t)0 / count[i]) ||
            (block[i] != 0 && described * count[i] > ~(hsize_t)0 / block[i])) {
            return 1;
        }
        described *= count[i] * block[i];
    }
    const hssize_t points = H5Sget_select_npoints(space);
    return points < 0 || described != (hsize_t)points;
}

static int unsafe_selection(hid_t space) {
    return selects_without_extent(space) || selects_outside_extent(space) || described_wrongly(space);
}

/* Where a memory selection of points or blocks and the file selection have
 * the same shape and the memory dataspace more dimensions, libhdf5 moves
 * the memory selection by its offset in the file's number of last
 * dimensions alone and leaves the leading ones where the selection's lists
 * put them, while its check of the selection against the extent takes the
 * whole offset in: a point the offset brings back within the extent is
 * placed past the buffer. Refused, as a binding must refuse it. */
static int placed_outside_extent(hid_t dataset, hid_t memory, hid_t file) {
    const hid_t own = file == H5S_ALL ? H5Dget_space(dataset) : -1;
    const hid_t file_space = file == H5S_ALL ? own : file, memory_space = memory == H5S_ALL ? file_space : memory;
    const H5S_sel_type type = H5Sget_select_type(memory_space);
    hsize_t dims[H5S_MAX_RANK], start[H5S_MAX_RANK], end[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(memory_space, dims, NULL), file_rank = H5Sget_simple_extent_ndims(file_space);
    int outside = 0;
    if ((type == H5S_SEL_POINTS || type == H5S_SEL_HYPERSLABS) && file_rank >= 0 && file_rank < rank &&
        H5Sget_select_npoints(memory_space) > 0 && H5Sselect_shape_same(memory_space, file_space) > 0) {
        const hid_t copy = H5Scopy(memory_space);
        const hssize_t none[H5S_MAX_RANK] = {0};
        outside = copy < 0 || H5Soffset_simple(copy, none) < 0 || H5Sget_select_bounds(copy, start, end) < 0;
        for (int i = 0; !outside && i < rank - file_rank; ++i) outside = end[i] >= dims[i];
        if (copy >= 0) H5Sclose(copy);
    }
    if (own >= 0) H5Sclose(own);
    return outside;
}

/* A memory selection of points in fewer dimensions than a file selection
 * of the same shape: libhdf5 copies each point's coordinates for the
 * file's rank out of a list that holds fewer, past its end. Refused, as a
 * binding must refuse it. */
static int points_in_fewer_dimensions(hid_t dataset, hid_t memory, hid_t file) {
    if (memory == H5S_ALL || H5Sget_select_type(memory) != H5S_SEL_POINTS) return 0;
    const hid_t own = file == H5S_ALL ? H5Dget_space(dataset) : -1;
    const hid_t file_space = file == H5S_ALL ? own : file;
    const int more = H5Sget_simple_extent_ndims(file_space) > H5Sget_simple_extent_ndims(memory) &&
                     H5Sget_select_npoints(memory) > 0 && H5Sselect_shape_same(memory, file_space) > 0;
    if (own >= 0) H5Sclose(own);
    return more;
}

/* A chunked dataset read or written through a file dataspace of another
 * rank: libhdf5 looks its chunks up by coordinates of the dataset's rank
 * taken from a selection that has fewer or more (bytes never set, or no
 * end). Refused, as a binding must refuse it. */
static int chunked_through_another_rank(hid_t dataset, hid_t file) {
    if (file == H5S_ALL) return 0;
    const hid_t own = H5Dget_space(dataset);
    const int other = own >= 0 && H5Sget_simple_extent_ndims(own) != H5Sget_simple_extent_ndims(file);
    if (own >= 0) H5Sclose(own);
    if (!other) return 0;
    const hid_t dcpl = H5Dget_create_plist(dataset);
    const int chunked = dcpl >= 0 && H5Pget_layout(dcpl) == H5D_CHUNKED;
    if (dcpl >= 0) H5Pclose(dcpl);
    return chunked;
}

/* What H5Dvlen_get_buf_size cannot be trusted with, as a binding must
 * refuse it: a dataspace not of the dataset's extent that selects
 * something (it selects each element in the dataset's own dataspace by the
 * other's coordinates, past its lists or past the dataset), a scalar
 * dataset's one element, and a dataset never written with no fill
 * value (it takes bytes never set for the places of variable-length data,
 * where a read refuses). */
static int unsafe_for_vlen_size(hid_t dataset, hid_t space) {
    if (unsafe_selection(space)) return 1;
    const hid_t own = H5Dget_space(dataset);
    hsize_t dims[H5S_MAX_RANK], ownDims[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, dims, NULL);
    int same = own >= 0 && H5Sget_simple_extent_type(space) == H5Sget_simple_extent_type(own) && rank >= 0 &&
               rank == H5Sget_simple_extent_dims(own, ownDims, NULL);
    for (int i = 0; same && i < rank; ++i) same = dims[i] == ownDims[i];
    H5Sclose(own);
    if (!same && H5Sget_select_npoints(space) != 0) return 1;
    /* Of a scalar dataset it writes the element's coordinates past the
     * list it makes for them. */
    if (H5Sget_select_npoints(space) != 0 && H5Sget_simple_extent_type(space) == H5S_SCALAR) return 1;
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    if (H5Dget_space_status(dataset, &status) < 0 || status != H5D_SPACE_STATUS_NOT_ALLOCATED) return 0;
    const hid_t dcpl = H5Dget_create_plist(dataset);
    H5D_fill_value_t defined = H5D_FILL_VALUE_ERROR;
    const int none = dcpl >= 0 && H5Pget_external_count(dcpl) == 0 && H5Pfill_value_defined(dcpl, &defined) >= 0 &&
                     defined == H5D_FILL_VALUE_UNDEFINED;
    H5Pclose(dcpl);
    return none;
}

static void transfer(FILE* out, State* s, hid_t dataset, long type_code, long memory_slot, long file_slot, int writing,
                     long base) {
    const hid_t memory = space_of(s, memory_slot), file = space_of(s, file_slot), type = memory_type(s, type_code);
    hid_t made;
    const hid_t sizing = sizing_space(dataset, memory, file, &made);
    const long n = buffer_elements(sizing);
    if (made >= 0) H5Sclose(made);
    if (n < 0 || unsafe_selection(memory) || unsafe_selection(file) || placed_outside_extent(dataset, memory, file) ||
        points_in_fewer_dimensions(dataset, memory, file) ||
        chunked_through_another_rank(dataset, file)) {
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
    /* The element a read of an attribute of no elements is given is left
     * with bytes of libhdf5's choosing: it is not compared. */
    const int null = space >= 0 && H5Sget_simple_extent_npoints(space) == 0;
    H5Sclose(space);
    if (n < 0) {
        fputs("fail\n", out);
        return;
    }
    const hid_t type = memory_type(s, type_code);
    void* buffer = writing ? values_from(base, n, holds_integers(type_code)) : zeroed_elements(n, holds_integers(type_code));
    const herr_t status = writing ? H5Awrite(attribute, type, buffer) : H5Aread(attribute, type, buffer);
    print_outcome(out, status, writing, buffer, null ? 0 : n, holds_integers(type_code));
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

/* ------------------------------------------------------------ other kinds */

static int all_zero(const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i]) return 0;
    }
    return 1;
}

/* A region's selection: its count of points and bounds. */
static void print_region(FILE* out, hid_t region) {
    hsize_t start[H5S_MAX_RANK], end[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_ndims(region);
    fprintf(out, " n=%lld b=", (long long)H5Sget_select_npoints(region));
    if (rank < 0 || H5Sget_select_bounds(region, start, end) < 0) {
        fputs("x", out);
        return;
    }
    for (int i = 0; i < rank; ++i) fprintf(out, "%s%llu-%llu", i ? "," : "", (unsigned long long)start[i], (unsigned long long)end[i]);
}

/* What a reference leads to, not its bytes: the object's name and type,
 * and a region's selection. */
static void print_reference(FILE* out, hid_t file, H5R_type_t type, const void* reference) {
    if (all_zero(reference, type == H5R_OBJECT ? sizeof(hobj_ref_t) : sizeof(hdset_reg_ref_t))) {
        fputs(" null", out);
        return;
    }
    char name[256] = "";  /* (a name of no characters leaves it untouched) */
    if (H5Rget_name(file, type, reference, name, sizeof name) < 0) {
        fputs(" x", out);
        return;
    }
    H5O_type_t objectType = H5O_TYPE_UNKNOWN;
    const herr_t typed = H5Rget_obj_type2(file, type, reference, &objectType);
    fprintf(out, " <%s:%d", name, typed < 0 ? -1 : (int)objectType);
    if (type == H5R_DATASET_REGION) {
        const hid_t region = H5Rget_region(file, type, reference);
        if (region < 0) {
            fputs(" x", out);
        } else {
            print_region(out, region);
            H5Sclose(region);
        }
    }
    fputc('>', out);
}

static void print_element(FILE* out, hid_t file, int kind, const unsigned char* e) {
    switch (kind) {
        case h5oracle_fixed_string: fprintf(out, " '%.4s'", (const char*)e); break;
        case h5oracle_variable_string: {
            const char* text;
            memcpy(&text, e, sizeof text);
            fprintf(out, " '%s'", text ? text : "");
            break;
        }
        case h5oracle_compound: {
            double x;
            int n;
            memcpy(&x, e, sizeof x);
            memcpy(&n, e + 8, sizeof n);
            fprintf(out, " (%.17g,%d)", x, n);
            break;
        }
        case h5oracle_enumeration: {
            short v;
            memcpy(&v, e, sizeof v);
            fprintf(out, " %d", v);
            break;
        }
        case h5oracle_array: {
            double v[2];
            memcpy(v, e, sizeof v);
            fprintf(out, " [%.17g %.17g]", v[0], v[1]);
            break;
        }
        case h5oracle_sequence: {
            hvl_t record;
            memcpy(&record, e, sizeof record);
            fputs(" {", out);
            for (size_t i = 0; i < record.len; ++i) fprintf(out, "%s%.17g", i ? " " : "", ((const double*)record.p)[i]);
            fputc('}', out);
            break;
        }
        case h5oracle_opaque:
        case h5oracle_bitfield: {
            fputc(' ', out);
            for (int j = 0; j < (kind == h5oracle_opaque ? 3 : 2); ++j) fprintf(out, "%02x", e[j]);
            break;
        }
        case h5oracle_object_reference: print_reference(out, file, H5R_OBJECT, e); break;
        case h5oracle_region_reference: print_reference(out, file, H5R_DATASET_REGION, e); break;
        default: fputs(" ?", out);
    }
}

/* Element i of a write counting from base (see h5oracle_text). Texts and
 * sequences point into `held`, which the caller frees. */
static void set_element(const State* s, int kind, long w, unsigned char* e, char* held) {
    switch (kind) {
        case h5oracle_fixed_string: {
            char text[16];
            h5oracle_text(kind, w, text, sizeof text);
            strncpy((char*)e, text, 4);
            break;
        }
        case h5oracle_variable_string: {
            h5oracle_text(kind, w, held, 32);
            memcpy(e, &held, sizeof held);
            break;
        }
        case h5oracle_compound: {
            const double x = (double)w + 0.5;
            const int n = (int)-w;
            memcpy(e, &x, sizeof x);
            memcpy(e + 8, &n, sizeof n);
            break;
        }
        case h5oracle_enumeration: {
            const short v = (short)h5oracle_modulo(w, 3);
            memcpy(e, &v, sizeof v);
            break;
        }
        case h5oracle_array: {
            const double v[2] = {(double)w, (double)-w};
            memcpy(e, v, sizeof v);
            break;
        }
        case h5oracle_sequence: {
            double* numbers = (double*)held;
            const hvl_t record = {(size_t)h5oracle_modulo(w, 3), numbers};
            for (size_t i = 0; i < record.len; ++i) numbers[i] = (double)(w + (long)i);
            memcpy(e, &record, sizeof record);
            break;
        }
        case h5oracle_opaque:
        case h5oracle_bitfield:
            for (int j = 0; j < (kind == h5oracle_opaque ? 3 : 2); ++j) e[j] = h5oracle_byte(w, j);
            break;
        case h5oracle_object_reference: memcpy(e, &s->objects[h5oracle_modulo(w, kReferences)], sizeof(hobj_ref_t)); break;
        case h5oracle_region_reference:
            memcpy(e, &s->regions[h5oracle_modulo(w, kReferences)], sizeof(hdset_reg_ref_t));
            break;
    }
}

/* A buffer of n elements of the kind's type, written counting from base
 * (with the memory it points into), or zeros. */
typedef struct {
    unsigned char* elements;
    char* held;
} KindBuffer;

enum { kHeldPerElement = 32 };

static KindBuffer kind_buffer(const State* s, int kind, long n, int writing, long base) {
    const size_t size = H5Tget_size(s->kindTypes[kind]);
    KindBuffer b = {calloc((size_t)n, size ? size : 1), calloc((size_t)n, kHeldPerElement)};
    for (long i = 0; writing && i < n; ++i) set_element(s, kind, base + i, b.elements + (size_t)i * size, b.held + i * kHeldPerElement);
    return b;
}

/* The kind's dataset of the file (code below h5oracle_kinds) or the one of
 * that kind the sequence made last (the code less h5oracle_kinds). */
static hid_t kind_dataset(const State* s, long code) {
    return code < h5oracle_kinds ? s->kinds[code] : s->madeKinds[code - h5oracle_kinds];
}

static void print_elements(FILE* out, const State* s, int kind, const unsigned char* elements, long n) {
    fputs("ok", out);
    for (long i = 0; i < n; ++i) print_element(out, s->file, kind, elements + (size_t)i * H5Tget_size(s->kindTypes[kind]));
    fputc('\n', out);
}

static int holds_variable_length(hid_t type) { return H5Tdetect_class(type, H5T_VLEN) > 0 || H5Tis_variable_str(type) > 0; }

static void kind_transfer(FILE* out, State* s, int kind, hid_t dataset, long memory_slot, long file_slot, int writing,
                          long base) {
    const hid_t type = s->kindTypes[kind];
    const hid_t memory = space_of(s, memory_slot), file = space_of(s, file_slot);
    hid_t made;
    const hid_t sizing = sizing_space(dataset, memory, file, &made);
    const long n = buffer_elements(sizing);
    if (n < 0 || unsafe_selection(memory) || unsafe_selection(file) || placed_outside_extent(dataset, memory, file) ||
        points_in_fewer_dimensions(dataset, memory, file) ||
        chunked_through_another_rank(dataset, file)) {
        if (made >= 0) H5Sclose(made);
        fputs("fail\n", out);
        return;
    }
    KindBuffer b = kind_buffer(s, kind, n, writing, base);
    const herr_t status = writing ? H5Dwrite(dataset, type, memory, file, H5P_DEFAULT, b.elements)
                                  : H5Dread(dataset, type, memory, file, H5P_DEFAULT, b.elements);
    if (status < 0) {
        fputs("fail\n", out);
    } else if (writing) {
        fputs("ok\n", out);
    } else {
        print_elements(out, s, kind, b.elements, n);
        if (holds_variable_length(type)) {
            /* The library's memory, given back as a caller must. */
            const hid_t space = H5Screate_simple(1, (const hsize_t[]){(hsize_t)n}, NULL);
            H5Dvlen_reclaim(type, space, H5P_DEFAULT, b.elements);
            H5Sclose(space);
        }
    }
    if (made >= 0) H5Sclose(made);
    free(b.held);
    free(b.elements);
}

/* H5Dfill of the kind's elements over the dataspace, from one element
 * counting from base or (not given) from zeros; "skip" where the module's
 * buffer cannot have the dataspace's shape. */
static void kind_fill(FILE* out, State* s, int kind, hid_t space, long base, int given) {
    const hid_t type = s->kindTypes[kind];
    const int rank = H5Sget_simple_extent_ndims(space);
    const long n = buffer_elements(space);
    if (rank < 0 || n < 0) {
        fputs("fail\n", out);
        return;
    }
    if (!h5oracle_fill_expressible(rank, H5Tget_size(type))) {
        fputs("skip\n", out);
        return;
    }
    if (unsafe_selection(space)) {
        fputs("fail\n", out);
        return;
    }
    KindBuffer value = kind_buffer(s, kind, 1, 1, base), b = kind_buffer(s, kind, n, 0, 0);
    if (H5Dfill(given ? value.elements : NULL, type, b.elements, type, space) < 0) {
        fputs("fail\n", out);
    } else {
        print_elements(out, s, kind, b.elements, n);
        if (holds_variable_length(type)) H5Dvlen_reclaim(type, space, H5P_DEFAULT, b.elements);
    }
    free(value.held);
    free(value.elements);
    free(b.held);
    free(b.elements);
}

/* Every answer the selection queries give of a dataspace, "x" for one
 * that fails. */
static void query(FILE* out, hid_t space) {
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 0) {
        fputs("fail\n", out);
        return;
    }
    hsize_t dims[H5S_MAX_RANK], maxdims[H5S_MAX_RANK];
    H5Sget_simple_extent_dims(space, dims, maxdims);
    fprintf(out, "ok t=%d et=%d nd=%d np=%lld d=", (int)H5Sget_select_type(space), (int)H5Sget_simple_extent_type(space), rank,
            (long long)H5Sget_simple_extent_npoints(space));
    for (int i = 0; i < rank; ++i) {
        fprintf(out, "%s%llu/%lld", i ? "," : "", (unsigned long long)dims[i],
                maxdims[i] == H5S_UNLIMITED ? -1ll : (long long)maxdims[i]);
    }
    fprintf(out, " n=%lld v=%d s=%d", (long long)H5Sget_select_npoints(space), (int)H5Sselect_valid(space),
            (int)H5Sis_simple(space));
    print_region(out, space);
    const hssize_t blocks = H5Sget_select_hyper_nblocks(space);
    fprintf(out, " hb=%lld:", (long long)blocks);
    if (blocks >= 0) {
        hsize_t* list = calloc((size_t)blocks * 2 * (size_t)(rank ? rank : 1) + 1, sizeof *list);
        if (H5Sget_select_hyper_blocklist(space, 0, (hsize_t)blocks, list) < 0) {
            fputs("x", out);
        } else {
            for (hssize_t i = 0; i < blocks * 2 * rank; ++i) fprintf(out, "%s%llu", i ? "," : "", (unsigned long long)list[i]);
        }
        free(list);
    }
    const hssize_t points = H5Sget_select_elem_npoints(space);
    fprintf(out, " ep=%lld:", (long long)points);
    if (points >= 0) {
        hsize_t* list = calloc((size_t)points * (size_t)(rank ? rank : 1) + 1, sizeof *list);
        if (H5Sget_select_elem_pointlist(space, 0, (hsize_t)points, list) < 0) {
            fputs("x", out);
        } else {
            for (hssize_t i = 0; i < points * rank; ++i) fprintf(out, "%s%llu", i ? "," : "", (unsigned long long)list[i]);
        }
        free(list);
    }
    fputc('\n', out);
}

/* The dataspace to make an object with, as a binding must have it:
 * libhdf5 stores one whose extent H5Sset_extent_none took away as a scalar
 * one, of one element where none was stored (reads, writes and opens of
 * the object then go past its bytes), so a new null dataspace stands in;
 * and a dataset keeps the offset of the dataspace it was made with while
 * open, moving transfers through its own dataspace by it, so a dataset is
 * made from a new dataspace of the extent alone. The caller closes what is
 * not the one given. */
static hid_t stored_space(hid_t space, int extent_only) {
    const H5S_class_t type = H5Sget_simple_extent_type(space);
    if (type == H5S_NULL) return H5Screate(H5S_NULL);
    if (!extent_only) return space;
    if (type == H5S_SCALAR) return H5Screate(H5S_SCALAR);
    hsize_t dims[H5S_MAX_RANK], maxdims[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, dims, maxdims);
    return rank < 0 ? space : H5Screate_simple(rank, dims, maxdims);
}
static void release_stored_space(hid_t stored, hid_t space) {
    if (stored != space) H5Sclose(stored);
}

/* The file types of the datasets and attributes a sequence makes: 0
 * doubles, 1 32-bit integers. */
static hid_t made_file_type(long code) { return code == 0 ? H5T_IEEE_F64LE : H5T_STD_I32LE; }

/* A dataset named so of the type and dataspace, with the creation list
 * set for the layout (h5oracle_contiguous...; a chunked one chunked by
 * blocks of two, which a dataspace of no dimensions refuses), which is
 * closed. */
static hid_t create_named_dataset(const State* s, const char* name, hid_t type, hid_t space, long layout, hid_t dcpl) {
    if (h5oracle_layout_chunked(layout)) {
        hsize_t dims[H5S_MAX_RANK];
        const int rank = H5Sget_simple_extent_dims(space, dims, NULL);
        for (int i = 0; i < rank; ++i) dims[i] = dims[i] < 2 ? dims[i] : 2;
        H5Pset_chunk(dcpl, rank < 0 ? 0 : rank, dims);
    }
    switch (layout) {
        case h5oracle_shuffled: H5Pset_shuffle(dcpl); H5Pset_deflate(dcpl, 1); break;
        case h5oracle_checksummed: H5Pset_fletcher32(dcpl); H5Pset_deflate(dcpl, 1); break;
        case h5oracle_nbit: H5Pset_nbit(dcpl); break;
        case h5oracle_scaleoffset:
            if (H5Tget_class(type) == H5T_FLOAT) {
                H5Pset_scaleoffset(dcpl, H5Z_SO_FLOAT_DSCALE, 2);
            } else {
                H5Pset_scaleoffset(dcpl, H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT);
            }
            break;
        case h5oracle_compact: H5Pset_layout(dcpl, H5D_COMPACT); break;
        case h5oracle_allocated_early:
            H5Pset_alloc_time(dcpl, H5D_ALLOC_TIME_EARLY);
            H5Pset_fill_time(dcpl, H5D_FILL_TIME_ALLOC);
            break;
        case h5oracle_allocated_as_written:
            H5Pset_alloc_time(dcpl, H5D_ALLOC_TIME_INCR);
            H5Pset_fill_time(dcpl, H5D_FILL_TIME_IFSET);
            break;
    }
    /* The n-bit filter ends the process as it encodes a chunk of
     * variable-length elements (at the write, at the close, or here when
     * allocated early): refused, as a binding must refuse it. (A list
     * whose chunks could not be set, a null dataspace's, makes a dataset
     * of no chunks, which the library takes.) */
    if (layout == h5oracle_nbit && H5Pget_layout(dcpl) == H5D_CHUNKED &&
        (H5Tget_class(type) == H5T_VLEN || H5Tis_variable_str(type) > 0)) {
        H5Pclose(dcpl);
        return -1;
    }
    const hid_t stored = stored_space(space, 1);
    const hid_t made = H5Dcreate2(s->file, name, type, stored, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    release_stored_space(stored, space);
    H5Pclose(dcpl);
    return made;
}

/* A dataset of the dataspace filled with `fill` where it was never
 * written. */
static void create_dataset(FILE* out, State* s, long type_code, hid_t space, long chunked, double fill) {
    char name[16];
    snprintf(name, sizeof name, "n%d", s->datasetsMade++);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_fill_value(dcpl, H5T_NATIVE_DOUBLE, &fill);
    const hid_t made = create_named_dataset(s, name, made_file_type(type_code), space, chunked, dcpl);
    if (made >= 0) {
        H5Dclose(s->datasets[kDatasets]);
        s->datasets[kDatasets] = made;
        memcpy(s->madeDataset, name, sizeof name);
    }
    status_line(out, made < 0 ? -1 : 0);
}

/* A dataset of the kind's type made from the dataspace (chunked as above
 * where asked), its fill value the library's zeros or, where asked,
 * undefined; kept as the made one of its kind. */
static void create_kind_dataset(FILE* out, State* s, int kind, hid_t space, long chunked, long undefined) {
    char name[16];
    snprintf(name, sizeof name, "k%d", s->kindsMade++);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (undefined) H5Pset_fill_value(dcpl, s->kindTypes[kind], NULL);
    const hid_t made = create_named_dataset(s, name, s->kindTypes[kind], space, chunked, dcpl);
    if (made >= 0) {
        H5Dclose(s->madeKinds[kind]);
        s->madeKinds[kind] = made;
        memcpy(s->madeKindNames[kind], name, sizeof name);
    }
    status_line(out, made < 0 ? -1 : 0);
}

/* The fill value of the made dataset's creation list, as the memory type. */
static void fill_value_query(FILE* out, State* s, long type_code) {
    const hid_t dcpl = H5Dget_create_plist(s->datasets[kDatasets]);
    double value[1] = {0};
    const herr_t status = dcpl < 0 ? -1 : H5Pget_fill_value(dcpl, memory_type(s, type_code), value);
    H5Pclose(dcpl);
    if (status < 0) {
        fputs("fail\n", out);
    } else {
        print_values(out, value, 1, holds_integers(type_code));
    }
}

/* An attribute of the type made on d1, named by the letter (n numbers,
 * b a built type) and the count of such calls, kept as the made one. */
static void create_attribute(FILE* out, State* s, char letter, hid_t type, hid_t space) {
    char name[16];
    snprintf(name, sizeof name, "%c%d", letter, s->attributesMade++);
    const hid_t stored = stored_space(space, 0);
    const hid_t made = H5Acreate2(s->datasets[0], name, type, stored, H5P_DEFAULT, H5P_DEFAULT);
    release_stored_space(stored, space);
    if (made >= 0) {
        H5Aclose(s->attributes[kAttributes]);
        s->attributes[kAttributes] = made;
        memcpy(s->madeAttribute, name, sizeof name);
    }
    status_line(out, made < 0 ? -1 : 0);
}

/* The datasets (and, for an object, the root group) references lead to. */
static const char* const kReferenced[] = {"d1", "d2", "d3", "/"};

static void create_reference(FILE* out, State* s, long slot, long region, long target, hid_t space) {
    void* reference = region ? (void*)&s->regions[slot] : (void*)&s->objects[slot];
    const herr_t status = region && described_wrongly(space)
                              ? -1
                              : H5Rcreate(reference, s->file, kReferenced[target], region ? H5R_DATASET_REGION : H5R_OBJECT, space);
    /* A reference that could not be made is null. */
    if (status < 0) memset(reference, 0, region ? sizeof(hdset_reg_ref_t) : sizeof(hobj_ref_t));
    status_line(out, status);
}

/* A datatype's class and size, "x" for no datatype. */
static void print_class_and_size(FILE* out, hid_t type) {
    if (type < 0) {
        fputs("x", out);
        return;
    }
    fprintf(out, "%d,%zu", (int)H5Tget_class(type), H5Tget_size(type));
    H5Tclose(type);
}

static void print_library_text(FILE* out, char* text) {
    fputs(text ? text : "x", out);
    H5free_memory(text);
}

/* What the datatype queries say of a kind's type, member `m` of it, and of
 * the type of attribute m mod 3: every answer, "x" or -1 for a failure. */
static void type_query(FILE* out, State* s, int kind, long m) {
    const hid_t type = s->kindTypes[kind];
    const int members = H5Tget_nmembers(type);
    const size_t size = H5Tget_size(type);
    fprintf(out, "ok c=%d z=%lld nm=%d mn=", (int)H5Tget_class(type), size ? (long long)size : -1ll, members);
    print_library_text(out, H5Tget_member_name(type, (unsigned)m));
    fputs(" mo=", out);
    if (m < members) {
        fprintf(out, "%zu", H5Tget_member_offset(type, (unsigned)m));
    } else {
        fputs("x", out);
    }
    fprintf(out, " mc=%d mv=", (int)H5Tget_member_class(type, (unsigned)m));
    long long value = 0;
    if (H5Tget_class(type) == H5T_ENUM && H5Tget_member_value(type, (unsigned)m, &value) >= 0) {
        fprintf(out, "%lld", value);
    } else {
        fputs("x", out);
    }
    unsigned char asked[16] = {0};
    const long long named = m;
    memcpy(asked, &named, sizeof named);
    char name[1024];
    fprintf(out, " en=%s ev=", H5Tenum_nameof(type, asked, name, sizeof name) < 0 ? "x" : name);
    value = 0;
    if (H5Tget_class(type) == H5T_ENUM && H5Tenum_valueof(type, "B", &value) >= 0) {
        fprintf(out, "%lld", value);
    } else {
        fputs("x", out);
    }
    fputs(" ad=", out);
    const int rank = H5Tget_array_ndims(type);
    hsize_t dims[H5S_MAX_RANK];
    if (rank < 0 || H5Tget_array_dims2(type, dims) < 0) {
        fputs("x", out);
    } else {
        for (int i = 0; i < rank; ++i) fprintf(out, "%s%llu", i ? "," : "", (unsigned long long)dims[i]);
    }
    fputs(" t=", out);
    print_library_text(out, H5Tget_tag(type));
    fprintf(out, " vs=%d dv=%d eq=%d sc=", (int)H5Tis_variable_str(type), (int)H5Tdetect_class(type, H5T_VLEN),
            (int)H5Tequal(type, type));
    print_class_and_size(out, H5Tget_super(type));
    fputs(" nc=", out);
    print_class_and_size(out, H5Tget_native_type(type, H5T_DIR_DEFAULT));
    fputs(" at=", out);
    print_class_and_size(out, H5Aget_type(s->attributes[m % (kAttributes + 1)]));
    fprintf(out, " an=%d mi=%d mt=", H5Tget_array_ndims(type), H5Tget_member_index(type, "n"));
    print_class_and_size(out, H5Tget_member_type(type, (unsigned)m));
    const size_t precision = H5Tget_precision(type);
    fprintf(out, " cs=%d sp=%d pr=%lld of=%d sg=%d cm=%d\n", (int)H5Tget_cset(type), (int)H5Tget_strpad(type),
            precision ? (long long)precision : -1ll, H5Tget_offset(type), (int)H5Tget_sign(type), (int)H5Tcommitted(type));
}

/* What the reference in the slot leads to, through H5Rdereference too. */
static void reference_query(FILE* out, State* s, long slot, long region) {
    const H5R_type_t type = region ? H5R_DATASET_REGION : H5R_OBJECT;
    const void* reference = region ? (const void*)&s->regions[slot] : (const void*)&s->objects[slot];
    fputs("ok", out);
    print_reference(out, s->file, type, reference);
    if (!all_zero(reference, region ? sizeof(hdset_reg_ref_t) : sizeof(hobj_ref_t))) {
        const hid_t object = H5Rdereference2(s->file, H5P_DEFAULT, type, reference);
        char name[256] = "x";
        if (object >= 0 && H5Iget_name(object, name, sizeof name) < 0) strcpy(name, "x");
        fprintf(out, " %s", object < 0 ? "x" : name);
        if (object >= 0) H5Oclose(object);
    }
    fputc('\n', out);
}

/* Whether a dataset's storage is allocated, and its size. */
static void storage_query(FILE* out, hid_t dataset) {
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    if (H5Dget_space_status(dataset, &status) < 0) {
        fputs("fail\n", out);
        return;
    }
    fprintf(out, "ok st=%d sz=%llu\n", (int)status, (unsigned long long)H5Dget_storage_size(dataset));
}

/* An attribute of the kind made on d1 from the dataspace (as H5Acreate
 * makes one), written counting from base, read back and closed. */
static void kind_attribute(FILE* out, State* s, int kind, hid_t space, long base) {
    char name[16];
    snprintf(name, sizeof name, "ka%d", s->kindAttributes++);
    const hid_t type = s->kindTypes[kind];
    const long n = buffer_elements(space);
    const int null = H5Sget_simple_extent_type(space) == H5S_NULL;
    const hid_t stored = n < 0 ? -1 : stored_space(space, 0);
    const hid_t attribute = stored < 0 ? -1 : H5Acreate2(s->datasets[0], name, type, stored, H5P_DEFAULT, H5P_DEFAULT);
    if (stored >= 0) release_stored_space(stored, space);
    if (attribute < 0) {
        fputs("fail\n", out);
        return;
    }
    KindBuffer written = kind_buffer(s, kind, n, 1, base), read = kind_buffer(s, kind, n, 0, 0);
    if (H5Awrite(attribute, type, written.elements) < 0) {
        fputs("fail write\n", out);
    } else if (H5Aread(attribute, type, read.elements) < 0) {
        fputs("fail read\n", out);
    } else {
        /* (The element a read of no elements is given is not compared.) */
        print_elements(out, s, kind, read.elements, null ? 0 : n);
        if (holds_variable_length(type) && !null) {
            const hid_t all = H5Screate_simple(1, (const hsize_t[]){(hsize_t)n}, NULL);
            H5Dvlen_reclaim(type, all, H5P_DEFAULT, read.elements);
            H5Sclose(all);
        }
    }
    H5Aclose(attribute);
    free(written.held);
    free(written.elements);
    free(read.held);
    free(read.elements);
}

/* A copy of the kind's type committed to the file, which then stands for
 * the kind's type in the calls that follow (until the file is opened
 * again). */
static void commit_kind_type(FILE* out, State* s, int kind) {
    char name[16];
    snprintf(name, sizeof name, "c%d", s->committed++);
    const hid_t copy = H5Tcopy(s->kindTypes[kind]);
    if (copy < 0 || H5Tcommit2(s->file, name, copy, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT) < 0) {
        if (copy >= 0) H5Tclose(copy);
        fputs("fail\n", out);
        return;
    }
    H5Tclose(s->kindTypes[kind]);
    s->kindTypes[kind] = copy;
    fputs("ok\n", out);
}

static herr_t variable_length_attribute(hid_t location, const char* name, const H5A_info_t* info, void* found) {
    (void)info;
    const hid_t attribute = H5Aopen(location, name, H5P_DEFAULT);
    const hid_t type = H5Aget_type(attribute);
    *(int*)found |= holds_variable_length(type);
    H5Tclose(type);
    H5Aclose(attribute);
    return *(int*)found;
}

/* A copy libhdf5 cannot make, as a binding must refuse it: within its
 * file, a chunked dataset of references (the type itself) with any chunk
 * stored (H5D__chunk_copy ends the process); and a dataset whose
 * attributes are stored densely, one of them holding variable-length
 * data. */
static int unsafe_to_copy(hid_t file, const char* name) {
    const hid_t dataset = H5Dopen2(file, name, H5P_DEFAULT);
    if (dataset < 0) return 0;
    const hid_t dcpl = H5Dget_create_plist(dataset), type = H5Dget_type(dataset);
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    H5O_info_t info;
    int denseVariableLength = 0;
    if (H5Oget_info2(dataset, &info, H5O_INFO_META_SIZE) >= 0 &&
        (info.meta_size.attr.index_size != 0 || info.meta_size.attr.heap_size != 0)) {
        H5Aiterate2(dataset, H5_INDEX_NAME, H5_ITER_NATIVE, NULL, variable_length_attribute, &denseVariableLength);
    }
    const int unsafe = denseVariableLength ||
                       (H5Pget_layout(dcpl) == H5D_CHUNKED && H5Tget_class(type) == H5T_REFERENCE &&
                        (H5Dget_space_status(dataset, &status) < 0 || status != H5D_SPACE_STATUS_NOT_ALLOCATED));
    H5Tclose(type);
    H5Pclose(dcpl);
    H5Dclose(dataset);
    return unsafe;
}

/* H5Ocopy of a dataset within the file under a name made as its kind's
 * (numbers: n, the rest: k), the copy then the made one of its kind. */
static void copy_dataset(FILE* out, State* s, int numbers, long code) {
    char name[16];
    const char* from;
    hid_t* made;
    char* madeName;
    if (numbers) {
        snprintf(name, sizeof name, "n%d", s->datasetsMade++);
        from = code < kDatasets ? kDatasetNames[code] : s->madeDataset;
        made = &s->datasets[kDatasets];
        madeName = s->madeDataset;
    } else {
        const int kind = (int)(code % h5oracle_kinds);
        snprintf(name, sizeof name, "k%d", s->kindsMade++);
        from = code < h5oracle_kinds ? kKindNames[kind] : s->madeKindNames[kind];
        made = &s->madeKinds[kind];
        madeName = s->madeKindNames[kind];
    }
    const hid_t copy = !from[0] || unsafe_to_copy(s->file, from) ||
                               H5Ocopy(s->file, from, s->file, name, H5P_DEFAULT, H5P_DEFAULT) < 0
                           ? -1
                           : H5Dopen2(s->file, name, H5P_DEFAULT);
    if (copy >= 0) {
        H5Dclose(*made);
        *made = copy;
        memcpy(madeName, name, sizeof name);
    }
    status_line(out, copy < 0 ? -1 : 0);
}

static void set_slot(FILE* out, hid_t* slot, hid_t made) {
    if (made < 0) {
        fputs("fail\n", out);
        return;
    }
    *slot = made;
    fputs("ok\n", out);
}

/* H5close shuts the datatype interface before the files it still has to
 * close: a file of the multi-file (or split) driver whose last open object
 * is a committed datatype then encodes its superblock through conversions
 * already gone (a crash). Such datatypes are closed first, as a binding
 * must close them. */
static void close_committed_datatypes(void) {
    hid_t ids[64];
    const ssize_t listed = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_DATATYPE, 64, ids);
    for (ssize_t i = 0; i < listed; ++i) {
        while (H5Iis_valid(ids[i]) > 0 && H5Idec_ref(ids[i]) > 0) {
        }
    }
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

/* ------------------------------------------------------------ built datatypes */

/* Whether the type, itself or through members, arrays and sequences,
 * holds a type that answers the test: a compound or an enumeration of no
 * members, a number wider than 64 bits. */
static int holds_type(hid_t type, int (*test)(hid_t, H5T_class_t)) {
    const H5T_class_t cls = H5Tget_class(type);
    int found = test(type, cls);
    if (cls == H5T_COMPOUND) {
        for (int i = 0; !found && i < H5Tget_nmembers(type); ++i) {
            const hid_t member = H5Tget_member_type(type, (unsigned)i);
            found = holds_type(member, test);
            H5Tclose(member);
        }
    } else if (cls == H5T_ARRAY || cls == H5T_VLEN) {
        const hid_t base = H5Tget_super(type);
        found = holds_type(base, test);
        H5Tclose(base);
    }
    return found;
}
/* H5Tpack sorts a compound's members by a count that wraps below zero
 * when there are none and reads far past them; a compound an enumeration
 * of no members was inserted in frees what the member never had as it is
 * closed (both a crash). Refused, as a binding must refuse them. */
static int empty_compound(hid_t type, H5T_class_t cls) { return cls == H5T_COMPOUND && H5Tget_nmembers(type) == 0; }
static int empty_enumeration(hid_t type, H5T_class_t cls) { return cls == H5T_ENUM && H5Tget_nmembers(type) == 0; }
/* A sequence or array whose bases, through sequences and arrays, reach a
 * compound: H5Tset_offset writes the offset into the compound's member
 * list, freed from that address as the type closes (a crash). Refused, as
 * a binding must refuse it. */
static int derives_from_compound(hid_t type) {
    hid_t at = H5Tcopy(type);
    int found = 0;
    for (H5T_class_t cls = H5Tget_class(at); at >= 0 && (cls == H5T_VLEN || cls == H5T_ARRAY); cls = H5Tget_class(at)) {
        const hid_t base = H5Tget_super(at);
        H5Tclose(at);
        at = base;
        found = H5Tget_class(at) == H5T_COMPOUND;
    }
    if (at >= 0) H5Tclose(at);
    return found;
}
/* The module gives numbers in arrays of at most 64-bit elements: a read
 * of wider ones it refuses by design. */
static int wide_number(hid_t type, H5T_class_t cls) {
    return (cls == H5T_INTEGER || cls == H5T_FLOAT || cls == H5T_ENUM) && H5Tget_size(type) > 8;
}

/* Whether a conversion from source to destination reaches enumerations
 * (through compound members of the same name, arrays and sequences) where
 * the source's has a member the destination's lacks: libhdf5 checks the
 * names in step and stops once the destination's run out, mapping the
 * source's members after that from memory it never set (a crash, or any
 * value). Refused, as a binding must refuse it. */
static int enumeration_names_unmatched(hid_t source, hid_t destination) {
    const H5T_class_t cls = H5Tget_class(source);
    if (cls != H5Tget_class(destination)) return 0;
    int found = 0;
    if (cls == H5T_ENUM) {
        for (int i = 0; !found && i < H5Tget_nmembers(source); ++i) {
            char* name = H5Tget_member_name(source, (unsigned)i);
            found = H5Tget_member_index(destination, name ? name : "") < 0;
            H5free_memory(name);
        }
    } else if (cls == H5T_ARRAY || cls == H5T_VLEN) {
        const hid_t from = H5Tget_super(source), to = H5Tget_super(destination);
        found = enumeration_names_unmatched(from, to);
        H5Tclose(from);
        H5Tclose(to);
    } else if (cls == H5T_COMPOUND) {
        for (int i = 0; !found && i < H5Tget_nmembers(source); ++i) {
            char* name = H5Tget_member_name(source, (unsigned)i);
            const int match = H5Tget_member_index(destination, name ? name : "");
            H5free_memory(name);
            if (match < 0) continue;
            const hid_t from = H5Tget_member_type(source, (unsigned)i), to = H5Tget_member_type(destination, (unsigned)match);
            found = enumeration_names_unmatched(from, to);
            H5Tclose(from);
            H5Tclose(to);
        }
    }
    return found;
}
/* The same for a transfer between the object's type and a memory type. */
static int transfer_names_unmatched(hid_t object_type, hid_t memory, int writing) {
    const int found = writing ? enumeration_names_unmatched(memory, object_type) : enumeration_names_unmatched(object_type, memory);
    H5Tclose(object_type);
    return found;
}

static hid_t predefined_type(long p) {
    switch (p) {
        case 0: return H5T_NATIVE_INT8;
        case 1: return H5T_NATIVE_UINT16;
        case 2: return H5T_NATIVE_INT32;
        case 3: return H5T_NATIVE_INT64;
        case 4: return H5T_NATIVE_FLOAT;
        case 5: return H5T_NATIVE_DOUBLE;
        case 6: return H5T_STD_I32BE;
        case 7: return H5T_IEEE_F64BE;
        case 8: return H5T_STD_U16BE;
        case 9: return H5T_C_S1;
        case 10: return H5T_STD_B8LE;
        case 11: return H5T_STD_REF_OBJ;
        default: return -1;
    }
}

static hid_t built_type(const State* s, long b) { return in_range(b, h5oracle_built_slots) ? s->built[b] : -1; }

/* Text as the comparison prints it: printable ASCII as it is, every other
 * byte as \xHH. */
static void print_chars(FILE* out, const char* text, size_t length) {
    fputs(" '", out);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = (unsigned char)text[i];
        if (c >= 32 && c < 127 && c != '\\' && c != '\'') {
            fputc(c, out);
        } else {
            fprintf(out, "\\x%02x", c);
        }
    }
    fputc('\'', out);
}

/* One element of the type in the library's memory layout, in the form
 * both sides print: numbers, enumerations, bitfields and opaque data as
 * their bytes; a fixed-length string's text (to its first NUL where it is
 * null-terminated), a variable-length one's; a compound's members in
 * their order, an array's elements, a sequence's; a reference only as
 * null or not (its bytes hold file addresses). */
static void print_canonical(FILE* out, hid_t type, const unsigned char* e) {
    const size_t size = H5Tget_size(type);
    switch (H5Tget_class(type)) {
        case H5T_STRING: {
            if (H5Tis_variable_str(type) > 0) {
                const char* text;
                memcpy(&text, e, sizeof text);
                print_chars(out, text ? text : "", text ? strlen(text) : 0);
            } else {
                print_chars(out, (const char*)e, H5Tget_strpad(type) == H5T_STR_NULLTERM ? strnlen((const char*)e, size) : size);
            }
            return;
        }
        case H5T_COMPOUND: {
            fputs(" (", out);
            for (int i = 0; i < H5Tget_nmembers(type); ++i) {
                const hid_t member = H5Tget_member_type(type, (unsigned)i);
                print_canonical(out, member, e + H5Tget_member_offset(type, (unsigned)i));
                H5Tclose(member);
            }
            fputs(" )", out);
            return;
        }
        case H5T_ARRAY:
        case H5T_VLEN: {
            const hid_t base = H5Tget_super(type);
            const size_t baseSize = H5Tget_size(base);
            const int array = H5Tget_class(type) == H5T_ARRAY;
            hvl_t record = {baseSize ? size / baseSize : 0, (void*)e};
            if (!array) memcpy(&record, e, sizeof record);
            fputs(array ? " [" : " {", out);
            for (size_t j = 0; j < record.len; ++j) print_canonical(out, base, (const unsigned char*)record.p + j * baseSize);
            fputs(array ? " ]" : " }", out);
            H5Tclose(base);
            return;
        }
        case H5T_REFERENCE: fputs(all_zero(e, size) ? " r0" : " r1", out); return;
        default:
            fputc(' ', out);
            for (size_t j = 0; j < size; ++j) fprintf(out, "%02x", e[j]);
    }
}

static void print_canonical_elements(FILE* out, hid_t type, const unsigned char* elements, long n) {
    fputs("ok", out);
    for (long i = 0; i < n; ++i) print_canonical(out, type, elements + (size_t)i * H5Tget_size(type));
    fputc('\n', out);
}

/* The library's memory in n elements of a read, given back as a caller
 * must. */
static void reclaim(hid_t type, long n, void* elements) {
    if (!holds_variable_length(type)) return;
    const hid_t space = H5Screate_simple(1, (const hsize_t[]){(hsize_t)(n ? n : 1)}, NULL);
    H5Dvlen_reclaim(type, space, H5P_DEFAULT, elements);
    H5Sclose(space);
}

/* Memory a write's elements point to (sequences' records, strings' texts),
 * released once the write is done. */
typedef struct {
    void** items;
    size_t count, room;
} Held;
static void* held_memory(Held* held, size_t bytes) {
    if (held->count == held->room) {
        held->room = held->room ? 2 * held->room : 16;
        held->items = realloc(held->items, held->room * sizeof *held->items);
    }
    return held->items[held->count++] = calloc(1, bytes ? bytes : 1);
}
static void release_held(Held* held) {
    for (size_t i = 0; i < held->count; ++i) free(held->items[i]);
    free(held->items);
}

/* Whether a write can be given elements of the type (h5oracle_writable_class
 * for it and every member and base). */
static int writable_type(hid_t type) {
    const H5T_class_t cls = H5Tget_class(type);
    int writable = cls == H5T_COMPOUND || cls == H5T_ARRAY || cls == H5T_VLEN || h5oracle_writable_class(cls, H5Tget_size(type));
    if (cls == H5T_COMPOUND) {
        writable = H5Tget_nmembers(type) > 0;
        for (int i = 0; writable && i < H5Tget_nmembers(type); ++i) {
            const hid_t member = H5Tget_member_type(type, (unsigned)i);
            writable = writable_type(member);
            H5Tclose(member);
        }
    } else if (cls == H5T_ARRAY || cls == H5T_VLEN) {
        const hid_t base = H5Tget_super(type);
        writable = writable_type(base);
        H5Tclose(base);
    }
    return writable;
}

/* The bytes of a string's text for the key in its character set, as many
 * characters as its size holds (h5oracle_text_points); their count. */
static size_t text_bytes(long key, int latin1, size_t size, char* out) {
    unsigned points[8];
    const int n = h5oracle_text_fit(points, h5oracle_text_points(key, latin1, points), size, latin1);
    size_t used = 0;
    for (int k = 0; k < n; ++k) {
        const unsigned p = points[k];
        if (latin1 || p < 0x80) {
            out[used++] = (char)p;
        } else if (p < 0x800) {
            out[used++] = (char)(0xC0 | p >> 6);
            out[used++] = (char)(0x80 | (p & 0x3F));
        } else {
            out[used++] = (char)(0xE0 | p >> 12);
            out[used++] = (char)(0x80 | (p >> 6 & 0x3F));
            out[used++] = (char)(0x80 | (p & 0x3F));
        }
    }
    return used;
}

/* Element w of a write through the type at e, its draws counted from
 * *draw (h5oracle_key and the header's rules). */
static void write_element(hid_t type, unsigned char* e, long w, long* draw, Held* held) {
    const size_t size = H5Tget_size(type);
    switch (H5Tget_class(type)) {
        case H5T_STRING: {
            const long key = h5oracle_key(w, (*draw)++);
            if (H5Tis_variable_str(type) > 0) {
                char* text = held_memory(held, 32);
                text_bytes(key, 0, 31, text);
                memcpy(e, &text, sizeof text);
                return;
            }
            const size_t used = text_bytes(key, H5Tget_cset(type) == H5T_CSET_ASCII, size, (char*)e);
            memset(e + used, H5Tget_strpad(type) == H5T_STR_SPACEPAD ? ' ' : 0, size - used);
            return;
        }
        case H5T_COMPOUND:
            for (int i = 0; i < H5Tget_nmembers(type); ++i) {
                const hid_t member = H5Tget_member_type(type, (unsigned)i);
                write_element(member, e + H5Tget_member_offset(type, (unsigned)i), w, draw, held);
                H5Tclose(member);
            }
            return;
        case H5T_ARRAY:
        case H5T_VLEN: {
            const hid_t base = H5Tget_super(type);
            const size_t baseSize = H5Tget_size(base);
            hvl_t record = {baseSize ? size / baseSize : 0, e};
            if (H5Tget_class(type) == H5T_VLEN) {
                record.len = (size_t)h5oracle_modulo(h5oracle_key(w, (*draw)++), 3);
                record.p = held_memory(held, record.len * baseSize);
                memcpy(e, &record, sizeof record);
            }
            for (size_t j = 0; j < record.len; ++j) write_element(base, (unsigned char*)record.p + j * baseSize, w, draw, held);
            H5Tclose(base);
            return;
        }
        case H5T_ENUM: h5oracle_enum_bytes(h5oracle_enum_value(h5oracle_key(w, (*draw)++)), size, e); return;
        default: {
            const long key = h5oracle_key(w, (*draw)++);
            for (size_t j = 0; j < size; ++j) e[j] = h5oracle_byte(key, (long)j);
        }
    }
}
static void write_elements(hid_t type, unsigned char* elements, long n, long base, Held* held) {
    const size_t size = H5Tget_size(type);
    for (long i = 0; i < n; ++i) {
        long draw = 0;
        write_element(type, elements + (size_t)i * size, base + i, &draw, held);
    }
}

/* The dataset a built-type transfer names: the four of numbers, the built
 * one, then the kinds' (as tread numbers them). */
static hid_t built_transfer_dataset(const State* s, long code) {
    if (code <= kDatasets) return s->datasets[code];
    if (code == kDatasets + 1) return s->builtDataset;
    return kind_dataset(s, code - kDatasets - 2);
}

/* A read through a built memory type, or (writing) a write of elements
 * counting from base where the type can be given so (writable_type);
 * "skip" where not. */
static void built_transfer(FILE* out, State* s, long code, long b, long memory_slot, long file_slot, int writing, long base) {
    const hid_t dataset = built_transfer_dataset(s, code), type = built_type(s, b);
    const hid_t memory = space_of(s, memory_slot), file = space_of(s, file_slot);
    const size_t size = H5Tget_size(type);
    if (writing && (size == 0 || !writable_type(type))) {
        fputs("skip\n", out);
        return;
    }
    hid_t made;
    const hid_t sizing = sizing_space(dataset, memory, file, &made);
    const long n = buffer_elements(sizing);
    if (made >= 0) H5Sclose(made);
    if (n < 0 || size == 0 || holds_type(type, wide_number) || unsafe_selection(memory) || unsafe_selection(file) ||
        placed_outside_extent(dataset, memory, file) || points_in_fewer_dimensions(dataset, memory, file) ||
        chunked_through_another_rank(dataset, file) ||
        transfer_names_unmatched(H5Dget_type(dataset), type, writing)) {
        fputs("fail\n", out);
        return;
    }
    unsigned char* elements = calloc((size_t)n, size);
    Held held = {0};
    if (writing) write_elements(type, elements, n, base, &held);
    const herr_t status = writing ? H5Dwrite(dataset, type, memory, file, H5P_DEFAULT, elements)
                                  : H5Dread(dataset, type, memory, file, H5P_DEFAULT, elements);
    if (status < 0) {
        fputs("fail\n", out);
    } else if (writing) {
        fputs("ok\n", out);
    } else {
        print_canonical_elements(out, type, elements, n);
        reclaim(type, n, elements);
    }
    release_held(&held);
    free(elements);
}

/* An attribute written whole through a built memory type, its elements
 * counting from base, where the type can be given so; "skip" where not. */
static void built_attribute_write(FILE* out, State* s, long a, long b, long base) {
    const hid_t attribute = s->attributes[a], type = built_type(s, b);
    const size_t size = H5Tget_size(type);
    if (size == 0 || !writable_type(type)) {
        fputs("skip\n", out);
        return;
    }
    const hid_t space = H5Aget_space(attribute);
    const long n = space < 0 ? -1 : buffer_elements(space);
    H5Sclose(space);
    if (n < 0 || transfer_names_unmatched(H5Aget_type(attribute), type, 1)) {
        fputs("fail\n", out);
        return;
    }
    unsigned char* elements = calloc((size_t)n, size);
    Held held = {0};
    write_elements(type, elements, n, base, &held);
    status_line(out, H5Awrite(attribute, type, elements));
    release_held(&held);
    free(elements);
}

/* An attribute read whole through a built memory type. */
static void built_attribute_read(FILE* out, State* s, long a, long b) {
    const hid_t attribute = s->attributes[a], type = built_type(s, b);
    const hid_t space = H5Aget_space(attribute);
    const long n = space < 0 ? -1 : buffer_elements(space);
    const int null = space >= 0 && H5Sget_simple_extent_npoints(space) == 0;
    H5Sclose(space);
    const size_t size = H5Tget_size(type);
    if (n < 0 || size == 0 || holds_type(type, wide_number) || transfer_names_unmatched(H5Aget_type(attribute), type, 0)) {
        fputs("fail\n", out);
        return;
    }
    unsigned char* elements = calloc((size_t)n, size);
    if (H5Aread(attribute, type, elements) < 0) {
        fputs("fail\n", out);
    } else {
        print_canonical_elements(out, type, elements, null ? 0 : n);
        reclaim(type, n, elements);
    }
    free(elements);
}

/* The folder of a file's name ("." for none), for the files a dataset's
 * external storage lies in. */
static void folder_of(const char* file, char* out, size_t room) {
    const char* slash = strrchr(file, '/');
    if (!slash) {
        snprintf(out, room, ".");
    } else {
        snprintf(out, room, "%.*s", (int)(slash - file), file);
    }
}

/* A dataset of the built type made from the dataspace with the storage
 * asked for (h5oracle_built_contiguous...), kept as the built one. */
static void create_built_dataset(FILE* out, State* s, const char* file, long b, hid_t space, long storage) {
    char name[16], folder[4096], external[4200];
    snprintf(name, sizeof name, "b%d", s->builtMade++);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (storage == h5oracle_built_external) {
        folder_of(file, folder, sizeof folder);
        snprintf(external, sizeof external, "%s/e%s.bin", folder, name);
        H5Pset_external(dcpl, external, 0, H5F_UNLIMITED);
    }
    const hid_t made =
        create_named_dataset(s, name, built_type(s, b), space, storage == h5oracle_built_chunked ? h5oracle_chunked : h5oracle_contiguous, dcpl);
    if (made >= 0) {
        H5Dclose(s->builtDataset);
        s->builtDataset = made;
        memcpy(s->builtDatasetName, name, sizeof name);
    }
    status_line(out, made < 0 ? -1 : 0);
}

/* A datatype made into a built slot, the one it replaces closed (a
 * committed one left open would hold the file open past its close). */
static void set_built(FILE* out, State* s, long b, hid_t made) {
    if (made >= 0) {
        H5Tclose(s->built[b]);
        s->built[b] = made;
    }
    status_line(out, made < 0 ? -1 : 0);
}

static herr_t set_property(hid_t type, long what, long value) {
    switch (what) {
        case h5oracle_set_size: return H5Tset_size(type, value < 0 ? H5T_VARIABLE : (size_t)value);
        case h5oracle_set_order: return H5Tset_order(type, value ? H5T_ORDER_BE : H5T_ORDER_LE);
        case h5oracle_set_precision: return H5Tset_precision(type, (size_t)value);
        case h5oracle_set_offset: return derives_from_compound(type) ? -1 : H5Tset_offset(type, (size_t)value);
        case h5oracle_set_sign: return H5Tset_sign(type, value ? H5T_SGN_2 : H5T_SGN_NONE);
        case h5oracle_set_strpad: return H5Tset_strpad(type, (H5T_str_t)value);
        case h5oracle_set_cset: return H5Tset_cset(type, value ? H5T_CSET_UTF8 : H5T_CSET_ASCII);
        case h5oracle_set_pad:
            return H5Tset_pad(type, value & 1 ? H5T_PAD_ONE : H5T_PAD_ZERO, value & 2 ? H5T_PAD_ONE : H5T_PAD_ZERO);
        case h5oracle_set_tag: {
            char tag[32];
            snprintf(tag, sizeof tag, "tag%ld", value);
            return H5Tset_tag(type, tag);
        }
        case h5oracle_set_ebias: return H5Tset_ebias(type, (size_t)value);
        case h5oracle_set_fields: {
            const size_t fields[][5] = H5ORACLE_FLOAT_FIELDS;
            const size_t* f = fields[value];
            return H5Tset_fields(type, f[0], f[1], f[2], f[3], f[4]);
        }
        case h5oracle_set_inpad: return H5Tset_inpad(type, value ? H5T_PAD_ONE : H5T_PAD_ZERO);
        case h5oracle_set_norm: return H5Tset_norm(type, (H5T_norm_t)value);
        default: return -1;
    }
}

/* H5Tenum_insert of the value in the enumeration's width and this
 * machine's byte order. */
static herr_t enum_insert(hid_t type, long value) {
    char name[32];
    h5oracle_enum_name(value, name, sizeof name);
    unsigned char bytes[16] = {0};
    const size_t size = H5Tget_size(type);
    if (size == 1) {
        const signed char v = (signed char)value;
        memcpy(bytes, &v, sizeof v);
    } else if (size == 2) {
        const short v = (short)value;
        memcpy(bytes, &v, sizeof v);
    } else if (size <= 4) {
        const int v = (int)value;
        memcpy(bytes, &v, sizeof v);
    } else {
        const long long v = value;
        memcpy(bytes, &v, sizeof v);
    }
    return size == 0 ? -1 : H5Tenum_insert(type, name, bytes);
}


/* What the queries say of a built type: every answer, -1 or x for a
 * failure (the byte order as the module numbers it). */
static void built_query(FILE* out, State* s, long b) {
    const hid_t type = built_type(s, b);
    const H5T_order_t order = H5Tget_order(type);
    H5T_pad_t least = H5T_PAD_ERROR, most = H5T_PAD_ERROR;
    const herr_t padded = H5Tget_pad(type, &least, &most);
    const size_t size = H5Tget_size(type), precision = H5Tget_precision(type);
    fprintf(out, "ok c=%d z=%lld o=%d pr=%lld of=%d sg=%d pd=", (int)H5Tget_class(type), size ? (long long)size : -1ll,
            order == H5T_ORDER_NONE ? 3 : (int)order, precision ? (long long)precision : -1ll, H5Tget_offset(type),
            (int)H5Tget_sign(type));
    if (padded < 0) {
        fputs("x", out);
    } else {
        fprintf(out, "%d,%d", (int)least, (int)most);
    }
    const int members = H5Tget_nmembers(type);
    fprintf(out, " sp=%d cs=%d vs=%d cm=%d nm=%d t=", (int)H5Tget_strpad(type), (int)H5Tget_cset(type),
            (int)H5Tis_variable_str(type), (int)H5Tcommitted(type), members);
    print_library_text(out, H5Tget_tag(type));
    for (int m = 0; m < members && m < 4; ++m) {
        fputs(" m=", out);
        print_library_text(out, H5Tget_member_name(type, (unsigned)m));
        fprintf(out, "@%zu:%d", H5Tget_class(type) == H5T_COMPOUND ? H5Tget_member_offset(type, (unsigned)m) : (size_t)0,
                (int)H5Tget_member_class(type, (unsigned)m));
        unsigned char value[16] = {0};
        if (H5Tget_class(type) == H5T_ENUM && size <= sizeof value && H5Tget_member_value(type, (unsigned)m, value) >= 0) {
            fputc('=', out);
            for (size_t j = 0; j < size; ++j) fprintf(out, "%02x", value[j]);
        }
    }
    const int rank = H5Tget_array_ndims(type);
    hsize_t dims[H5S_MAX_RANK];
    fprintf(out, " an=%d ad=", rank);
    if (rank < 0 || H5Tget_array_dims2(type, dims) < 0) {
        fputs("x", out);
    } else {
        for (int i = 0; i < rank; ++i) fprintf(out, "%s%llu", i ? "," : "", (unsigned long long)dims[i]);
    }
    fputs(" sc=", out);
    print_class_and_size(out, H5Tget_super(type));
    fputs(" nc=", out);
    print_class_and_size(out, H5Tget_native_type(type, H5T_DIR_DEFAULT));
    fputs(" eq=", out);
    for (int other = 0; other < h5oracle_built_slots; ++other) fprintf(out, "%d", (int)H5Tequal(type, s->built[other]));
    /* (0 is a bias as well as the failure answer: the error stack tells
     * them apart.) */
    H5Eclear2(H5E_DEFAULT);
    const size_t bias = H5Tget_ebias(type);
    const int biasFailed = bias == 0 && H5Eget_num(H5E_DEFAULT) > 0;
    size_t f[5];
    fprintf(out, " eb=%lld fd=", biasFailed ? -1ll : (long long)bias);
    if (H5Tget_fields(type, &f[0], &f[1], &f[2], &f[3], &f[4]) < 0) {
        fputs("x", out);
    } else {
        fprintf(out, "%zu,%zu,%zu,%zu,%zu", f[0], f[1], f[2], f[3], f[4]);
    }
    const hid_t tcpl = H5Tget_create_plist(type);
    fprintf(out, " ip=%d nr=%d cp=%s", (int)H5Tget_inpad(type), (int)H5Tget_norm(type), tcpl < 0 ? "x" : "ok");
    if (tcpl >= 0) H5Pclose(tcpl);
    fputc('\n', out);
}

/* The built-type lines; 0 when it was one. */
static int run_built_line(FILE* out, State* s, const char* file, const char* word, const long* v, int n) {
    const int slotted = n >= 1 && in_range(v[0], h5oracle_built_slots);
    const int from = n >= 2 && in_range(v[n - 1], h5oracle_built_slots);
    if (!strcmp(word, "bpre") && slotted && n == 2 && in_range(v[1], h5oracle_predefined)) {
        set_built(out, s, v[0], H5Tcopy(predefined_type(v[1])));
    } else if (!strcmp(word, "bcreate") && slotted && n == 3 && in_range(v[1], 4)) {
        const H5T_class_t classes[] = {H5T_COMPOUND, H5T_OPAQUE, H5T_ENUM, H5T_STRING};
        set_built(out, s, v[0], H5Tcreate(classes[v[1]], (size_t)v[2]));
    } else if (!strcmp(word, "benumc") && slotted && n == 2 && from) {
        set_built(out, s, v[0], H5Tenum_create(s->built[v[1]]));
    } else if (!strcmp(word, "barray") && slotted && n == 3 && in_range(v[1], h5oracle_built_slots)) {
        set_built(out, s, v[0], H5Tarray_create2(s->built[v[1]], 1, (const hsize_t[]){(hsize_t)v[2]}));
    } else if (!strcmp(word, "bvlen") && slotted && n == 2 && from) {
        set_built(out, s, v[0], H5Tvlen_create(s->built[v[1]]));
    } else if (!strcmp(word, "bcopy") && slotted && n == 2 && from) {
        set_built(out, s, v[0], H5Tcopy(s->built[v[1]]));
    } else if (!strcmp(word, "binsert") && slotted && n == 4 && in_range(v[1], 4) && from) {
        const char* const names[] = H5ORACLE_MEMBER_NAMES;
        status_line(out, holds_type(s->built[v[3]], empty_enumeration) ? -1
                                                                       : H5Tinsert(s->built[v[0]], names[v[1]], (size_t)v[2], s->built[v[3]]));
    } else if (!strcmp(word, "benum") && slotted && n == 2) {
        status_line(out, enum_insert(s->built[v[0]], v[1]));
    } else if (!strcmp(word, "bset") && slotted && n == 3 && in_range(v[1], h5oracle_set_properties)) {
        status_line(out, set_property(s->built[v[0]], v[1], v[2]));
    } else if (!strcmp(word, "bpack") && slotted && n == 1) {
        status_line(out, holds_type(s->built[v[0]], empty_compound) ? -1 : H5Tpack(s->built[v[0]]));
    } else if (!strcmp(word, "block") && slotted && n == 1) {
        status_line(out, H5Tlock(s->built[v[0]]));
    } else if (!strcmp(word, "bclose") && slotted && n == 1) {
        status_line(out, H5Tclose(s->built[v[0]]));
    } else if (!strcmp(word, "bcommit") && slotted && n == 1) {
        char name[16];
        snprintf(name, sizeof name, "bt%d", s->builtCommitted++);
        status_line(out, H5Tcommit2(s->file, name, s->built[v[0]], H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    } else if (!strcmp(word, "bopen") && slotted && n == 2) {
        char name[32];
        snprintf(name, sizeof name, "bt%ld", v[1]);
        set_built(out, s, v[0], H5Topen2(s->file, name, H5P_DEFAULT));
    } else if (!strcmp(word, "bquery") && slotted && n == 1) {
        built_query(out, s, v[0]);
    } else if (!strcmp(word, "bdcreate") && slotted && n == 3 && in_range(v[1], kSpaces) && in_range(v[2], h5oracle_built_layouts)) {
        create_built_dataset(out, s, file, v[0], s->spaces[v[1]], v[2]);
    } else if (!strcmp(word, "bacreate") && slotted && n == 2 && in_range(v[1], kSpaces)) {
        create_attribute(out, s, 'b', built_type(s, v[0]), s->spaces[v[1]]);
    } else if (!strcmp(word, "bread") && n == 4 && in_range(v[0], kDatasets + 2 + 2 * h5oracle_kinds) &&
               in_range(v[1], h5oracle_built_slots)) {
        built_transfer(out, s, v[0], v[1], v[2], v[3], 0, 0);
    } else if (!strcmp(word, "bwrite") && n == 5 && in_range(v[0], kDatasets + 2 + 2 * h5oracle_kinds) &&
               in_range(v[1], h5oracle_built_slots)) {
        built_transfer(out, s, v[0], v[1], v[2], v[3], 1, v[4]);
    } else if (!strcmp(word, "baread") && n == 2 && in_range(v[0], kAttributes + 1) && in_range(v[1], h5oracle_built_slots)) {
        built_attribute_read(out, s, v[0], v[1]);
    } else if (!strcmp(word, "bawrite") && n == 3 && in_range(v[0], kAttributes + 1) && in_range(v[1], h5oracle_built_slots)) {
        built_attribute_write(out, s, v[0], v[1], v[2]);
    } else {
        return -1;
    }
    return 0;
}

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
    } else if (!strcmp(word, "dread") && n == 4 && in_range(v[0], kDatasets + 1) && in_range(v[1], 4)) {
        transfer(out, s, s->datasets[v[0]], v[1], v[2], v[3], 0, 0);
    } else if (!strcmp(word, "dwrite") && n == 5 && in_range(v[0], kDatasets + 1) && in_range(v[1], 4)) {
        transfer(out, s, s->datasets[v[0]], v[1], v[2], v[3], 1, v[4]);
    } else if (!strcmp(word, "aread") && n == 2 && in_range(v[0], kAttributes + 1) && in_range(v[1], 4)) {
        attribute_transfer(out, s, s->attributes[v[0]], v[1], 0, 0);
    } else if (!strcmp(word, "awrite") && n == 3 && in_range(v[0], kAttributes + 1) && in_range(v[1], 4)) {
        attribute_transfer(out, s, s->attributes[v[0]], v[1], 1, v[2]);
    } else if (!strcmp(word, "sscalar") && slotted && n == 1) {
        set_slot(out, slot, H5Screate(H5S_SCALAR));
    } else if (!strcmp(word, "snull") && slotted && n == 1) {
        set_slot(out, slot, H5Screate(H5S_NULL));
    } else if (!strcmp(word, "sget") && slotted && n == 2 && in_range(v[1], kDatasets + 1 + kAttributes)) {
        set_slot(out, slot, v[1] <= kDatasets ? H5Dget_space(s->datasets[v[1]]) : H5Aget_space(s->attributes[v[1] - kDatasets - 1]));
    } else if (!strcmp(word, "squery") && slotted && n == 1) {
        query(out, *slot);
    } else if (!strcmp(word, "tread") && n == 3 && in_range(v[0], 2 * h5oracle_kinds)) {
        kind_transfer(out, s, (int)(v[0] % h5oracle_kinds), kind_dataset(s, v[0]), v[1], v[2], 0, 0);
    } else if (!strcmp(word, "twrite") && n == 4 && in_range(v[0], 2 * h5oracle_kinds)) {
        kind_transfer(out, s, (int)(v[0] % h5oracle_kinds), kind_dataset(s, v[0]), v[1], v[2], 1, v[3]);
    } else if (!strcmp(word, "kfill") && n == 4 && in_range(v[0], h5oracle_kinds) && in_range(v[1], kSpaces)) {
        kind_fill(out, s, (int)v[0], s->spaces[v[1]], v[2], v[3] != 0);
    } else if (!strcmp(word, "kvlen") && n == 2 && in_range(v[0], 2 * h5oracle_kinds) && in_range(v[1], kSpaces)) {
        hsize_t size = 0;
        const hid_t space = s->spaces[v[1]];
        const hid_t dataset = kind_dataset(s, v[0]);
        const herr_t status = unsafe_for_vlen_size(dataset, space)
                                  ? -1
                                  : H5Dvlen_get_buf_size(dataset, s->kindTypes[v[0] % h5oracle_kinds], space, &size);
        if (status < 0) {
            fputs("fail\n", out);
        } else {
            fprintf(out, "ok %llu\n", (unsigned long long)size);
        }
    } else if (!strcmp(word, "kcreate") && n == 4 && in_range(v[0], h5oracle_kinds) && in_range(v[1], kSpaces)) {
        create_kind_dataset(out, s, (int)v[0], s->spaces[v[1]], v[2], v[3]);
    } else if (!strcmp(word, "tquery") && n == 2 && in_range(v[0], h5oracle_kinds) && in_range(v[1], 4)) {
        type_query(out, s, (int)v[0], v[1]);
    } else if (!strcmp(word, "dfillget") && n == 1 && in_range(v[0], 4)) {
        fill_value_query(out, s, v[0]);
    } else if (!strcmp(word, "dcreate") && n == 4 && in_range(v[0], 2) && in_range(v[1], kSpaces)) {
        create_dataset(out, s, v[0], s->spaces[v[1]], v[2], (double)v[3]);
    } else if (!strcmp(word, "acreate") && n == 2 && in_range(v[0], 2) && in_range(v[1], kSpaces)) {
        create_attribute(out, s, 'n', made_file_type(v[0]), s->spaces[v[1]]);
    } else if (!strcmp(word, "rcreate") && n == 4 && in_range(v[0], kReferences) && in_range(v[1], 2) &&
               in_range(v[2], v[1] ? 2 : 4) && v[3] < kSpaces) {
        create_reference(out, s, v[0], v[1], v[2], v[3] < 0 ? -1 : s->spaces[v[3]]);
    } else if (!strcmp(word, "rquery") && n == 2 && in_range(v[0], kReferences) && in_range(v[1], 2)) {
        reference_query(out, s, v[0], v[1]);
    } else if (!strcmp(word, "dsetext") && n >= 2 && in_range(v[0], kDatasets + 1) && ranked && n == 2 + rank) {
        to_hsize(v + 2, (int)rank, a);
        status_line(out, H5Dset_extent(s->datasets[v[0]], a));
    } else if (!strcmp(word, "dextend") && n >= 2 && in_range(v[0], kDatasets + 1) && ranked && n == 2 + rank) {
        to_hsize(v + 2, (int)rank, a);
        status_line(out, H5Dextend(s->datasets[v[0]], a));
    } else if (!strcmp(word, "dvlen") && slotted && n == 1) {
        hsize_t size = 0;
        const hid_t type = H5Tvlen_create(H5T_NATIVE_DOUBLE);
        const herr_t status = unsafe_for_vlen_size(s->vlen, *slot) ? -1 : H5Dvlen_get_buf_size(s->vlen, type, *slot, &size);
        H5Tclose(type);
        if (status < 0) {
            fputs("fail\n", out);
        } else {
            fprintf(out, "ok %llu\n", (unsigned long long)size);
        }
    } else if (!strcmp(word, "dfill") && n == 3 && in_range(v[0], 4) && in_range(v[1], kSpaces)) {
        fill(out, s, v[0], v[1], (double)v[2]);
    } else if (!strcmp(word, "dstore") && n == 1 && in_range(v[0], kDatasets + 1 + 2 * h5oracle_kinds)) {
        storage_query(out, v[0] <= kDatasets ? s->datasets[v[0]] : kind_dataset(s, v[0] - kDatasets - 1));
    } else if (!strcmp(word, "kattr") && n == 3 && in_range(v[0], h5oracle_kinds) && in_range(v[1], kSpaces)) {
        kind_attribute(out, s, (int)v[0], s->spaces[v[1]], v[2]);
    } else if (!strcmp(word, "tcommit") && n == 1 && in_range(v[0], h5oracle_kinds)) {
        commit_kind_type(out, s, (int)v[0]);
    } else if (!strcmp(word, "dcopy") && n == 1 && in_range(v[0], kDatasets + 1)) {
        copy_dataset(out, s, 1, v[0]);
    } else if (!strcmp(word, "kcopy") && n == 1 && in_range(v[0], 2 * h5oracle_kinds)) {
        copy_dataset(out, s, 0, v[0]);
    } else if (word[0] == 'b' && run_built_line(out, s, file, word, v, n) == 0) {
    } else if (!strcmp(word, "freopen") && n == 0) {
        close_file(s);
        open_file(s, file);
        fputs("ok\n", out);
    } else if (!strcmp(word, "restart") && n == 0) {
        close_file(s);
        close_committed_datatypes();
        H5close();
        H5open();
        H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
        for (int b = 0; b < h5oracle_built_slots; ++b) s->built[b] = -1;
        open_file(s, file);
        fputs("ok\n", out);
    } else {
        return -1;
    }
    return 0;
}

int h5oracle_run(const char* file, int setting, const char* script, FILE* out) {
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    State s;
    memset(&s, 0, sizeof s);
    s.setting = setting;
    for (int i = 0; i < kSpaces; ++i) s.spaces[i] = -1;
    for (int i = 0; i < kTypes; ++i) s.types[i] = -1;
    s.datasets[kDatasets] = s.attributes[kAttributes] = -1;
    for (int k = 0; k < h5oracle_kinds; ++k) s.madeKinds[k] = -1;
    for (int b = 0; b < h5oracle_built_slots; ++b) s.built[b] = -1;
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
    for (int b = 0; b < h5oracle_built_slots; ++b) H5Tclose(s.built[b]);
    close_file(&s);
    return parsed;
}

static hid_t make_dataset(hid_t file, const char* name, hid_t type, int rank, const hsize_t* dims,
                          const hsize_t* maxdims, const hsize_t* chunk) {
    const hid_t space = H5Screate_simple(rank, dims, maxdims);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (chunk) H5Pset_chunk(dcpl, rank, chunk);
    /* Without the times libhdf5 stores by default, the start file is the
     * same bytes whenever it is made: two runs' files compare with cmp. */
    H5Pset_obj_track_times(dcpl, 0);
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

/* The file datatype of each kind but the sequence (made with the rest). */
static hid_t kind_file_type(int kind) {
    hid_t type = -1;
    switch (kind) {
        case h5oracle_fixed_string:
        case h5oracle_variable_string:
            type = H5Tcopy(H5T_C_S1);
            H5Tset_size(type, kind == h5oracle_fixed_string ? 4 : H5T_VARIABLE);
            H5Tset_strpad(type, H5T_STR_NULLTERM);
            return type;
        case h5oracle_compound:
            type = H5Tcreate(H5T_COMPOUND, 12);
            H5Tinsert(type, "x", 0, H5T_IEEE_F64LE);
            H5Tinsert(type, "n", 8, H5T_STD_I32LE);
            return type;
        case h5oracle_enumeration: {
            type = H5Tenum_create(H5T_STD_I16LE);
            const char* const names[] = {"A", "B", "C"};
            for (short v = 0; v < 3; ++v) H5Tenum_insert(type, names[v], &v);
            return type;
        }
        case h5oracle_array: return H5Tarray_create2(H5T_IEEE_F64LE, 1, (const hsize_t[]){2});
        case h5oracle_opaque:
            type = H5Tcreate(H5T_OPAQUE, 3);
            H5Tset_tag(type, "three bytes");
            return type;
        case h5oracle_bitfield: return H5Tcopy(H5T_STD_B16LE);
        case h5oracle_object_reference: return H5Tcopy(H5T_STD_REF_OBJ);
        case h5oracle_region_reference: return H5Tcopy(H5T_STD_REF_DSETREG);
        default: return -1;
    }
}

/* The datasets of other kinds, written counting from 0 (references: the
 * datasets and the root group, regions of the first two datasets). */
static int make_kinds(hid_t file) {
    State s;
    memset(&s, 0, sizeof s);
    for (int r = 0; r < kReferences; ++r) H5Rcreate(&s.objects[r], file, kReferenced[r], H5R_OBJECT, -1);
    const hsize_t d2[] = {4, 5}, start[] = {1, 1}, count[] = {2, 3}, points[] = {1, 3, 2};
    const hid_t one = H5Screate_simple(1, (const hsize_t[]){10}, NULL), two = H5Screate_simple(2, d2, NULL);
    H5Sselect_elements(one, H5S_SELECT_SET, 3, points);
    H5Sselect_hyperslab(two, H5S_SELECT_SET, start, NULL, count, NULL);
    H5Rcreate(&s.regions[0], file, "d1", H5R_DATASET_REGION, one);
    H5Rcreate(&s.regions[1], file, "d2", H5R_DATASET_REGION, two);
    H5Sselect_all(one);
    H5Rcreate(&s.regions[2], file, "d1", H5R_DATASET_REGION, one);
    H5Sselect_none(two);
    H5Rcreate(&s.regions[3], file, "d2", H5R_DATASET_REGION, two);
    H5Sclose(one);
    H5Sclose(two);
    int failed = 0;
    const hsize_t dims[] = {h5oracle_kind_elements};
    for (int k = 0; k < h5oracle_kinds; ++k) {
        if (k == h5oracle_sequence) continue;
        s.kindTypes[k] = kind_file_type(k);
        const hid_t dataset = make_dataset(file, kKindNames[k], s.kindTypes[k], 1, dims, NULL, NULL);
        KindBuffer b = kind_buffer(&s, k, h5oracle_kind_elements, 1, 0);
        failed |= H5Dwrite(dataset, s.kindTypes[k], H5S_ALL, H5S_ALL, H5P_DEFAULT, b.elements) < 0;
        free(b.held);
        free(b.elements);
        H5Dclose(dataset);
        H5Tclose(s.kindTypes[k]);
    }
    return failed;
}

/* The creation list of the setting (the caller closes it). */
static hid_t creation_list(int setting) {
    const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
    /* (The root group's times too, which a header of the newer format
     * holds.) */
    H5Pset_obj_track_times(fcpl, 0);
    if (setting != h5oracle_userblock) return fcpl;
    H5Pset_userblock(fcpl, 512);
    H5Pset_sizes(fcpl, 4, 4);
    H5Pset_sym_k(fcpl, 1, 1);
    H5Pset_istore_k(fcpl, 1);
    return fcpl;
}

int h5oracle_make(const char* name, int setting) {
    const hid_t fcpl = creation_list(setting), fapl = access_list(setting, 1);
    const hid_t file = H5Fcreate(name, H5F_ACC_TRUNC, fcpl, fapl);
    close_list(fcpl);
    close_list(fapl);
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
    failed |= make_kinds(file);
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

/* A dataset of a built type ("b" and its count; "bt" names a committed
 * type), read whole with its own type. */
static herr_t dump_built(hid_t group, const char* name, void* out) {
    const hid_t dataset = H5Dopen2(group, name, H5P_DEFAULT);
    const hid_t space = H5Dget_space(dataset), type = H5Dget_type(dataset);
    const long n = buffer_elements(space);
    const size_t size = H5Tget_size(type);
    fprintf(out, "%s ", name);
    unsigned char* elements = n < 0 || size == 0 ? NULL : calloc((size_t)n, size);
    if (!elements || H5Dread(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, elements) < 0) {
        fputs("fail\n", out);
    } else {
        print_canonical_elements(out, type, elements, H5Sget_simple_extent_npoints(space) == 0 ? 0 : n);
        reclaim(type, n, elements);
    }
    free(elements);
    H5Tclose(type);
    H5Sclose(space);
    H5Dclose(dataset);
    return 0;
}

/* The datasets and attributes a sequence made ("n" and their count), as
 * doubles. */
static herr_t dump_made(hid_t group, const char* name, const H5L_info_t* info, void* out) {
    (void)info;
    if (name[0] == 'b' && name[1] != 't') return dump_built(group, name, out);
    if (name[0] != 'n') return 0;
    const hid_t dataset = H5Dopen2(group, name, H5P_DEFAULT);
    const hid_t space = H5Dget_space(dataset);
    dump_values(out, name, space, H5T_NATIVE_DOUBLE, 0, read_dataset, dataset);
    H5Sclose(space);
    H5Dclose(dataset);
    return 0;
}

static herr_t dump_made_attribute(hid_t location, const char* name, const H5A_info_t* info, void* out) {
    (void)info;
    if (name[0] != 'n') return 0;
    const hid_t attribute = H5Aopen(location, name, H5P_DEFAULT);
    const hid_t space = H5Aget_space(attribute);
    dump_values(out, name, space, H5T_NATIVE_DOUBLE, 0, H5Aread, attribute);
    H5Sclose(space);
    H5Aclose(attribute);
    return 0;
}

int h5oracle_dump(const char* name, int setting, FILE* out) {
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    const hid_t file = open_named(name, setting, H5F_ACC_RDONLY);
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
    State s;
    memset(&s, 0, sizeof s);
    s.file = file;
    for (int k = 0; k < h5oracle_kinds; ++k) {
        s.kinds[k] = H5Dopen2(file, kKindNames[k], H5P_DEFAULT);
        s.kindTypes[k] = H5Dget_type(s.kinds[k]);
        fprintf(out, "%s ", kKindNames[k]);
        kind_transfer(out, &s, k, s.kinds[k], -1, -1, 0, 0);
        H5Tclose(s.kindTypes[k]);
        H5Dclose(s.kinds[k]);
    }
    H5Literate(file, H5_INDEX_NAME, H5_ITER_INC, NULL, dump_made, out);
    const hid_t first = H5Dopen2(file, "d1", H5P_DEFAULT);
    H5Aiterate2(first, H5_INDEX_NAME, H5_ITER_INC, NULL, dump_made_attribute, out);
    H5Dclose(first);
    return H5Fclose(file);
}
