// The dense builtins of libovnumfactor against the raw LAPACK and BLAS calls
// that do the same work, measured in the same process:
// - left division along each of its paths (triangular, Cholesky, rook LDL',
//   Hessenberg, LU, least squares), with 1 and 16 right-hand sides, in single
//   and double, real and complex;
// - lu, qr, chol, eig, svd, inv, det and the products (real, complex, Gram).
// The raw side works as a program calling LAPACK would: interleaved complex
// data, and fresh copies and outputs from malloc on every call. Below each
// case a second line gives the minor page faults per call of both sides once
// they have been warmed up (a builtin that misses the reuse of its blocks
// shows there: one fault per page, or per huge page, of every fresh block).
//
// Usage: dense_bench [--full] [--sizes 8,64,...] [--only <part of a case
// name>]. Without --full the slow cases stop early (eig, svd, least squares
// and the single precision solver paths at 256; qr and the double complex
// solver paths at 1000), so that a run takes a few minutes; sizes alone are
// run from 256 up.
#include <immintrin.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench_timing.h"
#include "handlers.h"
#include "host.h"
#include "lapack.h"
#include "libkr.h"

namespace {

using korvel::numfactor::Lapack;

// ------------------------------------------------------------- the table
struct HandlerSpan {
    std::string_view name;
    std::size_t entries;
};
#define KORVEL_BENCH_SPAN(name, entries) HandlerSpan{#name, entries},
constexpr HandlerSpan kHandlers[] = {KORVEL_NUMFACTOR_HANDLERS(KORVEL_BENCH_SPAN)};
#undef KORVEL_BENCH_SPAN

// The first table entry of a handler.
constexpr std::size_t entryOf(std::string_view handler) {
    std::size_t at = 0;
    for (const auto& h : kHandlers) {
        if (h.name == handler) return at;
        at += h.entries;
    }
    return static_cast<std::size_t>(-1);
}

korvel::host::BuiltinLibrary* library() {
    static auto lib =
        korvel::host::BuiltinLibrary::load(std::string(KORVEL_BENCH_STAGE) + "/bin/win32/libovnumfactor.dll",
                                           "numfactor");
    return lib.get();
}

void callBuiltin(std::size_t entry, int nlhs, const std::vector<const krArray*>& args) {
    korvel::host::CallResult r = library()->call(entry, nlhs, args);
    if (!r.ok()) {
        std::fprintf(stderr, "builtin entry %zu raised: %s\n", entry, r.error->message.c_str());
        std::abort();
    }
}

// ------------------------------------------------------------- operands
template <class E>
struct Real {
    using type = E;
};
template <class R>
struct Real<std::complex<R>> {
    using type = R;
};
template <class E>
using RealOf = typename Real<E>::type;
template <class E>
constexpr bool kComplex = !std::is_same_v<E, RealOf<E>>;

// Uninitialised memory from malloc, as a program's fresh output would be;
// blocks of 4 MiB and more are advised to use huge pages before they are
// touched, as array libraries commonly do (without it, the raw side would
// fault through every page of the larger outputs and look slow for it).
template <class E>
class Fresh {
public:
    explicit Fresh(std::size_t count) : p_(static_cast<E*>(std::malloc(std::max<std::size_t>(count, 1) * sizeof(E)))) {
        if (!p_) std::abort();
        const std::size_t bytes = count * sizeof(E), huge = std::size_t{2} << 20;
        if (bytes >= 2 * huge) {
            const auto start = (reinterpret_cast<std::uintptr_t>(p_) + huge - 1) / huge * huge;
            const auto end = (reinterpret_cast<std::uintptr_t>(p_) + bytes) / huge * huge;
            if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
        }
    }
    Fresh(const E* from, std::size_t count) : Fresh(count) { std::memcpy(p_, from, count * sizeof(E)); }
    ~Fresh() { std::free(p_); }
    Fresh(const Fresh&) = delete;
    Fresh& operator=(const Fresh&) = delete;
    E* get() const { return p_; }
    E& operator[](std::size_t i) const { return p_[i]; }

private:
    E* p_;
};

// The same matrix twice: interleaved for the raw side, split in an array
// for the builtin.
template <class E>
struct Operand {
    int rows = 0, cols = 0;
    std::vector<E> data;
    std::shared_ptr<krArray> array;
    std::size_t count() const { return data.size(); }
};

enum class Shape { General, Upper, Hermitian, Indefinite, Hessenberg };

template <class E>
Operand<E> makeOperand(int rows, int cols, Shape shape, std::mt19937& gen) {
    using R = RealOf<E>;
    std::uniform_real_distribution<R> d(-1, 1);
    Operand<E> op;
    op.rows = rows;
    op.cols = cols;
    op.data.resize(static_cast<std::size_t>(rows) * cols);
    auto at = [&](int i, int j) -> E& { return op.data[i + static_cast<std::size_t>(j) * rows]; };
    for (auto& x : op.data) {
        if constexpr (kComplex<E>)
            x = E(d(gen), d(gen));
        else
            x = d(gen);
    }
    if (shape == Shape::Hermitian || shape == Shape::Indefinite) {
        for (int j = 0; j < cols; ++j) {
            for (int i = 0; i < j; ++i) {
                if constexpr (kComplex<E>)
                    at(i, j) = std::conj(at(j, i));
                else
                    at(i, j) = at(j, i);
            }
            // Positive definite by diagonal dominance, or indefinite with
            // signs alternating on the diagonal.
            const R diag = shape == Shape::Hermitian || j % 2 == 0 ? R(rows) : R(-rows);
            at(j, j) = E(diag);
        }
    } else if (rows == cols) {
        for (int j = 0; j < cols; ++j) {
            at(j, j) += E(R(rows));  // well conditioned, nothing else in common
            for (int i = j + 1 + (shape == Shape::Hessenberg); i < rows; ++i)
                if (shape != Shape::General) at(i, j) = E(0);
        }
    }
    const krClassID cls = std::is_same_v<R, float> ? krSINGLE_CLASS : krDOUBLE_CLASS;
    krArray* a = krCreateNumericMatrix_730(rows, cols, cls, kComplex<E> ? krCOMPLEX : krREAL);
    R* re = static_cast<R*>(krGetData(a));
    R* im = static_cast<R*>(krGetImagData(a));
    for (std::size_t k = 0; k < op.count(); ++k) {
        re[k] = std::real(op.data[k]);
        if (im) im[k] = std::imag(op.data[k]);
    }
    op.array.reset(a, krDestroyArray);
    return op;
}

// ----------------------------------------------------- raw left division
// The same LAPACK sequence the builtin runs for each path, on fresh copies.
template <class E>
void rawLU(const Operand<E>& A, const Operand<E>& B) {
    using L = Lapack<E>;
    using R = RealOf<E>;
    const int n = A.rows, nrhs = B.cols;
    int info = 0;
    R rcond = 0;
    Fresh<E> a(A.data.data(), A.count()), x(B.data.data(), B.count()), work(4 * n);
    Fresh<int> ipiv(n);
    if constexpr (kComplex<E>) {
        Fresh<R> rwork(2 * n);
        const R anorm = L::lange("1", &n, &n, a.get(), &n, rwork.get());
        L::getrf(&n, &n, a.get(), &n, ipiv.get(), &info);
        L::gecon("1", &n, a.get(), &n, &anorm, &rcond, work.get(), rwork.get(), &info);
    } else {
        Fresh<int> iwork(n);
        const R anorm = L::lange("1", &n, &n, a.get(), &n, work.get());
        L::getrf(&n, &n, a.get(), &n, ipiv.get(), &info);
        L::gecon("1", &n, a.get(), &n, &anorm, &rcond, work.get(), iwork.get(), &info);
    }
    L::getrs("N", &n, &nrhs, a.get(), &n, ipiv.get(), x.get(), &n, &info);
}

// The upper triangle of a column-major n-by-n matrix from its lower one,
// 32-by-32 tile by tile so that the strided side stays in cache.
void fillUpperFromLower(std::size_t n, double* c) {
    constexpr std::size_t tile = 32;
    for (std::size_t jb = 0; jb < n; jb += tile)
        for (std::size_t ib = jb; ib < n; ib += tile)
            for (std::size_t i = std::max(ib, jb + 1); i < std::min(ib + tile, n); ++i)
                for (std::size_t j = jb; j < std::min({jb + tile, n, i}); ++j) c[j + i * n] = c[i + j * n];
}

template <class E>
void rawTriangular(const Operand<E>& A, const Operand<E>& B) {
    using L = Lapack<E>;
    const int n = A.rows, nrhs = B.cols, inc = 1;
    const E one(1);
    Fresh<E> x(B.data.data(), B.count());
    if (nrhs == 1)
        L::trsv("U", "N", "N", &n, A.data.data(), &n, x.get(), &inc);
    else
        L::trsm("L", "U", "N", "N", &n, &nrhs, &one, A.data.data(), &n, x.get(), &n);
}

// What a caller who does not know that A is upper triangular runs before
// the triangular solve: every entry below the diagonal (both parts of a
// complex one) compared with zero, a column at a time, four or eight lanes
// at once with the instructions the builtin's own test uses.
template <class E>
__attribute__((target("avx2"))) bool strictlyLowerIsZeroWide(const Operand<E>& A) {
    using R = RealOf<E>;
    constexpr std::size_t parts = kComplex<E> ? 2 : 1, lanes = 32 / sizeof(R);
    const std::size_t n = static_cast<std::size_t>(A.rows);
    const R* base = reinterpret_cast<const R*>(A.data.data());
    for (std::size_t j = 0; j + 1 < n; ++j) {
        const R* below = base + (j * n + j + 1) * parts;
        const std::size_t len = (n - j - 1) * parts;
        std::size_t i = 0;
        bool nonzero = false;
        if constexpr (std::is_same_v<R, double>) {
            __m256d any = _mm256_setzero_pd();
            for (; i + lanes <= len; i += lanes)
                any = _mm256_or_pd(any, _mm256_cmp_pd(_mm256_loadu_pd(below + i), _mm256_setzero_pd(), _CMP_NEQ_UQ));
            nonzero = !_mm256_testz_pd(any, any);
        } else {
            __m256 any = _mm256_setzero_ps();
            for (; i + lanes <= len; i += lanes)
                any = _mm256_or_ps(any, _mm256_cmp_ps(_mm256_loadu_ps(below + i), _mm256_setzero_ps(), _CMP_NEQ_UQ));
            nonzero = !_mm256_testz_ps(any, any);
        }
        for (; i < len; ++i) nonzero |= below[i] != R(0);
        if (nonzero) return false;
    }
    return true;
}

template <class E>
bool strictlyLowerIsZero(const Operand<E>& A) {
    if (__builtin_cpu_supports("avx2")) return strictlyLowerIsZeroWide(A);
    const std::size_t n = static_cast<std::size_t>(A.rows);
    for (std::size_t j = 0; j + 1 < n; ++j)
        for (std::size_t i = j + 1; i < n; ++i)
            if (A.data[j * n + i] != E(0)) return false;
    return true;
}

template <class E>
void rawTestedTriangular(const Operand<E>& A, const Operand<E>& B) {
    if (!strictlyLowerIsZero(A)) std::abort();  // the operand is upper triangular
    rawTriangular(A, B);
}

template <class E>
void rawCholesky(const Operand<E>& A, const Operand<E>& B) {
    using L = Lapack<E>;
    using R = RealOf<E>;
    const int n = A.rows, nrhs = B.cols;
    int info = 0;
    R rcond = 0;
    Fresh<E> a(A.data.data(), A.count()), x(B.data.data(), B.count()), work(3 * n);
    const R anorm = L::lanhe("1", "U", &n, a.get(), &n, reinterpret_cast<R*>(work.get()));
    L::potrf("U", &n, a.get(), &n, &info);
    L::potrs("U", &n, &nrhs, a.get(), &n, x.get(), &n, &info);
    if constexpr (kComplex<E>) {
        Fresh<R> rwork(n);
        L::pocon("U", &n, a.get(), &n, &anorm, &rcond, work.get(), rwork.get(), &info);
    } else {
        Fresh<int> iwork(n);
        L::pocon("U", &n, a.get(), &n, &anorm, &rcond, work.get(), iwork.get(), &info);
    }
}

template <class E>
void rawRookLDL(const Operand<E>& A, const Operand<E>& B) {
    using L = Lapack<E>;
    using R = RealOf<E>;
    const int n = A.rows, nrhs = B.cols, ask = -1;
    int info = 0;
    R rcond = 0;
    Fresh<E> a(A.data.data(), A.count()), x(B.data.data(), B.count());
    Fresh<int> ipiv(n);
    E query(0);
    L::hetrf_rook("L", &n, a.get(), &n, ipiv.get(), &query, &ask, &info);
    const int lwork = std::max(2 * n, static_cast<int>(std::real(query)));
    Fresh<E> work(lwork);
    const R anorm = L::lanhe("1", "L", &n, a.get(), &n, reinterpret_cast<R*>(work.get()));
    L::hetrf_rook("L", &n, a.get(), &n, ipiv.get(), work.get(), &lwork, &info);
    if constexpr (kComplex<E>) {
        L::hecon_rook("L", &n, a.get(), &n, ipiv.get(), &anorm, &rcond, work.get(), &info);
    } else {
        Fresh<int> iwork(n);
        L::hecon_rook("L", &n, a.get(), &n, ipiv.get(), &anorm, &rcond, work.get(), iwork.get(), &info);
    }
    L::hetrs_rook("L", &n, &nrhs, a.get(), &n, ipiv.get(), x.get(), &n, &info);
}

template <class E>
void rawLeastSquares(const Operand<E>& A, const Operand<E>& B) {
    using L = Lapack<E>;
    using R = RealOf<E>;
    const int m = A.rows, n = A.cols, nrhs = B.cols, ask = -1;
    const char* qtrans = kComplex<E> ? "C" : "T";
    int info = 0;
    Fresh<E> a(A.data.data(), A.count()), b(B.data.data(), B.count()), tau(n), x(static_cast<std::size_t>(n) * nrhs);
    std::vector<int> jpvt(n, 0);
    Fresh<R> rwork(2 * n);
    E q1(0), q2(0);
    auto geqp3 = [&](E* work, const int* lwork) {
        if constexpr (kComplex<E>)
            L::geqp3(&m, &n, a.get(), &m, jpvt.data(), tau.get(), work, lwork, rwork.get(), &info);
        else
            L::geqp3(&m, &n, a.get(), &m, jpvt.data(), tau.get(), work, lwork, &info);
    };
    geqp3(&q1, &ask);
    L::unmqr("L", qtrans, &m, &nrhs, &n, a.get(), &m, tau.get(), b.get(), &m, &q2, &ask, &info);
    const int lwork = std::max(static_cast<int>(std::real(q1)), static_cast<int>(std::real(q2)));
    Fresh<E> work(lwork);
    geqp3(work.get(), &lwork);
    L::unmqr("L", qtrans, &m, &nrhs, &n, a.get(), &m, tau.get(), b.get(), &m, work.get(), &lwork, &info);
    const E one(1);
    L::trsm("L", "U", "N", "N", &n, &nrhs, &one, a.get(), &m, b.get(), &m);
    for (int c = 0; c < nrhs; ++c)
        for (int i = 0; i < n; ++i) x[jpvt[i] - 1 + static_cast<std::size_t>(c) * n] = b[i + static_cast<std::size_t>(c) * m];
}

// ---------------------------------------------------------------- cases
struct Sides {
    std::function<void()> builtin, raw;
};

// A case makes its operands only when it is measured, and they go with it.
struct Case {
    std::string name;
    int maxSize;  // without --full
    std::function<Sides()> make;
};

template <class E>
const char* typeName() {
    if constexpr (std::is_same_v<E, float>) return "single";
    if constexpr (std::is_same_v<E, double>) return "double";
    if constexpr (std::is_same_v<E, std::complex<float>>) return "single complex";
    return "double complex";
}

template <class E>
void addDivisionCases(std::vector<Case>& out, int n) {
    constexpr std::size_t kMldivide = entryOf("kfMldivide");
    const int cap = std::is_same_v<E, double> ? 2048 : std::is_same_v<E, std::complex<double>> ? 1000 : 256;
    const int tallCap = 256;  // column-pivoted QR of tall matrices takes seconds a call from 1000 up
    using Raw = void (*)(const Operand<E>&, const Operand<E>&);
    struct Path {
        const char* name;
        Shape shape;
        Raw raw;
        bool severalRhs;  // an indefinite matrix with several right-hand sides is solved by LU
        bool tall;        // least squares: twice as many rows as columns
    };
    const Path paths[] = {
        {"triangular (raw: no structure test)", Shape::Upper, rawTriangular<E>, true, false},
        {"triangular (raw: structure test)", Shape::Upper, rawTestedTriangular<E>, true, false},
        {"Cholesky", Shape::Hermitian, rawCholesky<E>, true, false},
        {"rook LDL'", Shape::Indefinite, rawRookLDL<E>, false, false},
        {"Hessenberg (raw: LU)", Shape::Hessenberg, rawLU<E>, true, false},
        {"LU", Shape::General, rawLU<E>, true, false},
        {"least squares", Shape::General, rawLeastSquares<E>, true, true},
    };
    for (int nrhs : {1, 16}) {
        for (const Path& p : paths) {
            if (nrhs > 1 && !p.severalRhs) continue;
            const int rows = p.tall ? 2 * n : n;
            out.push_back({std::string("A\\B ") + p.name + " " + typeName<E>() + " rhs " + std::to_string(nrhs),
                           p.tall ? tallCap : cap,
                           [=] {
                               std::mt19937 gen(static_cast<unsigned>(rows + nrhs));
                               auto A = std::make_shared<Operand<E>>(makeOperand<E>(rows, n, p.shape, gen));
                               auto B = std::make_shared<Operand<E>>(makeOperand<E>(rows, nrhs, Shape::General, gen));
                               const Raw raw = p.raw;
                               return Sides{[=] { callBuiltin(kMldivide, 1, {A->array.get(), B->array.get()}); },
                                            [=] { raw(*A, *B); }};
                           }});
        }
    }
}

template <class E>
std::shared_ptr<Operand<E>> square(int n, Shape shape) {
    std::mt19937 gen(static_cast<unsigned>(n) + static_cast<unsigned>(shape));
    return std::make_shared<Operand<E>>(makeOperand<E>(n, n, shape, gen));
}

void addFactorizationCases(std::vector<Case>& out, int n) {
    using L = Lapack<double>;
    using Z = std::complex<double>;
    // One case: its name, its largest size without --full, and the two sides
    // made from its operands (a double matrix A of the shape given, and for
    // the products a second one B; complex ones for the complex product).
    auto add = [&](std::string name, int cap, Shape shape, auto sides) {
        out.push_back({std::move(name), cap, [=] { return sides(square<double>(n, shape)); }});
    };
    std::shared_ptr<krArray> vectorWord(krCreateString("vector"), krDestroyArray);
    std::shared_ptr<krArray> gramCode(krCreateDoubleScalar(6), krDestroyArray);
    const std::size_t count = static_cast<std::size_t>(n) * n;
    auto at = [n](std::size_t i, std::size_t j) { return i + j * static_cast<std::size_t>(n); };
    using Op = std::shared_ptr<Operand<double>>;

    // L, U and P from getrf, each its own fresh output; without P, L takes
    // the row interchanges itself.
    enum class Perm { Matrix, Vector, InL };
    auto rawLu = [=](const Operand<double>& A, Perm form) {
        int info = 0;
        Fresh<double> u(A.data.data(), count);
        Fresh<int> ipiv(n);
        L::getrf(&n, &n, u.get(), &n, ipiv.get(), &info);
        std::vector<int> perm(n);
        for (int i = 0; i < n; ++i) perm[i] = i;
        for (int i = 0; i < n; ++i) std::swap(perm[i], perm[ipiv[i] - 1]);
        Fresh<double> l(count);
        std::memset(l.get(), 0, count * sizeof(double));
        const bool permuted = form == Perm::InL;
        for (int j = 0; j < n; ++j) {
            l[at(permuted ? perm[j] : j, j)] = 1;
            for (int i = j + 1; i < n; ++i) {
                l[at(permuted ? perm[i] : i, j)] = u[at(i, j)];
                u[at(i, j)] = 0;
            }
        }
        if (form == Perm::Matrix) {
            Fresh<double> p(count);
            std::memset(p.get(), 0, count * sizeof(double));
            for (int i = 0; i < n; ++i) p[at(i, perm[i])] = 1;
        } else if (form == Perm::Vector) {
            Fresh<double> p(n);
            for (int i = 0; i < n; ++i) p[i] = perm[i] + 1;
        }
    };
    add("[L,U,P] = lu(A)", 2048, Shape::General, [=](Op A) {
        return Sides{[=] { callBuiltin(entryOf("kfLu"), 3, {A->array.get()}); }, [=] { rawLu(*A, Perm::Matrix); }};
    });
    add("[L,U,p] = lu(A,'vector')", 2048, Shape::General, [=](Op A) {
        return Sides{[=] { callBuiltin(entryOf("kfLu"), 3, {A->array.get(), vectorWord.get()}); },
                     [=] { rawLu(*A, Perm::Vector); }};
    });
    add("[L,U] = lu(A)", 2048, Shape::General, [=](Op A) {
        return Sides{[=] { callBuiltin(entryOf("kfLu"), 2, {A->array.get()}); }, [=] { rawLu(*A, Perm::InL); }};
    });

    add("[Q,R] = qr(A)", 1000, Shape::General, [=](Op A) {
        return Sides{[=] { callBuiltin(entryOf("kfQr"), 2, {A->array.get()}); }, [=] {
                         int info = 0;
                         const int ask = -1;
                         Fresh<double> q(A->data.data(), count), tau(n);
                         double query = 0;
                         L::geqrf(&n, &n, q.get(), &n, tau.get(), &query, &ask, &info);
                         int lwork = static_cast<int>(query);
                         L::orgqr(&n, &n, &n, q.get(), &n, tau.get(), &query, &ask, &info);
                         lwork = std::max(lwork, static_cast<int>(query));
                         Fresh<double> work(lwork);
                         L::geqrf(&n, &n, q.get(), &n, tau.get(), work.get(), &lwork, &info);
                         Fresh<double> r(count);
                         for (int j = 0; j < n; ++j)
                             for (int i = 0; i < n; ++i) r[at(i, j)] = i <= j ? q[at(i, j)] : 0.0;
                         L::orgqr(&n, &n, &n, q.get(), &n, tau.get(), work.get(), &lwork, &info);
                     }};
    });

    add("R = chol(A)", 2048, Shape::Hermitian, [=](Op H) {
        return Sides{[=] { callBuiltin(entryOf("kfChol"), 1, {H->array.get()}); }, [=] {
                         int info = 0;
                         Fresh<double> r(H->data.data(), count);
                         L::potrf("U", &n, r.get(), &n, &info);
                         for (int j = 0; j < n; ++j)
                             for (int i = j + 1; i < n; ++i) r[at(i, j)] = 0;
                     }};
    });

    add("[V,D] = eig(A)", 256, Shape::General, [=](Op A) {
        return Sides{[=] { callBuiltin(entryOf("kfEig"), 2, {A->array.get()}); }, [=] {
                         int info = 0;
                         const int one = 1, ask = -1;
                         Fresh<double> a(A->data.data(), count), wr(n), wi(n), v(count);
                         double query = 0, dummy = 0;
                         L::geev("N", "V", &n, a.get(), &n, wr.get(), wi.get(), &dummy, &one, v.get(), &n, &query,
                                 &ask, &info);
                         const int lwork = static_cast<int>(query);
                         Fresh<double> work(lwork);
                         L::geev("N", "V", &n, a.get(), &n, wr.get(), wi.get(), &dummy, &one, v.get(), &n,
                                 work.get(), &lwork, &info);
                     }};
    });

    add("[U,S,V] = svd(A)", 256, Shape::General, [=](Op A) {
        return Sides{[=] { callBuiltin(entryOf("kfSvd"), 3, {A->array.get()}); }, [=] {
                         int info = 0;
                         const int ask = -1;
                         Fresh<double> a(A->data.data(), count), s(n), u(count), vt(count);
                         double query = 0;
                         L::gesvd("A", "A", &n, &n, a.get(), &n, s.get(), u.get(), &n, vt.get(), &n, &query, &ask,
                                  &info);
                         const int lwork = static_cast<int>(query);
                         Fresh<double> work(lwork);
                         L::gesvd("A", "A", &n, &n, a.get(), &n, s.get(), u.get(), &n, vt.get(), &n, work.get(),
                                  &lwork, &info);
                     }};
    });

    add("inv(A)", 2048, Shape::General, [=](Op A) {
        return Sides{[=] { callBuiltin(entryOf("kfInvDouble"), 1, {A->array.get()}); }, [=] {
                         int info = 0;
                         double rcond = 0;
                         const int lwork = 64 * n;
                         Fresh<double> a(A->data.data(), count), work(lwork);
                         Fresh<int> ipiv(n), iwork(n);
                         const double anorm = L::lange("1", &n, &n, a.get(), &n, work.get());
                         L::getrf(&n, &n, a.get(), &n, ipiv.get(), &info);
                         L::gecon("1", &n, a.get(), &n, &anorm, &rcond, work.get(), iwork.get(), &info);
                         L::getri(&n, a.get(), &n, ipiv.get(), work.get(), &lwork, &info);
                     }};
    });

    add("det(A)", 2048, Shape::General, [=](Op A) {
        return Sides{[=] { callBuiltin(entryOf("kfDetDouble"), 1, {A->array.get()}); }, [=] {
                         int info = 0;
                         Fresh<double> a(A->data.data(), count);
                         Fresh<int> ipiv(n);
                         L::getrf(&n, &n, a.get(), &n, ipiv.get(), &info);
                         volatile double d = 1;
                         for (int i = 0; i < n; ++i) d = d * (ipiv[i] != i + 1 ? -a[at(i, i)] : a[at(i, i)]);
                     }};
    });

    add("A*B double", 2048, Shape::General, [=](Op A) {
        const Op B = square<double>(n, Shape::Hessenberg);  // a second operand unlike A
        return Sides{[=] { callBuiltin(entryOf("kfMtimes"), 1, {A->array.get(), B->array.get()}); }, [=] {
                         const double one = 1, zero = 0;
                         Fresh<double> c(count);
                         L::gemm("N", "N", &n, &n, &n, &one, A->data.data(), &n, B->data.data(), &n, &zero, c.get(),
                                 &n);
                     }};
    });
    out.push_back({"A*B double complex (raw: zgemm)", 2048, [=] {
                       const auto A = square<Z>(n, Shape::General), B = square<Z>(n, Shape::Hessenberg);
                       return Sides{[=] { callBuiltin(entryOf("kfMtimes"), 1, {A->array.get(), B->array.get()}); },
                                    [=] {
                                        const Z one(1), zero(0);
                                        Fresh<Z> c(count);
                                        Lapack<Z>::gemm("N", "N", &n, &n, &n, &one, A->data.data(), &n,
                                                        B->data.data(), &n, &zero, c.get(), &n);
                                    }};
                   }});
    // syrk computes one triangle; a program that needs the product fills the
    // other from it, as numpy does after its syrk.
    add("A'*A double (raw: dsyrk, other triangle filled)", 2048, Shape::General, [=](Op A) {
        return Sides{[=] {
                         callBuiltin(entryOf("kfMtimesTransposed"), 1,
                                     {A->array.get(), A->array.get(), gramCode.get()});
                     },
                     [=] {
                         const double one = 1, zero = 0;
                         Fresh<double> c(count);
                         L::syrk("L", "T", &n, &n, &one, A->data.data(), &n, &zero, c.get(), &n);
                         fillUpperFromLower(static_cast<std::size_t>(n), c.get());
                     }};
    });
}

std::vector<Case> casesFor(int n) {
    std::vector<Case> out;
    addFactorizationCases(out, n);
    addDivisionCases<double>(out, n);
    addDivisionCases<std::complex<double>>(out, n);
    addDivisionCases<float>(out, n);
    addDivisionCases<std::complex<float>>(out, n);
    return out;
}

// Minor page faults of the whole process (BLAS threads included, since the
// first thread to write a fresh page takes its fault).
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The first case at each size grows malloc's heap to its footprint over its
// first two or three calls (the blocks settle into the holes they leave);
// later cases, and the raw side after the builtin, find it ready. So each
// side is called until a call takes no fault (a few times at most) before
// it is timed, and the timing compares repeated calls alone.
void warmUp(const std::function<void()>& call) {
    for (int i = 0; i < 3; ++i) {
        const long before = minorFaults();
        call();
        if (minorFaults() == before) return;
    }
}

// Minor page faults of one call, averaged over a few after the timing: a
// call that reuses its memory takes none, one that maps fresh blocks
// faults through their pages again (or their huge pages) every time.
double faultsPerCall(const std::function<void()>& call) {
    constexpr int calls = 3;
    const long before = minorFaults();
    for (int i = 0; i < calls; ++i) call();
    return static_cast<double>(minorFaults() - before) / calls;
}

int measure(const std::vector<int>& sizes, bool full, const std::string& only) {
    for (int n : sizes) {
        for (const Case& c : casesFor(n)) {
            if (!full && n > c.maxSize) continue;
            if (!only.empty() && c.name.find(only) == std::string::npos) continue;
            const Sides sides = c.make();
            warmUp(sides.builtin);
            warmUp(sides.raw);
            korvel::bench::report(c.name, n, korvel::bench::compare(sides.builtin, sides.raw));
            std::printf("  %-34s %5s %11.1f %11.1f  page faults per call\n", "", "", faultsPerCall(sides.builtin),
                        faultsPerCall(sides.raw));
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool full = false;
    std::vector<int> sizes = {8, 64, 256, 1000, 2048};
    std::vector<std::string> passOn;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full") == 0) {
            full = true;
            passOn.push_back(argv[i]);
        } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
            sizes = korvel::bench::parseSizes(argv[++i]);
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
            passOn.insert(passOn.end(), {"--only", only});
        } else if (i == 1 && std::strcmp(argv[i], "--run") == 0 && i + 1 < argc) {
            ++i;  // a child of this program: its sizes are read below
        } else {
            std::fprintf(stderr, "usage: %s [--full] [--sizes 8,64,...] [--only <part of a case name>]\n", argv[0]);
            return 2;
        }
    }
    if (argc > 2 && std::strcmp(argv[1], "--run") == 0) return measure(korvel::bench::parseSizes(argv[2]), full, only);
    const unsigned several = std::min(3u, std::max(1u, std::thread::hardware_concurrency()));
    std::printf("dense builtins against raw LAPACK/BLAS; the machine is shared, so figures are noisy\n");
    std::printf("  %-34s %5s %11s %11s  %s\n", "case", "n", "builtin [s]", "raw [s]", "ratio [range] x trials");
    korvel::bench::Runner runner(argv[0], sizes, several > 1 ? std::vector<unsigned>{1, several} : std::vector<unsigned>{1},
                                 passOn);
    return runner.run(256);
}
