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
