#pragma once
// The data-file library (libdfx.dll): a data file holds named arrays.
//
// File format (all integers little-endian):
//   header   the 8 bytes "KVDFX01\n"
//   records  until the end of the file, one per variable:
//     u32  name length, then the name bytes (no NUL; 1 to 63 bytes)
//     u8   flags: bit 0 global, bit 1 complex
//     u8   class (krClassID: logical, char or a numeric class)
//     u16  number of dimensions (2 to 32)
//     u64  each dimension
//     data real part, then the imaginary part when complex, each as the
//          element count times the element size of the class, column order
//          (char: 16-bit units, logical: one byte each)
//   Records of class cell, struct or function handle hold no data: only
//   their header is kept (a cell may claim no more elements than the file
//   has bytes) (dfxGetVariable gives null for them,
//   dfxGetNextVariable passes over them).
//   A later record of the same name replaces an earlier one when the file is
//   read. A file that ends inside a record, or with a record that breaks a
//   rule above, is refused at open.
//
// Calls:
//   dfxOpen(path, mode)        mode "r" read, "w" create (an existing file
//                              is replaced at close), "u" read and update;
//                              null when the file cannot be opened or is not
//                              a valid data file
//   dfxClose(file)             writes the file back when it was changed
//                              ("w", "u"), whole, in place of the old one,
//                              which a write that fails leaves as it was; 0
//                              on success
//   dfxGetVariable(file, name) a new array (krDestroyArray), null when absent
//   dfxPutVariable, dfxPutVariableAsGlobal (file, name, array)
//                              store a copy; 0 on success, 1 for a class the
//                              format does not hold (cell, structure, sparse,
//                              function) or a bad name, 2 in a read-only file
//   dfxDeleteVariable(file, name)  0 when it was there
//   dfxGetNextVariable(file, &name) the variables in file order, one per
//                              call; null after the last; the name stays
//                              valid until the file is closed
//   dfxGetVariableInfo / dfxGetNextVariableInfo: instead of the data a
//                              header-only array (class and dimensions, no
//                              data); the next one follows on whatever
//                              dfxGetVariable read in between
//   dfxGetFp(file)             the open stream of the file
//   dfxGetDir(file, &count)    the names, null-terminated, one block freed
//                              with krFreeEx
#include "korvel_export.h"
#include "entries/vdpksn_types.h"

#define KORVEL_LIBDFX_ENTRY(name, family, unbound, result, params) KORVEL_API result name params;
#include "entries/libdfx.def"
