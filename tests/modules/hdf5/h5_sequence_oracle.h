#ifndef H5_SEQUENCE_ORACLE_H
#define H5_SEQUENCE_ORACLE_H
/* A sequence of HDF5 calls, one a line, run straight through libhdf5's C
 * API: the answer the module's run of the same sequence is held to. See
 * h5bridge_differential_test.cpp for the words of a line and what each
 * prints. */
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The datasets of the start file whose elements are no numbers, six each,
 * read and written with their own datatype as the memory type, in this
 * order: a fixed-length string of four bytes (null-terminated), a
 * variable-length string, a compound {x: double at 0, n: int32 at 8}, an
 * enumeration of 16-bit integers, an array of two doubles, a sequence of
 * doubles, opaque data of three bytes, a 16-bit bitfield, object
 * references and dataset region references. */
enum {
    h5oracle_fixed_string,
    h5oracle_variable_string,
    h5oracle_compound,
    h5oracle_enumeration,
    h5oracle_array,
    h5oracle_sequence,
    h5oracle_opaque,
    h5oracle_bitfield,
    h5oracle_object_reference,
    h5oracle_region_reference,
    h5oracle_kinds
};
#define H5ORACLE_KIND_DATASETS {"ts", "tv", "tc", "te", "ta", "dv", "to", "tb", "ro", "rr"}
enum { h5oracle_kind_elements = 6 };

/* What a write of a kind counting from `base` gives element i, from
 * w = base + i: the strings "w<w mod 100>" (fixed) and "v<w>"; the
 * compound {w + 0.5, -w}; the enumeration's value w mod 3; the array
 * {w, -w}; a sequence of w mod 3 numbers from w; opaque and bitfield byte j
 * (7w + j) mod 256. */
static inline long h5oracle_modulo(long w, long m) {
    const long r = w % m;
    return r < 0 ? r + m : r;
}
static inline int h5oracle_text(int kind, long w, char* out, size_t room) {
    return kind == h5oracle_fixed_string ? snprintf(out, room, "w%ld", h5oracle_modulo(w, 100))
                                         : snprintf(out, room, "v%ld", w);
}
static inline unsigned char h5oracle_byte(long w, long j) { return (unsigned char)h5oracle_modulo(7 * w + j, 256); }

/* Whether the module's H5Dfill can be given a buffer for a dataspace of
 * the rank and elements of the size: its buffer has the dataspace's shape,
 * so below two dimensions it holds no more elements than the extent, each
 * no larger than eight bytes. */
static inline int h5oracle_fill_expressible(int rank, size_t size) { return rank >= 2 || size <= 8; }

/* Datatypes a sequence builds, in slots of their own (bpre, bcreate,
 * benumc, barray, bvlen, bcopy), shaped member by member and property by
 * property (binsert, benum, bset, bpack), committed, locked, closed and
 * asked about (bquery), and used as the file type of datasets and
 * attributes made (bdcreate, bacreate) and as the memory type of reads
 * (bread, baread) and of writes of datasets and attributes (bwrite,
 * bawrite) where h5oracle_writable_class takes every part of them. The predefined types copied, by number: */
enum { h5oracle_built_slots = 4 };
#define H5ORACLE_PREDEFINED                                                                              \
    {"H5T_NATIVE_INT8",  "H5T_NATIVE_UINT16", "H5T_NATIVE_INT32", "H5T_NATIVE_INT64", "H5T_NATIVE_FLOAT", \
     "H5T_NATIVE_DOUBLE", "H5T_STD_I32BE",    "H5T_IEEE_F64BE",   "H5T_STD_U16BE",    "H5T_C_S1",         \
     "H5T_STD_B8LE",     "H5T_STD_REF_OBJ"}
enum { h5oracle_predefined = 12 };
/* The classes H5Tcreate makes (bcreate), the names of compound members
 * (binsert: the first two are the start file's compound's), the
 * properties bset sets, by number: size (-1 H5T_VARIABLE), byte order
 * (0 little-endian, 1 big), precision, offset, sign (0 none, 1 two's
 * complement), string padding (0 null-terminated, 1 null-padded, 2
 * space-padded), character set (0 ASCII, 1 UTF-8), bit padding (bit 0 the
 * least significant's, bit 1 the most's: one where set, else zero), an
 * opaque tag ("tag" and the number), a floating-point type's exponent
 * bias, its fields (sign, exponent and its size, mantissa and its size, by
 * number from H5ORACLE_FLOAT_FIELDS), its inner padding
 * (0 zero, 1 one) and its normalisation (0 implied, 1 set, 2 none). */
#define H5ORACLE_FLOAT_FIELDS {{31, 23, 8, 0, 23}, {31, 20, 11, 0, 20}, {15, 10, 5, 0, 10}, {63, 52, 11, 0, 52}}
#define H5ORACLE_CREATED_CLASSES {"H5T_COMPOUND", "H5T_OPAQUE", "H5T_ENUM", "H5T_STRING"}
#define H5ORACLE_MEMBER_NAMES {"x", "n", "y", "z"}
enum {
    h5oracle_set_size,
    h5oracle_set_order,
    h5oracle_set_precision,
    h5oracle_set_offset,
    h5oracle_set_sign,
    h5oracle_set_strpad,
    h5oracle_set_cset,
    h5oracle_set_pad,
    h5oracle_set_tag,
    h5oracle_set_ebias,
    h5oracle_set_fields,
    h5oracle_set_inpad,
    h5oracle_set_norm,
    h5oracle_set_properties
};
/* A built dataset's storage (bdcreate): contiguous, chunked by blocks of
 * two, or contiguous in a file of its own beside the sequence's file
 * ("e" and the dataset's number, unlimited, H5Pset_external). */
enum { h5oracle_built_contiguous, h5oracle_built_chunked, h5oracle_built_external, h5oracle_built_layouts };
/* The name benum gives an enumeration's member of the value: the start
 * file's enumeration's names for its values (0 "A", 1 "B", 2 "C"), so
 * that the library converts between the two, else "e" and the value. */
static inline void h5oracle_enum_name(long value, char* out, size_t room) {
    if (value >= 0 && value <= 2) {
        snprintf(out, room, "%c", (char)('A' + value));
    } else {
        snprintf(out, room, "e%ld", value);
    }
}
/* Whether a write through a built type (bwrite, bawrite) can be given
 * elements of a leaf of the type's class as an array of the environment
 * holds them: numbers of a size an array's element has (integers and
 * enumerations of 1, 2, 4 or 8 bytes, floating point of 4 or 8), bitfields
 * and opaque data (bytes), strings of either length; a compound, an array
 * or a sequence where every member or its base is (references hold file
 * addresses, written only as the kinds' writes give them), a compound of
 * one member at least (the module counts a structure's elements in its
 * fields). */
static inline int h5oracle_writable_class(int typeClass, size_t size) {
    if (typeClass == 0 || typeClass == 8) return size == 1 || size == 2 || size == 4 || size == 8; /* integer, enum */
    if (typeClass == 1) return size == 4 || size == 8;                                            /* float */
    return typeClass == 3 || typeClass == 4 || typeClass == 5;                                     /* string, bitfield, opaque */
}
/* What such a write gives element i, from w = base + i: the type's leaves
 * and each sequence's length are drawn in the type's order (a compound's
 * members by index, an array's elements, a sequence's length then its
 * elements), draw c of the element taking key = w + 3c. A number's,
 * bitfield's or opaque datum's byte j is h5oracle_byte(key, j); an
 * enumeration's value is key mod 5 - 1 in its size (this machine's byte
 * order); a sequence's length key mod 3; a string's text the characters
 * h5oracle_text_points gives for the key (only those up to U+00FF for a
 * fixed-length string of ASCII, one byte each; UTF-8 otherwise), as many
 * from the first as its size holds, padded as its padding says. */
static inline long h5oracle_key(long w, long draw) { return w + 3 * draw; }
static inline long h5oracle_enum_value(long key) { return h5oracle_modulo(key, 5) - 1; }
static inline void h5oracle_enum_bytes(long value, size_t size, unsigned char* out) {
    for (size_t j = 0; j < size; ++j) out[j] = (unsigned char)(j < 8 ? (unsigned long long)value >> (8 * j) : value < 0 ? 0xff : 0);
}
static inline size_t h5oracle_utf8_length(unsigned point) { return point < 0x80 ? 1 : point < 0x800 ? 2 : 3; }
/* The characters of the key's text (at most 6, all within U+FFFF, none a
 * NUL), only those up to U+00FF when `latin1`: a first one, ASCII or
 * not, the digits of key mod 1000, now and then one more beyond ASCII. */
static inline int h5oracle_text_points(long key, int latin1, unsigned* points) {
    static const unsigned firsts[] = {'v', 0xE9, 0xDF, 'q', 0xFF, 0x3A9, 0x65E5, 0x20AC};
    int n = 0;
    points[n++] = firsts[h5oracle_modulo(key, latin1 ? 5 : 8)];
    char digits[8];
    snprintf(digits, sizeof digits, "%ld", h5oracle_modulo(key, 1000));
    for (const char* d = digits; *d; ++d) points[n++] = (unsigned char)*d;
    if (h5oracle_modulo(key, 4) == 1) points[n++] = latin1 ? 0xC4 : 0x4E2D;
    return n;
}
/* How many of the characters a fixed-length string of `size` bytes holds
 * whole (one byte each, or their UTF-8). */
static inline int h5oracle_text_fit(const unsigned* points, int n, size_t size, int latin1) {
    size_t used = 0;
    int kept = 0;
    for (; kept < n; ++kept) {
        const size_t length = latin1 ? 1 : h5oracle_utf8_length(points[kept]);
        if (used + length > size) break;
        used += length;
    }
    return kept;
}

/* The layouts and creation settings a sequence's datasets are made with
 * (dcreate, kcreate), the same on both sides: contiguous; chunked by blocks
 * of two along each dimension, alone, through the shuffle and deflate
 * filters, through the checksum and deflate, through the n-bit filter, or
 * through the scale-offset one (decimal scale 2 for a floating-point type,
 * the fewest bits of an integer one, which refuses every other class);
 * compact; contiguous and allocated early, filled as allocated; chunked and
 * allocated as written, filled where a fill value is set. */
enum {
    h5oracle_contiguous,
    h5oracle_chunked,
    h5oracle_shuffled,
    h5oracle_checksummed,
    h5oracle_nbit,
    h5oracle_scaleoffset,
    h5oracle_compact,
    h5oracle_allocated_early,
    h5oracle_allocated_as_written,
    h5oracle_layouts
};
/* Whether the layout is chunked (and so takes chunk dimensions and may be
 * extended). */
static inline int h5oracle_layout_chunked(long layout) {
    return layout != h5oracle_contiguous && layout != h5oracle_compact && layout != h5oracle_allocated_early;
}

/* The file drivers and file settings a sequence's file is made and
 * opened with, the same on both sides: each side's open builds the access
 * list anew (the module's through its own operations), so a restart of
 * the library finds it again.
 *   sec2: the library's default list.
 *   core / core_unbacked: in memory, written back as it closes / never
 *     (the file is made through sec2; what a run changes is lost at each
 *     reopen, alike on both sides).
 *   stdio, family (members of h5oracle_family_member bytes, the name a
 *     template with %d), split ("-m.h5" and "-r.h5" beside the name),
 *     multi (the superblock, trees, heaps and headers in "-s.h5", raw data
 *     in "-r.h5", the global heap, which holds variable-length data and
 *     regions, in "-g.h5", at the addresses h5oracle_multi_addresses).
 *   latest: libver bounds latest to latest (new-style groups, headers and
 *     chunk indexes).
 *   small_blocks: metadata and small-data blocks, the sieve buffer and the
 *     chunk cache all far smaller than the objects, files aligned at 512.
 *   userblock: a 512-byte user block, 4-byte addresses and lengths and the
 *     smallest B-tree nodes (creation settings). */
enum {
    h5oracle_sec2,
    h5oracle_core,
    h5oracle_core_unbacked,
    h5oracle_stdio,
    h5oracle_family,
    h5oracle_split,
    h5oracle_multi,
    h5oracle_latest,
    h5oracle_small_blocks,
    h5oracle_userblock,
    h5oracle_settings
};
#define H5ORACLE_SETTING_NAMES \
    {"sec2", "core", "core_unbacked", "stdio", "family", "split", "multi", "latest", "small_blocks", "userblock"}
enum { h5oracle_family_member = 4096 };
/* The multi-file members by memory type (H5FD_MEM_DEFAULT to _OHDR), with
 * their names and first addresses (each exactly a double). */
#define H5ORACLE_MULTI_MAP {1, 1, 1, 3, 4, 1, 1}
#define H5ORACLE_MULTI_NAMES {"%s-x.h5", "%s-s.h5", "%s-x.h5", "%s-r.h5", "%s-g.h5", "%s-x.h5", "%s-x.h5"}
#define H5ORACLE_MULTI_ADDRESSES {0.0, 0.0, 0.0, 2305843009213693952.0, 4611686018427387904.0, 0.0, 0.0}
/* The name of the sequence's file in `folder` under the setting. */
static inline void h5oracle_file_name(int setting, const char* folder, char* out, size_t room) {
    snprintf(out, room, "%s/%s", folder, setting == h5oracle_family ? "start%d.h5" : "start.h5");
}

/* The file every sequence starts from, made under the setting. 0 when
 * made. */
int h5oracle_make(const char* file, int setting);
/* Runs the lines of script on file (made so), opened under the setting,
 * one printed line of outcome for each. 0 when every line could be
 * parsed. */
int h5oracle_run(const char* file, int setting, const char* script, FILE* out);
/* Every dataset's and attribute's stored values, for comparing files. */
int h5oracle_dump(const char* file, int setting, FILE* out);

#ifdef __cplusplus
}
#endif
#endif
