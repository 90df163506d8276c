/*
 * Gets reference spectra for many small problems with one call of oracle. The generated script
 * packs all result vectors into a single column, headed by their number and lengths, and the C++
 * side cuts it back into one column Matrix per expression, in the order given.
 */
#pragma once
// Oracle runs for the spectral tests: several numpy/scipy expressions in one
// interpreter start, each giving a vector (values flattened column-major).
#include <map>
#include <string>
#include <vector>

#include "numeric_test_support.h"

namespace korvel::test::num {

inline std::vector<Matrix> oracleBatch(const std::vector<std::string>& expressions,
                                       const std::map<std::string, Matrix>& inputs) {
    std::string script = "_parts = []\n";
    for (const auto& e : expressions)
        script += "_parts.append(np.atleast_1d(np.asarray(" + e + ")).ravel(order='F').astype(complex))\n";
    script += "out = np.concatenate([[len(_parts)], [len(p) for p in _parts]] + _parts)\n";
    const Matrix all = oracle(script, inputs);
    const std::size_t count = static_cast<std::size_t>(all.v[0].real());
    std::vector<Matrix> parts;
    // Vectors of lengths 2 and 3 arrive as 2, 2, 3 and then five values: the first starts at index
    // 3, the second at 5.
    std::size_t at = 1 + count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t len = static_cast<std::size_t>(all.v[1 + i].real());
        Matrix m(len, 1);
        for (std::size_t k = 0; k < len; ++k) {
            m.v[k] = all.v[at + k];
            // The script makes everything complex, so the flag is set again only where an
            // imaginary part is nonzero.
            m.complex = m.complex || m.v[k].imag() != 0.0;
        }
        at += len;
        parts.push_back(m);
    }
    return parts;
}

}  // namespace korvel::test::num
