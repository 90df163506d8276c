// Stand-in of the environment's sparse matrix library: permuted copies.
#include "spmatrix.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Marks a row that is not taken. The largest size_t cannot clash with a real target, since targets
// stay below m.
constexpr size_t kAbsent = static_cast<size_t>(-1);

[[noreturn]] void badIndex() {
    krErrMsgIdAndTxt("KORVEL:spmatrix:badIndex", "Permutation indices must be distinct and within the matrix.");
}

// Checks that the list names distinct indices below count.
void checkList(const size_t* list, size_t length, size_t count) {
    // One flag per index of A catches repeats in a single pass; the range test comes first so that
    // seen is not read out of bounds.
    std::vector<bool> seen(count, false);
    for (size_t k = 0; k < length; ++k) {
        if (list[k] >= count || seen[list[k]]) badIndex();
        seen[list[k]] = true;
    }
}

}  // namespace

// Runs in two passes over the chosen columns: the first counts the entries that survive, the
// second copies them into a result of exactly that size.
krArray* krSparseReference(const krArray* A, const size_t* rows, size_t m, const size_t* cols, size_t n) {
    if (!krIsSparse(A)) krErrMsgIdAndTxt("KORVEL:spmatrix:notSparse", "The matrix must be sparse.");
    const size_t am = krGetM(A), an = krGetN(A);
    // A null list means the identity, which makes sense only if the length equals A's own count.
    if ((!rows && m != am) || (!cols && n != an)) badIndex();
    if (rows) checkList(rows, m, am);
    if (cols) checkList(cols, n, an);
    // newRow[r]: where row r of A goes, kAbsent when it is not taken.
    std::vector<size_t> newRow(am, kAbsent);
    // Inverts the list, because the entries of A carry old row numbers. With rows = {2, 0} and am
    // = 3, newRow becomes {1, kAbsent, 0}. Distinct indices, checked above, keep one target from
    // overwriting another.
    for (size_t i = 0; i < m; ++i) newRow[rows ? rows[i] : i] = i;

    const size_t* jc = krGetJc(A);
    const size_t* ir = krGetIr(A);
    size_t count = 0;
    for (size_t j = 0; j < n; ++j) {
        const size_t c = cols ? cols[j] : j;
        for (size_t k = jc[c]; k < jc[c + 1]; ++k) count += newRow[ir[k]] != kAbsent;
    }
    const bool logical = krIsLogical(A);
    krArray* R = logical ? krCreateSparseLogicalMatrix_730(m, n, count)
                         : krCreateSparse_730(m, n, count, krIsComplex(A) ? krCOMPLEX : krREAL);
    const size_t size = krGetElementSize(A);
    const auto* re = static_cast<const unsigned char*>(krGetData(A));
    const auto* im = static_cast<const unsigned char*>(krGetImagData(A));
    auto* rre = static_cast<unsigned char*>(krGetData(R));
    auto* rim = static_cast<unsigned char*>(krGetImagData(R));
    size_t* rir = krGetIr(R);
    size_t* rjc = krGetJc(R);
    std::vector<std::pair<size_t, size_t>> column;  // (new row, source position)
    size_t out = 0;
    for (size_t j = 0; j < n; ++j) {
        rjc[j] = out;
        const size_t c = cols ? cols[j] : j;
        column.clear();
        for (size_t k = jc[c]; k < jc[c + 1]; ++k)
            if (newRow[ir[k]] != kAbsent) column.emplace_back(newRow[ir[k]], k);
        // Renumbering can break the increasing row order within a column, so it is restored here;
        // without a row list the order of A carries over. New rows are distinct, so the source
        // position just travels along to find the value.
        if (rows) std::sort(column.begin(), column.end());
        for (const auto& [row, k] : column) {
            rir[out] = row;
            std::memcpy(rre + out * size, re + k * size, size);
            if (im && rim) std::memcpy(rim + out * size, im + k * size, size);
            ++out;
        }
    }
    // Closes the last column; out now equals the count from the first pass.
    rjc[n] = out;
    return R;
}

// Passing A's own row count means p must hold that many indices, and the check for distinct ones
// then makes it a full permutation.
krArray* krSparsePermuteRows(const krArray* A, const size_t* p) {
    return krSparseReference(A, p, krGetM(A), nullptr, krGetN(A));
}

krArray* krSparsePermuteColumns(const krArray* A, const size_t* q) {
    return krSparseReference(A, nullptr, krGetM(A), q, krGetN(A));
}
