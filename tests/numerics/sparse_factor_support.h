#pragma once
// Helpers of the sparse factorization tests: reproducible sparse test
// matrices, permutations in both result forms, the verbosity setting and
// the text a call prints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "factor_test_support.h"
#include "sparse_test_support.h"

namespace korvel::test::num {

constexpr std::size_t kCholSparse = 7;
constexpr std::size_t kDetSparse = 14;
constexpr std::size_t kLuinc = 37;

// A random m-by-n matrix with about `density` of its entries set, plus a
// diagonal of `diagonal` (where it exists) to steer conditioning.
inline Matrix sprandom(std::size_t m, std::size_t n, double density, unsigned seed, bool complex = false,
                       double diagonal = 0) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-1, 1), pick(0, 1);
    Matrix a(m, n);
    a.complex = complex;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < m; ++i)
            if (pick(gen) < density) a(i, j) = cplx(value(gen), complex ? value(gen) : 0.0);
    for (std::size_t i = 0; i < std::min(m, n); ++i) a(i, i) += diagonal;
    return a;
}

// A symmetric (Hermitian when complex) matrix from the lower part of a
// random one.
inline Matrix sphermitian(std::size_t n, double density, unsigned seed, bool complex = false, double diagonal = 0) {
    Matrix a = sprandom(n, n, density, seed, complex);
    for (std::size_t j = 0; j < n; ++j) {
        a(j, j) = cplx(a(j, j).real() + diagonal, 0);
        for (std::size_t i = j + 1; i < n; ++i) a(j, i) = std::conj(a(i, j));
    }
    return a;
}

// The n-by-n permutation matrix of a 1-based row vector p: P*A = A(p, :).
inline Matrix rowPermutation(const Matrix& p) {
    const std::size_t n = p.v.size();
    Matrix P(n, n);
    for (std::size_t k = 0; k < n; ++k) P(k, static_cast<std::size_t>(p.v[k].real()) - 1) = 1;
    return P;
}

// True when every column and every row holds exactly one 1 and nothing else.
inline bool isPermutationMatrix(const Matrix& P) {
    if (P.rows != P.cols) return false;
    std::vector<int> rowCount(P.rows, 0);
    for (std::size_t j = 0; j < P.cols; ++j) {
        int inColumn = 0;
        for (std::size_t i = 0; i < P.rows; ++i) {
            if (P(i, j) == cplx(1)) {
                ++inColumn;
                ++rowCount[i];
            } else if (P(i, j) != cplx(0)) {
                return false;
            }
        }
        if (inColumn != 1) return false;
    }
    for (int c : rowCount)
        if (c != 1) return false;
    return true;
}

inline bool isLower(const Matrix& m) { return isUpper(ctranspose(m)); }

inline bool hasUnitDiagonal(const Matrix& m) {
    for (std::size_t i = 0; i < std::min(m.rows, m.cols); ++i)
        if (m(i, i) != cplx(1)) return false;
    return true;
}

// Options structures: numeric fields, or one field of any value.
inline Array optionsOf(const std::vector<std::pair<std::string, double>>& numeric) {
    std::vector<std::pair<std::string, Array>> fields;
    for (const auto& [name, value] : numeric) fields.emplace_back(name, scalar(value));
    return structOf(std::move(fields));
}
inline Array optionOf(const std::string& name, Array value) {
    std::vector<std::pair<std::string, Array>> fields;
    fields.emplace_back(name, std::move(value));
    return structOf(std::move(fields));
}

// Sets the sparse solvers' verbosity for the life of the object.
class Verbosity {
public:
    explicit Verbosity(double level) { setSpumoni(level); }
    ~Verbosity() { setSpumoni(0); }
    Verbosity(const Verbosity&) = delete;
    Verbosity& operator=(const Verbosity&) = delete;
};

// Sets one of the ten sparse solver settings (1-based position, as
// sparsfun's "slashset" numbers them) for the life of the object, and puts
// the old value back.
class SolverSetting {
public:
    SolverSetting(std::size_t position, double value) : position_(position) { old_ = exchange(value); }
    ~SolverSetting() { exchange(old_); }
    SolverSetting(const SolverSetting&) = delete;
    SolverSetting& operator=(const SolverSetting&) = delete;

private:
    double exchange(double value) {
        Matrix v(1, 10);
        for (auto& x : v.v) x = -1;
        v(0, position_ - 1) = value;
        Array word = text("slashset"), values = toArray(v);
        CallResult r = call(kSparsfun, 1, {word.get(), values.get()});
        EXPECT_TRUE(r.ok()) << errorId(r);
        return r.ok() ? toMatrix(r.output(0)).v[position_ - 1].real() : 1.0;
    }
    std::size_t position_;
    double old_ = 1.0;
};
constexpr std::size_t kUseCholmod = 8, kUseSuiteSparseQR = 10;

// A path of a builtin chosen by one of the settings: its name and value.
struct SettingPath {
    const char* name;
    double value;
};

// The call's result and what it printed on standard output.
struct TracedCall {
    CallResult result;
    std::string printed;
};

inline TracedCall tracedCall(std::size_t entry, int nlhs, const std::vector<const krArray*>& args) {
    ::testing::internal::CaptureStdout();
    TracedCall t{call(entry, nlhs, args), {}};
    t.printed = ::testing::internal::GetCapturedStdout();
    return t;
}

}  // namespace korvel::test::num
