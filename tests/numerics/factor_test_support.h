#pragma once
// Helpers shared by the tests of the products, factorizations and spectral
// builtins: the table entries they call, shape tests of factors, and tables
// of refused calls.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "numeric_test_support.h"

namespace korvel::test::num {

// Entries of the builtin table.
constexpr std::size_t kBalance = 3;
constexpr std::size_t kChol = 5;
constexpr std::size_t kCholupdate = 10;
constexpr std::size_t kEig = 17;
constexpr std::size_t kEigSparse = 19;
constexpr std::size_t kHessSparse = 21;
constexpr std::size_t kHess = 23;
constexpr std::size_t kLdl = 30;
constexpr std::size_t kLdlSparse = 32;
constexpr std::size_t kLu = 33;
constexpr std::size_t kLuSparse = 35;
constexpr std::size_t kMimofr = 39;
constexpr std::size_t kMpowerInteger = 40;
constexpr std::size_t kMpower = 46;
constexpr std::size_t kNorm = 49;
constexpr std::size_t kOrdeig = 51;
constexpr std::size_t kOrdqz = 53;
constexpr std::size_t kOrdschur = 55;
constexpr std::size_t kQr = 57;
constexpr std::size_t kQrSparse = 59;
constexpr std::size_t kQrupdate = 61;
constexpr std::size_t kQz = 63;
constexpr std::size_t kSchur = 69;
constexpr std::size_t kSvd = 83;
constexpr std::size_t kMtimesInteger = 119;
constexpr std::size_t kMtimes = 125;
constexpr std::size_t kMtimesLogical = 128;
constexpr std::size_t kMtimesTransposed = 129;

// Exactly zero below the diagonal (real and imaginary parts).
inline bool isUpper(const Matrix& m) {
    for (std::size_t j = 0; j < m.cols; ++j)
        for (std::size_t i = j + 1; i < m.rows; ++i)
            if (m(i, j) != cplx(0)) return false;
    return true;
}

// The same stored values under another class label (no rounding).
inline Matrix withClass(Matrix m, krClassID cls) {
    m.cls = cls;
    return m;
}

// A well-conditioned Hermitian positive definite matrix.
inline Matrix spd(std::size_t n, unsigned seed, bool complex, krClassID cls = krDOUBLE_CLASS) {
    const Matrix b = random(n, n, seed, complex);
    Matrix a = ctranspose(b) * b;
    for (std::size_t i = 0; i < n; ++i) a(i, i) = cplx(a(i, i).real() + double(n), 0);
    a.complex = complex;
    return asClass(a, cls);
}

inline std::vector<Matrix> outputs(const CallResult& r) {
    std::vector<Matrix> out;
    for (const auto& a : r.outputs) out.push_back(toMatrix(a.get()));
    return out;
}

// One refused call of an entry: the identifier it must raise and, when not
// empty, the exact text.
struct Refusal {
    int nlhs;
    std::vector<const krArray*> args;
    std::string id;
    std::string message = {};
};

// The same for tables that span several entries.
struct EntryRefusal {
    std::size_t entry;
    int nlhs;
    std::vector<const krArray*> args;
    std::string id;
    std::string message = {};
};

inline void expectError(std::size_t entry, int nlhs, const std::vector<const krArray*>& args, const std::string& id,
                        const std::string& message, std::size_t row) {
    CallResult r = call(entry, nlhs, args);
    EXPECT_EQ(errorId(r), id) << "row " << row << " (entry " << entry << ", " << args.size() << " arguments)";
    if (!message.empty() && r.error) {
        EXPECT_EQ(r.error->message, message) << "row " << row;
    }
}

inline void expectErrors(std::size_t entry, const std::vector<Refusal>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i)
        expectError(entry, cases[i].nlhs, cases[i].args, cases[i].id, cases[i].message, i);
}

inline void expectErrors(const std::vector<EntryRefusal>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i)
        expectError(cases[i].entry, cases[i].nlhs, cases[i].args, cases[i].id, cases[i].message, i);
}

}  // namespace korvel::test::num
