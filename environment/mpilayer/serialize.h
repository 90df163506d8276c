#pragma once
// One documented byte form for arrays on the wire (little-endian, as the
// processes of one job share their machine's byte order):
//
//   value   := u8 present (0: an empty cell element or field, nothing
//              follows), u8 class (krClassID), u8 flags (1 complex, 2 sparse),
//              u32 ndims, u64 dims[ndims], payload
//   payload := numeric, logical, char (full): real bytes then, when complex,
//                 imaginary bytes (element count x element size each)
//              sparse (2-D double or logical): u64 nnz, u64 jc[n + 1],
//                 u64 ir[nnz], real bytes, imaginary bytes when complex
//              cell: every element's value in column order
//              structure: u32 nfields, each u32 length and name bytes, then
//                 for every element every field's value
#include <cstddef>
#include <vector>

#include "libkr.h"

namespace korvel::mpilayer {

std::vector<unsigned char> serializeArray(const krArray* array);
// A new array; raises "mpi:layer:badMessage" for bytes not in the form.
krArray* deserializeArray(const unsigned char* bytes, std::size_t length);

}  // namespace korvel::mpilayer
