#pragma once
// What the tests of the sparse orderings, symbolic analysis and sparsfun
// share: their table entries, a double row as values, and sparsfun calls.
#include <string>
#include <vector>

#include "numeric_test_support.h"

namespace korvel::test::num {

constexpr std::size_t kAmd = 0;
constexpr std::size_t kDmperm = 15;
constexpr std::size_t kSparsfun = 71;
constexpr std::size_t kSymrcm = 85;

// The real values of a full double array, in column order.
inline std::vector<double> rowValues(const krArray* a) {
    const double* p = krGetPr(a);
    return std::vector<double>(p, p + krGetNumberOfElements(a));
}

// sparsfun(keyword, sparse(a)) with nlhs results wanted.
inline CallResult sparsfunCall(const char* keyword, const Matrix& a, int nlhs = 1) {
    Array k = text(keyword);
    Array A = sparse(a);
    return call(kSparsfun, nlhs, {k.get(), A.get()});
}

// Sets the sparse solvers' verbosity.
inline void setSpumoni(double v) {
    Array k = text("spumoni");
    Array value = scalar(v);
    ASSERT_TRUE(call(kSparsfun, 1, {k.get(), value.get()}).ok());
}

}  // namespace korvel::test::num
