// The sparse-times-dense entry: checks, result allocation, the choice of
// variant and layout, and the dispatch to the one driver that serves them.
#include <utility>

#include "gateway.h"
#include "spprod.h"

namespace korvel::numfactor {

namespace {

// Multiplies a sparse S by a dense D, with optional transposition and conjugation of both operands
// and of the result. sparseTimesDense checks the inner dimensions, allocates the result and passes
// raw pointers to selectSpDenseKernel. That folds the conjugations into a variant and the
// transpositions into a layout, which spDenseDispatch and dispatchLayout turn from run-time values
// into template arguments of spDenseDriver. The result's values start uninitialised, so the driver
// has to write them all, even for an empty product.
double* uninitDoubles(std::size_t count) { return static_cast<double*>(krMalloc(count * sizeof(double))); }

template <SpDenseLayout L>
void dispatchLayout(double* yRe, double* yIm, const krIndex* ir, const krIndex* jc, const double* pr,
                    const double* pi, const double* dRe, const double* dIm, std::size_t mS, std::size_t nS,
                    std::size_t k, SpDenseVariant variant) {
    withRule(variant, [&]<class Rule>() { spDenseDriver<Rule, L>(yRe, yIm, ir, jc, pr, pi, dRe, dIm, mS, nS, k); });
}

}  // namespace

krArray* spDenseResultAlloc(std::size_t rows, std::size_t columns, bool complex) {
    std::size_t count = 0;
    // The size is checked before anything is allocated, so a count that does not fit leaves
    // nothing to release.
    if (!krCheckMN_nothrow(rows, columns, sizeof(double), &count)) krErrMsg(18);
    OwnedArray result(krCreateDoubleMatrix_730(0, 0, complex ? krCOMPLEX : krREAL));
    krFree(krGetPr(result.get()));
    krSetPr(result.get(), uninitDoubles(count));
    if (complex) {
        krFree(krGetPi(result.get()));
        krSetPi(result.get(), uninitDoubles(count));
    }
    // The dimensions are set last, once the value blocks that match them are in place; until then
    // the array stays 0 by 0.
    krSetM_730(result.get(), rows);
    krSetN_730(result.get(), columns);
    return result.release();
}

void spDenseDispatch(SpDenseLayout layout, double* yRe, double* yIm, const krIndex* ir, const krIndex* jc,
                     const double* pr, const double* pi, const double* dRe, const double* dIm, std::size_t mS,
                     std::size_t nS, std::size_t k, SpDenseVariant variant) {
    auto run = [&]<SpDenseLayout L>() { dispatchLayout<L>(yRe, yIm, ir, jc, pr, pi, dRe, dIm, mS, nS, k, variant); };
    switch (layout) {
        case SpDenseLayout::l0: run.template operator()<SpDenseLayout::l0>(); return;
        case SpDenseLayout::l1: run.template operator()<SpDenseLayout::l1>(); return;
        case SpDenseLayout::l2: run.template operator()<SpDenseLayout::l2>(); return;
        case SpDenseLayout::l3: run.template operator()<SpDenseLayout::l3>(); return;
        case SpDenseLayout::l4: run.template operator()<SpDenseLayout::l4>(); return;
        case SpDenseLayout::l5: run.template operator()<SpDenseLayout::l5>(); return;
        case SpDenseLayout::l6: run.template operator()<SpDenseLayout::l6>(); return;
        case SpDenseLayout::l7: run.template operator()<SpDenseLayout::l7>(); return;
    }
    // selectSpDenseKernel makes nothing else.
    assert(!"layout outside 0 to 7");
}

void selectSpDenseKernel(double* yRe, double* yIm, bool transposeResult, bool conjugateResult, const krIndex* ir,
                         const krIndex* jc, const double* pr, const double* pi, bool transposeS, bool conjugateS,
                         const double* dRe, const double* dIm, bool transposeD, bool conjugateD, std::size_t mS,
                         std::size_t nS, std::size_t k) {
    // conj(op(S)·op(D)) = conj(op(S))·conj(op(D)): the result's conjugation
    // costs nothing.
    const bool effectiveS = conjugateS != conjugateResult, effectiveD = conjugateD != conjugateResult;
    // Null imaginary pointers mark real operands here. With conjugateS and conjugateResult set,
    // effectiveS is false and effectiveD true: conj(conj(S)·D) = S·conj(D).
    const SpDenseVariant variant = variantOf(pi != nullptr, dIm != nullptr, effectiveS, effectiveD);
    // Each bit is set when its transposition is absent: S alone transposed gives 0 + 2 + 1 = l3,
    // nothing transposed gives l7. spDenseDriver decodes the same bits.
    const auto layout = static_cast<SpDenseLayout>(4 * !transposeS + 2 * !transposeD + !transposeResult);
    spDenseDispatch(layout, yRe, yIm, ir, jc, pr, pi, dRe, dIm, mS, nS, k, variant);
}

krArray* sparseTimesDense(const krArray* S, const krArray* D, bool transposeS, bool conjugateS, bool transposeD,
                          bool conjugateD, bool transposeResult, bool conjugateResult) {
    const std::size_t mS = krGetM(S), nS = krGetN(S);
    const std::size_t k = transposeD ? krGetM(D) : krGetN(D);
    const std::size_t inner = transposeD ? krGetN(D) : krGetM(D);
    // For a 3 by 5 S and a 2 by 5 D with transposeD, k is 2 and inner is 5, which matches nS; the
    // result is 3 by 2, or 2 by 3 with transposeResult.
    if (inner != (transposeS ? mS : nS)) krErrMsg(12);
    std::size_t rows = transposeS ? nS : mS, columns = k;
    if (transposeResult) std::swap(rows, columns);
    const double* sIm = krIsComplex(S) ? krGetPi(S) : nullptr;
    const double* dIm = krIsComplex(D) ? krGetPi(D) : nullptr;
    krArray* result = spDenseResultAlloc(rows, columns, sIm || dIm);
    // mS and nS stay the stored dimensions of S even under transposeS, because the kernels walk S
    // by its stored columns.
    selectSpDenseKernel(krGetPr(result), krGetPi(result), transposeResult, conjugateResult, krGetIr(S), krGetJc(S),
                        krGetPr(S), sIm, transposeS, conjugateS, krGetPr(D), dIm, transposeD, conjugateD, mS, nS, k);
    return result;
}

}  // namespace korvel::numfactor
