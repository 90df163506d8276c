// The matrix division builtins: mldivide, mrdivide, left division with
// transposed operands, and linsolve.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "gateway.h"
#include "handlers.h"
#include "linsys.h"
#include "mathcore.h"
#include "sparse_services.h"

namespace korvel::numfactor {

namespace {

bool is2D(const krArray* a) { return krGetNumberOfDimensions_730(a) == 2; }
// The matrix solves work in these two classes only; logical and char operands need a conversion
// first. linsolve tests its operands with this, so it takes neither logical nor char.
bool isSingleOrDouble(const krArray* a) {
    return krGetClassID(a) == krSINGLE_CLASS || krGetClassID(a) == krDOUBLE_CLASS;
}
bool isIntegerClass(const krArray* a) {
    const krClassID c = krGetClassID(a);
    // The range test relies on the class ids for int8 to uint64 being consecutive in the enum,
    // with no other class between them.
    return c >= krINT8_CLASS && c <= krUINT64_CLASS;
}
// Classes the full and sparse divisions compute with (after the class rule).
bool isDivisible(const krArray* a) {
    const krClassID c = krGetClassID(a);
    return c == krDOUBLE_CLASS || c == krSINGLE_CLASS || c == krLOGICAL_CLASS || c == krCHAR_CLASS;
}
// Single wins over everything else: single with double gives single, while logical with char, or
// double with logical, gives double. It doesn't check that the classes are divisible, so callers
// test that first.
krClassID commonClass(const krArray* a, const krArray* b) {
    return (krGetClassID(a) == krSINGLE_CLASS || krGetClassID(b) == krSINGLE_CLASS) ? krSINGLE_CLASS
                                                                                     : krDOUBLE_CLASS;
}

// An entry reached with operands its division cannot read raises instead of
// reading their data as another element type.
void checkDivisible(const krArray* a, const krArray* b, const char* builtin) {
    for (const krArray* x : {a, b}) {
        // Integers are tested before the general class test, which would also reject them, so that
        // they get the more specific message. The operands are taken in order, so a bad A is
        // reported before a bad B.
        if (isIntegerClass(x))
            krErrMsgIdAndTxt((std::string("KORVEL:") + builtin + ":integerLinearAlgebra").c_str(),
                             "Linear algebra is not supported for integer data types.");
        if (!isDivisible(x))
            krErrMsgIdAndTxt((std::string("KORVEL:") + builtin + ":inputType").c_str(),
                             "Inputs must be double, single, logical or char.");
    }
}

// A\B with the class rule; sparse operands go to the sparse backslash.
krArray* leftDivide(const krArray* A, const krArray* B) {
    const krClassID cls = commonClass(A, B);
    // Both operands go to one class because the solvers read the two data arrays as the same
    // element type. The Converted holders must outlive the solve, which works on the arrays they
    // hold.
    Converted a = mustBe(A, cls);
    Converted b = mustBe(B, cls);
    krArray* X = (krIsSparse(a.get()) || krIsSparse(b.get())) ? spbackslash(a.get(), b.get())
                                                              : kfMatrixLeftDivide(a.get(), b.get(), false);
    krFreeImagIfZero(X);
    return X;
}

// ---------------------------------------------- transposed-operand codes

bool transposesA(int code) { return code == 1 || code == 3 || code == 4 || code == 6 || code == 7 || code == 8; }
// Together with transposesA this must agree with nameForA and nameForB: a code listed here has to
// return a name there. Otherwise the size test and the transposes really made would describe
// different problems.
bool transposesB(int code) { return code == 2 || code == 3 || code == 5 || code == 6 || code == 7 || code == 8; }
// The name that makes op(A) / op(B) for a code, or null for none.
const char* nameForA(int code) {
    // Codes 1, 3 and 7 conjugate A and 4, 6 and 8 transpose it plainly; 2 and 5 leave A alone and
    // change only B. So code 7 means A'\B.' and code 8 means A.'\B'.
    switch (code) {
        case 1: case 3: case 7: return "ctranspose";
        case 4: case 6: case 8: return "transpose";
        default: return nullptr;
    }
}
const char* nameForB(int code) {
    switch (code) {
        case 2: case 3: case 8: return "ctranspose";
        case 5: case 6: case 7: return "transpose";
        default: return nullptr;
    }
}

// Compares the row counts of op(A) and op(B), which a left division needs equal. With a 4-by-3 A,
// a 5-by-3 B and code 3, both sides have 3 rows after the transpose and the solution is 4-by-5.
bool transposedDivisionSizesAgree(const krArray* A, const krArray* B, int code) {
    const std::size_t rowsA = transposesA(code) ? krGetN(A) : krGetM(A);
    const std::size_t rowsB = transposesB(code) ? krGetN(B) : krGetM(B);
    return rowsA == rowsB;
}

// Decides whether the solver can use A' without A being transposed in memory. A false result is no
// error: the caller then builds the operands by name and calls mldivide, which also deals with
// sizes that disagree.
bool canFuseTransposedDivide(const krArray* A, const krArray* B, int code) {
    for (const krArray* x : {A, B}) {
        if (krIsScalar(x) || krIsEmpty(x) || krIsSparse(x) || !is2D(x) || !isDivisible(x)) return false;
    }
    if (krIsLogical(A) && krIsLogical(B)) return false;
    if (!transposedDivisionSizesAgree(A, B, code)) return false;
    // The solver's flag stands for the conjugate transpose of A, so only the codes that conjugate
    // A qualify. Codes 4, 6 and 8 want a plain transpose, and 2 and 5 want A as it is.
    return code == 1 || code == 3 || code == 7;
}

// Expects a code accepted by canFuseTransposedDivide and operands already of one class. Only B is
// ever transposed in memory here; A goes in as stored with the flag set.
krArray* fusedTransposedLeftDivide(const krArray* A, const krArray* B, int code) {
    krArray* X;
    if (code == 1) {
        X = kfMatrixLeftDivide(A, B, true);
    } else {
        // The code is 3 or 7 at this point, so the choice is between B' and B.'. The transposed
        // copy is freed at the end of this block, after the solve has used it.
        OwnedArray opB(mathcoreTranspose(B, code == 3 ? TranspFcnConjugate : TranspFcnPlain));
        X = kfMatrixLeftDivide(A, opB.get(), true);
    }
    krFreeImagIfZero(X);
    return X;
}

// The code of kfMldivideTransposed's third argument, truncated toward zero;
// 0 (no code) for anything that is not a finite number.
int transposeCode(const krArray* c) {
    if (!(krIsNumeric(c) || krIsLogical(c)) || krIsEmpty(c)) return 0;
    const double v = std::trunc(krGetScalar(c));
    // NaN and infinities fail the first test, and the bound keeps the cast inside the range of
    // int, where an overflow would be undefined. For example 3.9 gives 3, and -2.7 gives -2, which
    // the caller then rejects.
    if (!std::isfinite(v) || v < -1e9 || v > 1e9) return 0;
    return static_cast<int>(v);
}

// ------------------------------------------------------------- linsolve

struct LinsolveOptions {
    // Every option starts as false, so a field left out of the structure means the same as one set
    // to false.
    bool LT = false, UT = false, UHESS = false, SYM = false, POSDEF = false, RECT = false, TRANSA = false;
};

// Only the first element of the structure array is read. A structure with no fields gives the
// defaults, but one with fields and no elements raises, because its values come out null.
LinsolveOptions readOptions(const krArray* s) {
    LinsolveOptions o;
    const int fields = krGetNumberOfFields(s);
    const bool hasElement = krGetNumberOfElements(s) > 0;
    for (int f = 0; f < fields; ++f) {
        const krArray* v = hasElement ? krGetFieldByNumber_730(s, 0, f) : nullptr;
        // The value is checked before the name, so an unknown field holding a non-logical value
        // raises the error about logical scalars, not the one about unknown fields.
        if (v == nullptr || !krIsLogical(v) || !krIsScalar(v))
            krErrMsgIdAndTxt("KORVEL:linsolve:fieldInStructureMustContainLogical",
                             "Structure field must contain logical scalar.");
        const bool value = krGetScalar(v) != 0.0;
        const char* name = krGetFieldNameByNumber(s, f);
        const std::string key = name ? name : "";
        if (key == "LT") o.LT = value;
        else if (key == "UT") o.UT = value;
        else if (key == "UHESS") o.UHESS = value;
        else if (key == "SYM") o.SYM = value;
        else if (key == "POSDEF") o.POSDEF = value;
        else if (key == "RECT") o.RECT = value;
        else if (key == "TRANSA") o.TRANSA = value;
        else
            krErrMsgIdAndTxt("KORVEL:linsolve:unknownInThirdArguments", "Unknown field in the structure array input.");
    }
    return o;
}

enum class Solver { triangularLower, triangularUpper, hessenberg, cholesky, ldl, leastSquares, lu, unsupported };

// Turns the options into one solver, testing LT, UT and UHESS in that order before the symmetric
// cases. RECT may accompany LT or UT but not UHESS or SYM, and POSDEF counts only together with
// SYM. So SYM alone gives ldl, SYM with POSDEF gives cholesky, and POSDEF alone is unsupported.
// TRANSA plays no part in the choice.
Solver chooseSolver(const LinsolveOptions& o) {
    if (o.LT) return (o.UT || o.UHESS || o.SYM || o.POSDEF) ? Solver::unsupported : Solver::triangularLower;
    if (o.UT) return (o.UHESS || o.SYM || o.POSDEF) ? Solver::unsupported : Solver::triangularUpper;
    if (o.UHESS) return (o.SYM || o.POSDEF || o.RECT) ? Solver::unsupported : Solver::hessenberg;
    if (o.SYM && o.POSDEF) return o.RECT ? Solver::unsupported : Solver::cholesky;
    if (o.SYM) return o.RECT ? Solver::unsupported : Solver::ldl;
    if (o.RECT) return o.POSDEF ? Solver::unsupported : Solver::leastSquares;
    if (o.POSDEF) return Solver::unsupported;
    return Solver::lu;
}

// R must match the stored class of both operands, since the solvers and the rcond output are typed
// by it. kfLinsolve converts the operands before it picks R.
template <class R>
void linsolveKernel(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    const krArray* A = prhs[0];
    const krArray* B = prhs[1];
    Solver solver;
    bool transA = false;
    if (nrhs < 3) {
        // The shape of A selects the method only when no options are given. With an options
        // structure whose fields are all false the choice is LU whatever the shape.
        solver = krGetM(A) == krGetN(A) ? Solver::lu : Solver::leastSquares;
    } else {
        const LinsolveOptions o = readOptions(prhs[2]);
        solver = chooseSolver(o);
        transA = o.TRANSA;
    }
    krArray* X = nullptr;
    R rcond = 0;
    LeastSquaresInfo info;
    switch (solver) {
        case Solver::triangularLower: solveTriangular<R>(A, B, &X, &rcond, transA, kLower); break;
        case Solver::triangularUpper: solveTriangular<R>(A, B, &X, &rcond, transA, kUpper); break;
        case Solver::hessenberg: solveHessenberg<R>(A, B, &X, &rcond, transA, true); break;
        case Solver::cholesky:
            // TRANSA isn't passed on for the Cholesky and LDL solves: a Hermitian A equals its own
            // conjugate transpose, so the option changes nothing.
            if (solveCholesky<R>(A, B, &X, &rcond) != 0) krErrMsg(11);
            break;
        case Solver::ldl: solveRookLDL<R>(A, B, &X, &rcond); break;
        case Solver::lu: solveLU<R>(A, B, &X, &rcond, transA); break;
        case Solver::leastSquares: {
            OwnedArray conjugated;
            // The least-squares solver has no transpose argument, so A' is formed first. The
            // holder is declared outside the if so that the copy lasts until the solve is done.
            if (transA) conjugated.reset(mathcoreTranspose(A, TranspFcnConjugate));
            solveLeastSquares(transA ? conjugated.get() : A, B, &X, &info);
            break;
        }
        case Solver::unsupported:
            krErrMsgIdAndTxt("KORVEL:linsolve:CombinationOfFieldsNotCurrentlySupported",
                             "The option selected by the combination of fields in the structure array\n"
                             "is currently not supported.");
    }
    plhs[0] = X;
    // Asking for the second output replaces the warning: the caller gets the rank or rcond and
    // judges it. The rank is a double even for single operands, while rcond keeps class R.
    if (nlhs >= 2) {
        if (solver == Solver::leastSquares) {
            plhs[1] = krCreateDoubleScalar(info.rank);
        } else {
            krArray* r = krCreateNumericMatrix_730(1, 1, classOf<R>, krREAL);
            *static_cast<R*>(krGetData(r)) = rcond;
            plhs[1] = r;
        }
    } else if (solver == Solver::leastSquares) {
        warnRankDeficient(info);
    } else {
        warnIfSingular<R>(rcond);
    }
    dropZeroImag(nlhs, plhs);
}

}  // namespace

void kfLinsolve(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 2, nrhs, 2, 3);
    const krArray* A = prhs[0];
    const krArray* B = prhs[1];
    if (!isSingleOrDouble(A) || !isSingleOrDouble(B))
        krErrMsgIdAndTxt("KORVEL:linsolve:inputType", "First and second arguments must be single or double.");
    if (!is2D(A) || !is2D(B))
        krErrMsgIdAndTxt("KORVEL:linsolve:inputDim", "First and second arguments must be 2D.");
    if (krIsSparse(A) || krIsSparse(B))
        krErrMsgIdAndTxt("KORVEL:linsolve:sparseNotSupported", "Linsolve is currently not supported for sparse inputs");
    if (nrhs == 3 && !krIsStruct(prhs[2]) && !krIsObject(prhs[2]))
        krErrMsgIdAndTxt("KORVEL:linsolve:thirdArgumentMustBeStructure", "Third argument must be a structure array.");
    if (commonClass(A, B) == krSINGLE_CLASS) {
        // The converted arrays must live until the kernel returns, because args holds bare
        // pointers to them. In the other branch both operands are already double, so they're
        // passed straight through.
        Converted a = mustBe(A, krSINGLE_CLASS);
        Converted b = mustBe(B, krSINGLE_CLASS);
        krArray* args[3] = {a.get(), b.get(), nrhs == 3 ? prhs[2] : nullptr};
        linsolveKernel<float>(nlhs, plhs, nrhs, args);
    } else {
        linsolveKernel<double>(nlhs, plhs, nrhs, prhs);
    }
}

namespace {

// The shared body of mldivide and mrdivide. `scalarOperand` picks the
// operand whose being scalar makes the division element-wise.
template <class Division>
void divisionHandler(int nlhs, krArray** plhs, int nrhs, krArray** prhs, const char* builtin, const char* elementwise,
                     bool scalarIsLeft, bool integerEntry, Division divide) {
    checkArgCounts(nlhs, 1, nrhs, 2, 2);
    const krArray* A = prhs[0];
    const krArray* B = prhs[1];
    const std::string id = std::string("KORVEL:") + builtin;
    if (is2D(A) && is2D(B)) {
        // This comes before the integer and sparse tests, so a scalar divisor still works for
        // those operands. For mldivide only a scalar A counts: 5\B is element-wise, but A\5 with a
        // 3-by-1 A goes on as a matrix solve.
        if (krIsScalar(scalarIsLeft ? A : B)) {
            callByName(elementwise, 1, plhs, 2, prhs);
            return;
        }
        if (integerEntry)
            krErrMsgIdAndTxt((id + ":integerLinearAlgebra").c_str(),
                             "Linear algebra is not supported for integer data types.");
        // Runs before the division because the class rule would otherwise turn the pair into
        // single, sparse operand included.
        if ((krIsSparse(A) || krIsSparse(B)) && (krIsSingle(A) || krIsSingle(B))) {
            const std::string upper = builtin[0] == 'm' && builtin[1] == 'l' ? "MLDIVIDE" : "MRDIVIDE";
            krErrMsgIdAndTxt((id + ":sparseSingleNotSupported").c_str(),
                             "%s is not supported for one sparse input and one single input.", upper.c_str());
        }
        checkDivisible(A, B, builtin);
        plhs[0] = divide(A, B);
        return;
    }
    // With an N-D operand no matrix solve is possible, so a scalar on either side is enough to go
    // element-wise here, unlike in the 2-D case.
    if (krIsScalar(A) || krIsScalar(B)) {
        callByName(elementwise, 1, plhs, 2, prhs);
        return;
    }
    krErrMsgIdAndTxt((id + ":inputsMustBe2D").c_str(), "Inputs must be 2-D, or at least one input must be scalar.");
}

krArray* rightDivide(const krArray* A, const krArray* B) {
    // A/B = (B'\A')'
    krArray* slots[1] = {nullptr};
    // The operands swap places, and the call without a third argument uses code 3, which
    // transposes both. With a 5-by-3 A and a 4-by-3 B this solves a 3-by-4 system with 5
    // right-hand sides, and the 4-by-5 result is transposed to 5-by-4.
    krArray* args[2] = {const_cast<krArray*>(B), const_cast<krArray*>(A)};
    kfMldivideTransposed(1, slots, 2, args);
    OwnedArray intermediate(slots[0]);
    return mathcoreTranspose(intermediate.get(), TranspFcnConjugate);
}

}  // namespace

void kfMldivide(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    divisionHandler(nlhs, plhs, nrhs, prhs, "mldivide", "ldivide", true, false, leftDivide);
}

// Scalar divisors still go to the element-wise builtin here; other 2-D operands raise the integer
// error before leftDivide is reached.
void kfMldivideInteger(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    divisionHandler(nlhs, plhs, nrhs, prhs, "mldivide", "ldivide", true, true, leftDivide);
}

void kfMrdivide(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    divisionHandler(nlhs, plhs, nrhs, prhs, "mrdivide", "rdivide", false, false, rightDivide);
}

void kfMrdivideInteger(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    divisionHandler(nlhs, plhs, nrhs, prhs, "mrdivide", "rdivide", false, true, rightDivide);
}

void kfMldivideTransposed(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 2, 3);
    krArray* A = prhs[0];
    krArray* B = prhs[1];
    // Two arguments mean A'\B', the form rightDivide depends on. An unusable third argument
    // becomes 0 and so fails the range test below.
    const int code = nrhs == 3 ? transposeCode(prhs[2]) : 3;
    if (code < 1 || code > 8)
        krErrMsgIdAndTxt("KORVEL:mldivide:badTransposeCode", "The transpose code must be an integer from 1 to 8.");
    if (canFuseTransposedDivide(A, B, code)) {
        const krClassID cls = commonClass(A, B);
        Converted a = mustBe(A, cls);
        Converted b = mustBe(B, cls);
        plhs[0] = fusedTransposedLeftDivide(a.get(), b.get(), code);
        return;
    }
    // These stay null for an operand the code doesn't transpose, and the caller's own array is
    // then used in the args below. They own the temporaries, so they must stay in scope until
    // mldivide returns.
    OwnedArray opA, opB;
    if (const char* name = nameForA(code)) {
        krArray* out[1] = {nullptr};
        callByName(name, 1, out, 1, &A);
        opA.reset(out[0]);
    }
    if (const char* name = nameForB(code)) {
        krArray* out[1] = {nullptr};
        callByName(name, 1, out, 1, &B);
        opB.reset(out[0]);
    }
    krArray* args[2] = {opA ? opA.get() : A, opB ? opB.get() : B};
    callByName("mldivide", 1, plhs, 2, args);
}

}  // namespace korvel::numfactor
