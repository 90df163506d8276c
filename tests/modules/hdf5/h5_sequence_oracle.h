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

/* The file every sequence starts from. 0 when made. */
int h5oracle_make(const char* file);
/* Runs the lines of script on file (a copy of the one made), one printed
 * line of outcome for each. 0 when every line could be parsed. */
int h5oracle_run(const char* file, const char* script, FILE* out);
/* Every dataset's and attribute's stored values, for comparing files. */
int h5oracle_dump(const char* file, FILE* out);

#ifdef __cplusplus
}
#endif
#endif
