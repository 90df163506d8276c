// The sparse-sparse product and the sparse transpose. The entry reduces the
// six flags to at most one explicit transpose and one numeric product; the
// numeric product picks a kernel by the left operand's pattern (identity,
// permutation, general), sizes the result (exactly, or by a bound that is
// cut to size after the fill), fills, and then drops exact zeros and an
// imaginary part that came out zero throughout.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "gateway.h"
#include "spprod.h"

namespace korvel::numfactor {

namespace {

// The n + 1 column starts of n columns; numbered message 18 when that count
// does not fit.
KrBuffer<krIndex> columnStarts(std::size_t n) {
    if (n == static_cast<std::size_t>(-1)) krErrMsg(18);
    return KrBuffer<krIndex>(n + 1);
}

// The parts of a sparse result under construction, handed to a new array
// (which then owns them) by makeSparse.
struct SparseParts {
    krIndex* jc = nullptr;
    krIndex* ir = nullptr;
    double* pr = nullptr;
    double* pi = nullptr;
};

krArray* makeSparse(std::size_t m, std::size_t n, const SparseParts& parts) {
    krArray* a = krCreateSparse_730(0, 0, 0, parts.pi ? krCOMPLEX : krREAL);
    krFree(krGetJc(a));
    krFree(krGetIr(a));
    krFree(krGetPr(a));
    krSetJc_730(a, parts.jc);
    krSetIr_730(a, parts.ir);
    krSetPr(a, parts.pr);
    if (parts.pi) {
        krFree(krGetPi(a));
        krSetPi(a, parts.pi);
    }
    krSetNzmax(a, std::max<std::size_t>(parts.jc[n], 1));
    krSetM_730(a, m);
    krSetN_730(a, n);
    return a;
}

SparseColumns columnsOf(const krArray* a) {
    return {krGetJc(a), krGetIr(a), krGetPr(a), krIsComplex(a) ? krGetPi(a) : nullptr, krGetM(a), krGetN(a)};
}

// The largest product (in entries) whose long columns are sorted by
// transposing it: 8 MB of row indices and values.
constexpr std::size_t kTransposedRoadEntries = std::size_t{1} << 19;

// The largest bound on a general product's entries (2^24: 256 MB of rows
// and real values) for which its arrays are made that large and cut to size
// afterwards instead of being counted first. Pages past the entries that
// the fill writes are never touched.
constexpr std::size_t kUncountedEntries = std::size_t{1} << 24;

// Marks of the pattern test and of the count pass are negative, and so is
// every marker a kernel reads: the kernels store result positions, which
// never are.
using Marker = std::int64_t;

// What the numeric kernels share: the operands, the result arrays sized by
// the count pass or by the bound, the marker array and the dense work vector.
struct SpSpFill {
    SparseColumns x;
    SparseColumns y;
    krIndex* ir;
    double* re;
    double* im;       // null for a real result
    Marker* marker;   // one per row of X
    double* workRe;   // the sorted shapes' dense work vector
    double* workIm;
    std::uint64_t* rowBits;     // the sorted shapes' bits and summary for sortRowIndices
    std::uint64_t* rowSummary = nullptr;
    krIndex* starts = nullptr;  // where the general shapes record their column starts, if anywhere
    bool storedZero = false;
    bool imagAllZero = true;
};

template <class Rule>
typename Rule::Term termOf(const SpSpFill& f, std::size_t xp, std::size_t yp) {
    return Rule::term(f.x.pr[xp], Rule::sparseComplex ? f.x.pi[xp] : 0.0, f.y.pr[yp],
                      Rule::denseComplex ? f.y.pi[yp] : 0.0);
}

template <class Rule>
void store(const SpSpFill& f, std::size_t at, typename Rule::Term t) {
    f.re[at] = t.re;
    if constexpr (Rule::resultComplex) f.im[at] = t.im;
}

// The checks of a complete column's value, kept in locals until the column
// is done: through f, every value would be a store the next one waits on.
struct ColumnChecks {
    bool storedZero = false, imagAllZero = true;
    template <class Rule>
    void see(double re, double im) {
        if constexpr (Rule::resultComplex) {
            storedZero |= re == 0 && im == 0;
            imagAllZero &= im == 0;
        } else {
            storedZero |= re == 0;
        }
    }
};

template <class Rule>
void checkColumn(SpSpFill& f, std::size_t from, std::size_t to) {
    ColumnChecks checks;
    for (std::size_t p = from; p < to; ++p) checks.see<Rule>(f.re[p], Rule::resultComplex ? f.im[p] : 0.0);
    f.storedZero |= checks.storedZero;
    f.imagAllZero &= checks.imagAllZero;
}

// Sorts a run of distinct row indices ascending, in place. bits is a
// cleared bit per row of X and summary a cleared bit per word of those; both
// are left cleared.
void sortRowIndices(krIndex* rows, std::size_t count, std::uint64_t* bits, std::uint64_t* summary) {
    if (count <= 32) {
        for (std::size_t i = 1; i < count; ++i) {
            const krIndex v = rows[i];
            std::size_t k = i;
            for (; k > 0 && rows[k - 1] > v; --k) rows[k] = rows[k - 1];
            rows[k] = v;
        }
        return;
    }
    // The rows of a column are distinct, so any sort gives the same run:
    // marking them in a bit per row and reading the marks back in order
    // beats comparing them. Unless the rows fill their range densely, a bit
    // per word of marks says which words to read, so the cost follows the
    // rows and not the range.
    const auto [lo, hi] = std::minmax_element(rows, rows + count);
    const std::size_t first = *lo / 64, last = *hi / 64;
    for (std::size_t k = 0; k < count; ++k) bits[rows[k] / 64] |= std::uint64_t{1} << (rows[k] % 64);
    std::size_t out = 0;
    const auto readWord = [&](std::size_t w) {
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
            rows[out++] = w * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
        }
        bits[w] = 0;
    };
    if (last - first < count / 2) {
        for (std::size_t w = first; w <= last; ++w) readWord(w);
        return;
    }
    for (std::size_t k = 0; k < count; ++k) summary[rows[k] / 4096] |= std::uint64_t{1} << (rows[k] / 64 % 64);
    for (std::size_t s = first / 64; s <= last / 64; ++s) {
        for (std::uint64_t words = summary[s]; words != 0; words &= words - 1) {
            readWord(s * 64 + static_cast<std::size_t>(__builtin_ctzll(words)));
        }
        summary[s] = 0;
    }
}

// Values of a column gathered from the dense work vector in its row order,
// checked on the way (the same checks as checkColumn's).
template <class Rule>
void gatherColumn(SpSpFill& f, std::size_t from, std::size_t to) {
    ColumnChecks checks;
    for (std::size_t p = from; p < to; ++p) {
        const double re = f.workRe[f.ir[p]];
        const double im = Rule::resultComplex ? f.workIm[f.ir[p]] : 0.0;
        f.re[p] = re;
        if constexpr (Rule::resultComplex) f.im[p] = im;
        checks.see<Rule>(re, im);
    }
    f.storedZero |= checks.storedZero;
    f.imagAllZero &= checks.imagAllZero;
}

// X has its diagonal pattern: Y's pattern, each entry scaled by X(c, c).
template <class Rule>
void spSpIdentity(SpSpFill& f) {
    std::size_t p = 0;
    for (std::size_t j = 0; j < f.y.n; ++j) {
        const std::size_t start = p;
        for (const std::size_t end = f.y.jc[j + 1]; p < end; ++p) {
            const std::size_t c = f.y.ir[p];
            f.ir[p] = c;
            store<Rule>(f, p, termOf<Rule>(f, c, p));
        }
        checkColumn<Rule>(f, start, p);
    }
}

// X has one entry per column and no row twice: no accumulation.
template <class Rule, bool Sorted>
void spSpPermutation(SpSpFill& f) {
    std::size_t p = 0;
    for (std::size_t j = 0; j < f.y.n; ++j) {
        const std::size_t start = p, end = f.y.jc[j + 1];
        const bool viaWork = Sorted && end - start > 1;
        for (; p < end; ++p) {
            const std::size_t c = f.y.ir[p];
            const std::size_t row = f.x.ir[c];
            f.ir[p] = row;
            const auto t = termOf<Rule>(f, c, p);
            if (viaWork) {
                f.workRe[row] = t.re;
                if constexpr (Rule::resultComplex) f.workIm[row] = t.im;
            } else {
                store<Rule>(f, p, t);
            }
        }
        if (viaWork) {
            sortRowIndices(f.ir + start, end - start, f.rowBits, f.rowSummary);
            gatherColumn<Rule>(f, start, end);
        } else {
            checkColumn<Rule>(f, start, end);
        }
    }
}

// The general shape: the first entry of a Y column copies an X column,
// later ones append new rows or accumulate into rows already present. The
// sorted form collects values in the dense work vector and sorts the rows
// of a column only when a later entry appended one.
template <class Rule, bool Sorted>
void spSpGeneral(SpSpFill& f) {
    std::size_t pos = 0;
    for (std::size_t j = 0; j < f.y.n; ++j) {
        const std::size_t yStart = f.y.jc[j], yEnd = f.y.jc[j + 1];
        const std::size_t start = pos;
        if (f.starts) f.starts[j] = start;
        if (yStart == yEnd) continue;
        const bool accumulate = yEnd - yStart > 1;
        const bool viaWork = Sorted && accumulate;
        bool appended = false;
        for (std::size_t yp = yStart; yp < yEnd; ++yp) {
            const std::size_t c = f.y.ir[yp];
            const bool first = yp == yStart;
            for (std::size_t xp = f.x.jc[c], xEnd = f.x.jc[c + 1]; xp < xEnd; ++xp) {
                const std::size_t row = f.x.ir[xp];
                const auto t = termOf<Rule>(f, xp, yp);
                const bool present = !first && f.marker[row] >= static_cast<Marker>(start);
                if (!present) {
                    if (accumulate) f.marker[row] = static_cast<Marker>(pos);
                    appended |= !first;
                    f.ir[pos++] = row;
                    if (viaWork) {
                        f.workRe[row] = t.re;
                        if constexpr (Rule::resultComplex) f.workIm[row] = t.im;
                    } else {
                        store<Rule>(f, pos - 1, t);
                    }
                } else if (viaWork) {
                    f.workRe[row] = t.re + f.workRe[row];
                    if constexpr (Rule::resultComplex) f.workIm[row] = t.im + f.workIm[row];
                } else {
                    const std::size_t at = static_cast<std::size_t>(f.marker[row]);
                    f.re[at] = t.re + f.re[at];
                    if constexpr (Rule::resultComplex) f.im[at] = t.im + f.im[at];
                }
            }
        }
        if (viaWork) {
            if (appended) sortRowIndices(f.ir + start, pos - start, f.rowBits, f.rowSummary);
            gatherColumn<Rule>(f, start, pos);
        } else {
            checkColumn<Rule>(f, start, pos);
        }
    }
    if (f.starts) f.starts[f.y.n] = pos;
}

// The rule of a product walked with its operands' places exchanged: the
// walk takes the right operand's entries where it took the left's, and the
// term is still formed from the left operand's value and the right's.
template <class Rule>
struct WithOperandsExchanged {
    static constexpr bool sparseComplex = Rule::denseComplex;
    static constexpr bool denseComplex = Rule::sparseComplex;
    static constexpr bool resultComplex = Rule::resultComplex;
    using Term = typename Rule::Term;
    static Term term(double yr, double yi, double xr, double xi) { return Rule::term(xr, xi, yr, yi); }
};

// True when every column lists its rows ascending, as every sparse array of
// the environment should.
bool rowsAscending(const SparseColumns& a) {
    for (std::size_t j = 0; j < a.n; ++j) {
        for (std::size_t p = a.jc[j] + 1; p < a.jc[j + 1]; ++p) {
            if (a.ir[p - 1] >= a.ir[p]) return false;
        }
    }
    return true;
}

enum class LeftPattern { identity, permutation, general };

// Marks with a value that no column of the count pass uses.
LeftPattern leftPattern(const SparseColumns& x, Marker* marker, std::size_t yColumns) {
    if (x.m != x.n) return LeftPattern::general;
    const Marker mark = -static_cast<Marker>(yColumns) - 1;
    bool identity = true;
    for (std::size_t k = 0; k < x.n; ++k) {
        if (x.jc[k + 1] != k + 1) return LeftPattern::general;
        const std::size_t row = x.ir[k];
        if (marker[row] == mark) return LeftPattern::general;
        marker[row] = mark;
        identity = identity && row == k;
    }
    return identity ? LeftPattern::identity : LeftPattern::permutation;
}

// The most entries the product can have: per column, the entries of the X
// columns its Y column names, at most X's row count. Saturates instead of
// wrapping.
std::size_t entryBound(const SparseColumns& x, const SparseColumns& y) {
    std::size_t total = 0;
    for (std::size_t j = 0; j < y.n; ++j) {
        std::size_t column = 0;
        for (std::size_t yp = y.jc[j]; yp < y.jc[j + 1] && column < x.m; ++yp) {
            const std::size_t c = y.ir[yp];
            column += x.jc[c + 1] - x.jc[c];
        }
        if (__builtin_add_overflow(total, std::min(column, x.m), &total)) return static_cast<std::size_t>(-1);
    }
    return total;
}

// Exact count of the product's entries, column starts into jc.
std::size_t countEntries(const SparseColumns& x, const SparseColumns& y, Marker* marker, krIndex* jc) {
    std::size_t count = 0;
    for (std::size_t j = 0; j < y.n; ++j) {
        jc[j] = count;
        const Marker mark = -static_cast<Marker>(j) - 1;
        std::size_t full = 0;  // a column that holds every row is done
        if (__builtin_add_overflow(count, x.m, &full)) full = static_cast<std::size_t>(-1);
        for (std::size_t yp = y.jc[j]; yp < y.jc[j + 1] && count < full; ++yp) {
            const std::size_t c = y.ir[yp];
            for (std::size_t xp = x.jc[c]; xp < x.jc[c + 1]; ++xp) {
                const std::size_t row = x.ir[xp];
                if (marker[row] != mark) {
                    marker[row] = mark;
                    ++count;
                }
            }
        }
    }
    jc[y.n] = count;
    return count;
}

// Removes the entries that are exactly zero (NaN stays), in place.
std::size_t dropZeros(SparseParts& parts, std::size_t n) {
    std::size_t kept = 0, p = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t end = parts.jc[j + 1];
        parts.jc[j] = kept;
        for (; p < end; ++p) {
            const bool nonzero = parts.pr[p] != 0 || (parts.pi && parts.pi[p] != 0);
            if (!nonzero) continue;
            parts.ir[kept] = parts.ir[p];
            parts.pr[kept] = parts.pr[p];
            if (parts.pi) parts.pi[kept] = parts.pi[p];
            ++kept;
        }
    }
    parts.jc[n] = kept;
    return kept;
}

void shrink(SparseParts& parts, std::size_t entries) {
    const std::size_t capacity = std::max<std::size_t>(entries, 1);
    parts.ir = static_cast<krIndex*>(krRealloc(parts.ir, capacity * sizeof(krIndex)));
    parts.pr = static_cast<double*>(krRealloc(parts.pr, capacity * sizeof(double)));
    if (parts.pi) parts.pi = static_cast<double*>(krRealloc(parts.pi, capacity * sizeof(double)));
}

// A.' (A' when conjugate) by the counting sort, in arrays of its own.
struct TransposedParts {
    KrBuffer<krIndex> jc, ir;
    KrBuffer<double> pr, pi;
    SparseColumns columns() const { return {jc.get(), ir.get(), pr.get(), pi.get(), n, m}; }
    std::size_t m = 0, n = 0;  // of A
};

TransposedParts transposedParts(const SparseColumns& a, bool conjugate) {
    const std::size_t capacity = std::max<std::size_t>(a.entries(), 1);
    TransposedParts t;
    t.m = a.m;
    t.n = a.n;
    t.jc = columnStarts(a.m);
    t.ir = KrBuffer<krIndex>(capacity);
    t.pr = KrBuffer<double>(capacity);
    if (a.pi) t.pi = KrBuffer<double>(capacity);
    sparseTransposeInto(t.jc.get(), t.ir.get(), t.pr.get(), t.pi.get(), a.jc, a.ir, a.pr, a.pi, a.m, a.n, conjugate);
    return t;
}

// The general sorted product for long result columns: sorting each column
// costs more than forming the product's transpose Y.'·X.' unsorted and
// transposing that once, which leaves every column ascending. Each entry
// gets its terms in X.' 's column order, that is ascending in the inner
// index, as the sorted shape takes them in Y's column order: the same
// additions in the same order while Y's columns are ascending (the caller
// checks). Fills the result's column starts, rows and values and the flags;
// entries is what the result's arrays were made to hold.
template <class Rule>
void spSpGeneralSortedByTranspose(SpSpFill& f, krIndex* jc, std::size_t entries) {
    const TransposedParts xt = transposedParts(f.x, false), yt = transposedParts(f.y, false);
    const std::size_t capacity = std::max<std::size_t>(entries, 1);
    KrBuffer<Marker> marker(f.y.n);
    std::fill(marker.get(), marker.get() + f.y.n, Marker{-1});
    KrBuffer<krIndex> starts = columnStarts(f.x.m);
    KrBuffer<krIndex> ir(capacity);
    KrBuffer<double> re(capacity), im;
    if (f.im) im = KrBuffer<double>(capacity);
    SpSpFill t{yt.columns(), xt.columns(), ir.get(), re.get(), im.get(), marker.get(), nullptr, nullptr, nullptr};
    t.starts = starts.get();
    spSpGeneral<WithOperandsExchanged<Rule>, false>(t);
    sparseTransposeInto(jc, f.ir, f.re, f.im, starts.get(), ir.get(), re.get(), im.get(), f.y.n, f.x.m, false);
    f.storedZero = t.storedZero;
    f.imagAllZero = t.imagAllZero;
}

}  // namespace

krArray* sparseTranspose(const krArray* A, bool conjugate) {
    TransposedParts t = transposedParts(columnsOf(A), conjugate);
    SparseParts parts{t.jc.release(), t.ir.release(), t.pr.release(), t.pi.release()};
    return makeSparse(t.n, t.m, parts);
}

krArray* spSpProduct(const krArray* X, const krArray* Y, bool conjugateX, bool conjugateY, bool conjugateResult,
                     bool sortRows) {
    const SparseColumns x = columnsOf(X), y = columnsOf(Y);
    if (x.n != y.m) krErrMsg(12);
    KrBuffer<Marker> marker(x.m, true);
    const LeftPattern pattern = leftPattern(x, marker.get(), y.n);
    KrBuffer<krIndex> jc = columnStarts(y.n);
    const bool complex = x.pi || y.pi;
    // The result's arrays hold `entries`: the exact count, or, where the
    // most entries the product could have stay few enough, that many, cut
    // to the count once the general fill has laid out the columns. That
    // spares a pass as long as the fill itself over X's columns.
    std::size_t entries = 0;
    bool counted = true;
    KrBuffer<krIndex> ir;
    KrBuffer<double> re, im;
    if (pattern != LeftPattern::general) {  // one result entry per entry of Y
        std::copy(y.jc, y.jc + y.n + 1, jc.get());
        entries = y.jc[y.n];
    } else if (const std::size_t bound = entryBound(x, y); bound <= kUncountedEntries) {
        const std::size_t capacity = std::max<std::size_t>(bound, 1);
        ir = KrBuffer<krIndex>::adopt(static_cast<krIndex*>(krMallocEx(capacity * sizeof(krIndex))));
        re = KrBuffer<double>::adopt(static_cast<double*>(krMallocEx(capacity * sizeof(double))));
        if (complex) im = KrBuffer<double>::adopt(static_cast<double*>(krMallocEx(capacity * sizeof(double))));
        counted = !ir.get() || !re.get() || (complex && !im.get());
        if (counted) {  // short of memory: what was had goes back before counting
            ir = KrBuffer<krIndex>();
            re = KrBuffer<double>();
            im = KrBuffer<double>();
        } else {
            entries = bound;
            std::fill(marker.get(), marker.get() + x.m, Marker{-1});
        }
    }
    if (counted && pattern == LeftPattern::general) entries = countEntries(x, y, marker.get(), jc.get());
    if (counted) {
        const std::size_t capacity = std::max<std::size_t>(entries, 1);
        ir = KrBuffer<krIndex>(capacity);
        re = KrBuffer<double>(capacity);
        if (complex) im = KrBuffer<double>(capacity);
    }

    const SpSpVariant variant =
        variantOf(x.pi != nullptr, y.pi != nullptr, conjugateX != conjugateResult, conjugateY != conjugateResult);
    SpSpFill fill{x, y, ir.get(), re.get(), im.get(), marker.get(), nullptr, nullptr, nullptr};
    if (!counted) fill.starts = jc.get();
    // Long columns of a product that stays in cache are cheaper sorted by
    // one transpose than one by one; a larger one scatters every entry of
    // that transpose far from the last, and reading each column back from
    // its row marks wins.
    const bool byTranspose = sortRows && pattern == LeftPattern::general && entries / 32 > y.n &&
                             entries <= kTransposedRoadEntries && rowsAscending(y);
    KrBuffer<double> workRe, workIm;
    KrBuffer<std::uint64_t> rowBits;
    if (sortRows && pattern != LeftPattern::identity && !byTranspose) {
        workRe = KrBuffer<double>(x.m);
        if (complex) workIm = KrBuffer<double>(x.m);
        rowBits = KrBuffer<std::uint64_t>(x.m / 64 + 1 + x.m / 4096 + 1, true);
        fill.workRe = workRe.get();
        fill.workIm = workIm.get();
        fill.rowBits = rowBits.get();
        fill.rowSummary = rowBits.get() + x.m / 64 + 1;
    }
    withRule(variant, [&]<class Rule>() {
        if (byTranspose) {
            spSpGeneralSortedByTranspose<Rule>(fill, jc.get(), entries);
        } else if (pattern == LeftPattern::identity) {
            spSpIdentity<Rule>(fill);
        } else if (pattern == LeftPattern::permutation) {
            if (sortRows) spSpPermutation<Rule, true>(fill);
            else spSpPermutation<Rule, false>(fill);
        } else {
            if (sortRows) spSpGeneral<Rule, true>(fill);
            else spSpGeneral<Rule, false>(fill);
        }
    });
    workRe = KrBuffer<double>();
    workIm = KrBuffer<double>();
    rowBits = KrBuffer<std::uint64_t>();
    marker = KrBuffer<Marker>();

    SparseParts parts{jc.release(), ir.release(), re.release(), nullptr};
    if (complex && !fill.imagAllZero) parts.pi = im.release();
    im = KrBuffer<double>();
    if (fill.storedZero)
        shrink(parts, dropZeros(parts, y.n));
    else if (!counted)
        shrink(parts, parts.jc[y.n]);
    return makeSparse(x.m, y.n, parts);
}

krArray* sparseTimesSparse(const krArray* A, const krArray* B, bool transposeA, bool conjugateA, bool transposeB,
                           bool conjugateB, bool transposeResult, bool conjugateResult) {
    // Only the flags decide; at most one operand is transposed explicitly,
    // and a product that is transposed afterwards is formed unsorted, since
    // the counting-sort transpose sorts anyway.
    if (transposeA == transposeB) {
        const bool swap = transposeA;
        const krArray* left = swap ? B : A;
        const krArray* right = swap ? A : B;
        const bool conjLeft = swap ? conjugateB : conjugateA, conjRight = swap ? conjugateA : conjugateB;
        if (transposeA == transposeResult) {
            return spSpProduct(left, right, conjLeft, conjRight, conjugateResult, true);
        }
        OwnedArray product(spSpProduct(left, right, conjLeft, conjRight, false, false));
        return sparseTranspose(product.get(), conjugateResult);
    }
    // Exactly one operand is marked transposed: transpose it, unless the
    // result is to be transposed; then transpose the other one instead, and
    // the operands change places. The explicit transpose always ends up on
    // the left when A is the marked one.
    const bool explicitIsA = transposeA != transposeResult;
    const krArray* other = explicitIsA ? B : A;
    const bool otherConj = explicitIsA ? conjugateB : conjugateA;
    OwnedArray transposed(sparseTranspose(explicitIsA ? A : B, explicitIsA ? conjugateA : conjugateB));
    if (transposeA) return spSpProduct(transposed.get(), other, false, otherConj, conjugateResult, true);
    return spSpProduct(other, transposed.get(), otherConj, false, conjugateResult, true);
}

}  // namespace korvel::numfactor
