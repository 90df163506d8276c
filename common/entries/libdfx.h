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
//   A later record of the same name replaces an earlier one when the file is
//   read. A file that ends inside a record, or with a record that breaks a
//   rule above, is refused at open.
//
// Modes of dfxOpen: "r" read, "w" create or empty, "u" read and update.
// Arrays handed out are new and belong to the caller (krDestroyArray); the
// Info forms give an array of the right class and dimensions without data
// (empty data: the class and size only are meaningful). Texts handed out
// by dfxGetDir are one block freed with krFree.
#include "korvel_export.h"
#include "entries/vdpksn_types.h"

#define KORVEL_LIBDFX_ENTRY(name, family, unbound, result, params) KORVEL_API result name params;
#include "entries/libdfx.def"
