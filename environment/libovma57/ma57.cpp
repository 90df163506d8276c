// Sparse symmetric indefinite LDL' (libovma57.dll).
//
// The analysis orders the pattern with AMD and predicts the factor's size
// from the elimination tree. The factorization eliminates in that order on
// the active submatrix, held as one hash map per variable: a 1-by-1 pivot is
// taken when its diagonal passes the threshold test against the largest
// entry of its column; otherwise a 2-by-2 pivot with the next variable in
// the order is tried when that one is a neighbour (its elimination-tree
// parent, so the pair adds no fill), and when that fails too the variable is
// delayed to just past its first neighbour whose entry passes the threshold,
// whose update usually makes it pivotable. When every remaining variable has
// been delayed since the last pivot, a Bunch-Kaufman choice is taken (a zero
// pivot when nothing of it is left above the zero tolerance). Delayed pivots
// can make the factor larger than forecast; the caller then grows FACT or
// IFACT and calls again.
//
// Layouts (private to this library, read back by ma57dd and ma57lf):
//   KEEP:  order[N] | header[8] | row[NE] | col[NE] (0-based, -1 ignored)
//   IFACT: header[8] | perm[N] | Lstart[N+1] | Lrow[nnzL] | block[N]
//   FACT:  Lval[nnzL] | Ddiag[N] | Doff[N] | scale[N]
// block: 0 zero pivot, 1 a 1-by-1 pivot, 2 and 3 the two halves of a 2-by-2.
#include "ma57.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "amd.h"

namespace {

constexpr int kKeepMagic = 57001;
constexpr int kFactMagic = 57002;
constexpr int kHeader = 8;

// INFO, ICNTL, ... are numbered from 1 in the calling sequences.
inline int& at(int* record, int k) { return record[k - 1]; }
inline int at(const int* record, int k) { return record[k - 1]; }
inline double& at(double* record, int k) { return record[k - 1]; }
inline double at(const double* record, int k) { return record[k - 1]; }

std::int64_t keepLength(std::int64_t n, std::int64_t ne) { return n + kHeader + 2 * ne; }
std::int64_t ifactLength(std::int64_t n, std::int64_t nnzL) { return kHeader + 3 * n + 1 + nnzL; }
std::int64_t factLength(std::int64_t n, std::int64_t nnzL) { return nnzL + 3 * n; }

// The analysis as ma57ad leaves it in KEEP.
struct KeepView {
    const int* order;
    const int* header;  // magic, n, ne, predicted nnzL, largest front, scaled, -, -
    const int* row;
    const int* col;
    int n;
    int ne;
};

bool readKeep(int n, int ne, const int* keep, KeepView& v) {
    v.order = keep;
    v.header = keep + n;
    if (v.header[0] != kKeepMagic || v.header[1] != n || v.header[2] != ne) return false;
    v.row = v.header + kHeader;
    v.col = v.row + ne;
    v.n = n;
    v.ne = ne;
    return true;
}

// The factorization as ma57bd leaves it in FACT and IFACT.
struct FactorView {
    int n = 0;
    int nnzL = 0;
    int rank = 0;
    bool scaled = false;
    const int* perm = nullptr;
    const int* lstart = nullptr;
    const int* lrow = nullptr;
    const int* block = nullptr;
    const double* lval = nullptr;
    const double* ddiag = nullptr;
    const double* doff = nullptr;
    const double* scale = nullptr;
};

bool readFactors(int n, const double* fact, int lfact, const int* ifact, int lifact, FactorView& f) {
    if (lifact < kHeader || ifact[0] != kFactMagic || ifact[1] != n) return false;
    f.n = n;
    f.nnzL = ifact[2];
    f.rank = ifact[3];
    f.scaled = ifact[4] != 0;
    if (f.nnzL < 0 || lifact < ifactLength(n, f.nnzL) || lfact < factLength(n, f.nnzL)) return false;
    f.perm = ifact + kHeader;
    f.lstart = f.perm + n;
    f.lrow = f.lstart + n + 1;
    f.block = f.lrow + f.nnzL;
    f.lval = fact;
    f.ddiag = fact + f.nnzL;
    f.doff = f.ddiag + n;
    f.scale = f.doff + n;
    return true;
}

// Full symmetric pattern of the triplets in compressed columns (for AMD and
// the elimination tree), diagonal left out.
struct Pattern {
    std::vector<int> start;
    std::vector<int> index;
};

Pattern symmetricPattern(int n, const KeepView& k) {
    std::vector<std::vector<int>> cols(n);
    for (int e = 0; e < k.ne; ++e) {
        const int i = k.row[e], j = k.col[e];
        if (i < 0 || i == j) continue;
        cols[j].push_back(i);
        cols[i].push_back(j);
    }
    Pattern p;
    p.start.assign(n + 1, 0);
    for (int j = 0; j < n; ++j) {
        std::sort(cols[j].begin(), cols[j].end());
        cols[j].erase(std::unique(cols[j].begin(), cols[j].end()), cols[j].end());
        p.start[j + 1] = p.start[j] + static_cast<int>(cols[j].size());
    }
    p.index.reserve(p.start[n] + 1);  // never a null block, also without off-diagonals
    for (int j = 0; j < n; ++j) p.index.insert(p.index.end(), cols[j].begin(), cols[j].end());
    return p;
}

// Column counts of the Cholesky factor of the pattern in the given order
// (strictly below the diagonal), by walking each row's subtree of the
// elimination tree.
std::vector<int> factorColumnCounts(int n, const Pattern& p, const int* order) {
    std::vector<int> position(n);
    for (int k = 0; k < n; ++k) position[order[k]] = k;
    std::vector<int> parent(n, -1), ancestor(n, -1), mark(n, -1), count(n, 0);
    // Elimination tree (Liu), over the permuted upper triangle.
    for (int k = 0; k < n; ++k) {
        const int v = order[k];
        for (int q = p.start[v]; q < p.start[v + 1]; ++q) {
            int i = position[p.index[q]];
            while (i != -1 && i < k) {
                const int next = ancestor[i];
                ancestor[i] = k;
                if (next == -1) parent[i] = k;
                i = next;
            }
        }
    }
    for (int k = 0; k < n; ++k) {
        mark[k] = k;
        const int v = order[k];
        for (int q = p.start[v]; q < p.start[v + 1]; ++q) {
            for (int i = position[p.index[q]]; i < k && mark[i] != k; i = parent[i]) {
                ++count[i];
                mark[i] = k;
            }
        }
    }
    return count;
}

// Symmetric equilibration: a few sweeps that bring the largest entry of each
// row of S*A*S towards 1.
std::vector<double> symmetricScaling(int n, const KeepView& k, const double* a) {
    std::vector<double> s(n, 1.0), rowMax(n);
    for (int sweep = 0; sweep < 8; ++sweep) {
        std::fill(rowMax.begin(), rowMax.end(), 0.0);
        for (int e = 0; e < k.ne; ++e) {
            const int i = k.row[e], j = k.col[e];
            if (i < 0) continue;
            const double v = std::fabs(s[i] * a[e] * s[j]);
            rowMax[i] = std::max(rowMax[i], v);
            rowMax[j] = std::max(rowMax[j], v);
        }
        for (int i = 0; i < n; ++i) {
            if (rowMax[i] > 0 && std::isfinite(rowMax[i])) s[i] /= std::sqrt(rowMax[i]);
        }
    }
    return s;
}

// The numeric factorization, in memory of its own.
struct Factorization {
    std::vector<int> perm;                                // variable at each position
    std::vector<int> block;                               // per position
    std::vector<double> ddiag, doff;                      // per position
    std::vector<std::vector<std::pair<int, double>>> L;   // per position: (variable, value)
    std::vector<double> scale;
    int rank = 0;
    int twoByTwo = 0;
    int delayed = 0;
    int negative = 0;
    int largestFront = 0;
    double flops = 0;
    double maxEntry = 0;
};

class Eliminator {
public:
    Eliminator(int n, double threshold, double zeroTol)
        : n_(n), u_(threshold), zeroTol_(zeroTol), off_(n), diag_(n), keys_(n) {}

    void add(int i, int j, double v) {
        if (i == j) {
            diag_[i] += v;
        } else {
            off_[i][j] += v;
            off_[j][i] += v;
        }
    }

    void run(const int* order, Factorization& f) {
        for (int k = 0; k < n_; ++k) enqueue(order[k], {k, 0});
        std::size_t delaysInARow = 0;
        f.L.reserve(n_);
        while (!queue_.empty()) {
            const int c = queue_.begin()->second;
            queue_.erase(queue_.begin());
            f.largestFront = std::max(f.largestFront, static_cast<int>(off_[c].size()) + 1);
            const auto [amax, r] = largestOff(c, -1);
            const double d = diag_[c];
            if (amax <= zeroTol_) {
                if (std::fabs(d) <= zeroTol_) {
                    zeroPivot(c, f);
                } else {
                    oneByOne(c, f);
                }
            } else if (std::fabs(d) >= u_ * amax && std::fabs(d) > zeroTol_) {
                oneByOne(c, f);
            } else if (const int next = queue_.empty() ? -1 : queue_.begin()->second;
                       next != -1 && off_[c].count(next) && twoByTwoPasses(c, next)) {
                // The next variable neighbours c, so it is c's parent in the
                // elimination tree and this pair adds no fill to the forecast.
                dequeue(next);
                twoByTwo(c, next, f);
            } else if (delaysInARow <= queue_.size()) {
                // Just past its first neighbour with an entry that passes the
                // threshold c has taken that neighbour's update and usually
                // passes itself; pairing with a later variable, or delaying c
                // to the very end, would fill far beyond the forecast.
                enqueue(c, {keys_[firstStrongNeighbour(c, amax)].first, ++delaySerial_});
                ++f.delayed;
                ++delaysInARow;
                continue;
            } else {
                stalledPivot(c, r, amax, f);
            }
            delaysInARow = 0;
        }
    }

private:
    // Queue position: the analysed position, then the serial of the delay
    // that put the variable just past another one.
    using Key = std::pair<int, std::int64_t>;

    void enqueue(int v, Key key) {
        keys_[v] = key;
        queue_.emplace(key, v);
    }

    void dequeue(int v) { queue_.erase({keys_[v], v}); }

    // The active neighbour of c that comes first in the queue among those
    // whose entry passes the threshold against the column's largest.
    int firstStrongNeighbour(int c, double amax) const {
        int first = -1;
        for (const auto& [v, x] : off_[c]) {
            if (std::fabs(x) >= u_ * amax && (first == -1 || keys_[v] < keys_[first])) first = v;
        }
        return first;
    }

    // Every variable left has failed the threshold tests since the last
    // pivot: Bunch and Kaufman's choice with the largest entry r of c's
    // column, which bounds the growth without a threshold to meet.
    void stalledPivot(int c, int r, double amax, Factorization& f) {
        constexpr double alpha = 0.6403882032022076;  // (1 + sqrt(17)) / 8
        const double d = diag_[c];
        const double sigma = largestOff(r, -1).first;
        if (std::fabs(d) * sigma >= alpha * amax * amax && std::fabs(d) > zeroTol_) {
            oneByOne(c, f);
        } else if (std::fabs(diag_[r]) >= alpha * sigma && std::fabs(diag_[r]) > zeroTol_) {
            dequeue(r);
            oneByOne(r, f);
            enqueue(c, keys_[c]);
        } else if (std::fabs(twoByTwoDet(c, r)) > zeroTol_) {
            dequeue(r);
            twoByTwo(c, r, f);
        } else if (std::fabs(d) > zeroTol_) {
            oneByOne(c, f);
        } else {
            zeroPivot(c, f);
        }
    }

    // Largest |off-diagonal| of column c (rows other than `skip`), ties to
    // the lower index so that the result does not depend on hash order.
    std::pair<double, int> largestOff(int c, int skip) const {
        double best = 0;
        int row = -1;
        for (const auto& [u, v] : off_[c]) {
            if (u == skip) continue;
            const double m = std::fabs(v);
            if (m > best || (m == best && row != -1 && u < row)) {
                best = m;
                row = u;
            }
        }
        return {best, row};
    }

    double twoByTwoDet(int c, int r) const {
        const double b = off_[c].at(r);
        return diag_[c] * diag_[r] - b * b;
    }

    // Threshold test of the 2-by-2 pivot (c, r): every entry of its columns
    // multiplied by the block's inverse stays below 1/u.
    bool twoByTwoPasses(int c, int r) const {
        const double a = diag_[c], e = diag_[r], b = off_[c].at(r);
        const double det = a * e - b * b;
        if (!(std::fabs(det) > zeroTol_)) return false;
        const double gc = largestOff(c, r).first, gr = largestOff(r, c).first;
        const double limit = std::fabs(det) / u_;
        return std::fabs(e) * gc + std::fabs(b) * gr <= limit && std::fabs(b) * gc + std::fabs(a) * gr <= limit;
    }

    // The active neighbours of a pivot, sorted, and the pivot removed from
    // their columns.
    std::vector<std::pair<int, double>> detach(int c) {
        std::vector<std::pair<int, double>> col(off_[c].begin(), off_[c].end());
        std::sort(col.begin(), col.end());
        for (const auto& entry : col) off_[entry.first].erase(c);
        off_[c].clear();
        return col;
    }

    void subtract(int i, int j, double v) {
        if (i == j) {
            diag_[i] -= v;
        } else {
            off_[i][j] -= v;
            off_[j][i] -= v;
        }
    }

    void zeroPivot(int c, Factorization& f) {
        detach(c);
        f.perm.push_back(c);
        f.block.push_back(0);
        f.ddiag.push_back(0);
        f.doff.push_back(0);
        f.L.emplace_back();
    }

    void oneByOne(int c, Factorization& f) {
        const double d = diag_[c];
        auto col = detach(c);
        std::vector<std::pair<int, double>> l;
        l.reserve(col.size());
        for (const auto& [u, v] : col) l.emplace_back(u, v / d);
        for (std::size_t p = 0; p < col.size(); ++p) {
            for (std::size_t q = p; q < col.size(); ++q) subtract(col[p].first, col[q].first, l[p].second * col[q].second);
        }
        f.flops += double(col.size()) * double(col.size() + 1);
        f.perm.push_back(c);
        f.block.push_back(1);
        f.ddiag.push_back(d);
        f.doff.push_back(0);
        f.L.push_back(std::move(l));
        ++f.rank;
        if (d < 0) ++f.negative;
    }

    void twoByTwo(int c, int r, Factorization& f) {
        const double a = diag_[c], e = diag_[r], b = off_[c].at(r);
        const double det = a * e - b * b;
        auto colC = detach(c);
        auto colR = detach(r);
        // Rows of the two columns, merged: x_u = (A(u,c), A(u,r)).
        std::vector<int> rows;
        for (const auto& entry : colC) if (entry.first != r) rows.push_back(entry.first);
        for (const auto& entry : colR) if (entry.first != c) rows.push_back(entry.first);
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        auto valueIn = [](const std::vector<std::pair<int, double>>& col, int u) {
            auto it = std::lower_bound(col.begin(), col.end(), std::make_pair(u, -std::numeric_limits<double>::infinity()));
            return (it != col.end() && it->first == u) ? it->second : 0.0;
        };
        std::vector<double> x1(rows.size()), x2(rows.size());
        std::vector<std::pair<int, double>> lc, lr;
        for (std::size_t p = 0; p < rows.size(); ++p) {
            x1[p] = valueIn(colC, rows[p]);
            x2[p] = valueIn(colR, rows[p]);
            lc.emplace_back(rows[p], (e * x1[p] - b * x2[p]) / det);
            lr.emplace_back(rows[p], (a * x2[p] - b * x1[p]) / det);
        }
        for (std::size_t p = 0; p < rows.size(); ++p) {
            for (std::size_t q = p; q < rows.size(); ++q) {
                subtract(rows[p], rows[q], lc[p].second * x1[q] + lr[p].second * x2[q]);
            }
        }
        f.flops += 2.0 * double(rows.size()) * double(rows.size() + 1);
        f.perm.push_back(c);
        f.perm.push_back(r);
        f.block.push_back(2);
        f.block.push_back(3);
        f.ddiag.push_back(a);
        f.ddiag.push_back(e);
        f.doff.push_back(b);
        f.doff.push_back(0);
        f.L.push_back(std::move(lc));
        f.L.push_back(std::move(lr));
        f.rank += 2;
        ++f.twoByTwo;
        if (det < 0) {
            f.negative += 1;
        } else if (a + e < 0) {
            f.negative += 2;
        }
    }

    int n_;
    double u_;
    double zeroTol_;
    std::vector<std::unordered_map<int, double>> off_;
    std::vector<double> diag_;
    std::vector<Key> keys_;
    std::set<std::pair<Key, int>> queue_;
    std::int64_t delaySerial_ = 0;
};

// Solves P'*S*A*S*P = L*D*L' for one right-hand side in place (x holds b).
void solveWithFactors(const FactorView& f, double* x, std::vector<double>& z) {
    const int n = f.n;
    z.resize(n);
    for (int k = 0; k < n; ++k) z[k] = x[f.perm[k]] * (f.scaled ? f.scale[f.perm[k]] : 1.0);
    for (int k = 0; k < n; ++k) {
        const double zk = z[k];
        if (zk == 0) continue;
        for (int q = f.lstart[k]; q < f.lstart[k + 1]; ++q) z[f.lrow[q]] -= f.lval[q] * zk;
    }
    for (int k = 0; k < n; ++k) {
        switch (f.block[k]) {
            case 1: z[k] /= f.ddiag[k]; break;
            case 2: {
                const double a = f.ddiag[k], e = f.ddiag[k + 1], b = f.doff[k];
                const double det = a * e - b * b;
                const double z1 = z[k], z2 = z[k + 1];
                z[k] = (e * z1 - b * z2) / det;
                z[k + 1] = (a * z2 - b * z1) / det;
                ++k;
                break;
            }
            default: z[k] = 0; break;
        }
    }
    for (int k = n - 1; k >= 0; --k) {
        double s = z[k];
        for (int q = f.lstart[k]; q < f.lstart[k + 1]; ++q) s -= f.lval[q] * z[f.lrow[q]];
        z[k] = s;
    }
    for (int k = 0; k < n; ++k) x[f.perm[k]] = z[k] * (f.scaled ? f.scale[f.perm[k]] : 1.0);
}

// y = A*x over the triplets (each off-diagonal entry stands for both of its
// mirror positions); absy = |A|*|x| when wanted.
void multiply(int n, int ne, const double* a, const int* irn, const int* jcn, const double* x, double* y,
              double* absy) {
    std::fill(y, y + n, 0.0);
    if (absy) std::fill(absy, absy + n, 0.0);
    for (int e = 0; e < ne; ++e) {
        const int i = irn[e] - 1, j = jcn[e] - 1;
        if (i < 0 || j < 0 || i >= n || j >= n) continue;
        y[i] += a[e] * x[j];
        if (absy) absy[i] += std::fabs(a[e] * x[j]);
        if (i != j) {
            y[j] += a[e] * x[i];
            if (absy) absy[j] += std::fabs(a[e] * x[i]);
        }
    }
}

double oneNorm(int n, int ne, const double* a, const int* irn, const int* jcn) {
    std::vector<double> colSum(n, 0.0);
    for (int e = 0; e < ne; ++e) {
        const int i = irn[e] - 1, j = jcn[e] - 1;
        if (i < 0 || j < 0 || i >= n || j >= n) continue;
        colSum[j] += std::fabs(a[e]);
        if (i != j) colSum[i] += std::fabs(a[e]);
    }
    return n ? *std::max_element(colSum.begin(), colSum.end()) : 0.0;
}

// Hager's estimate of the 1-norm of A's inverse (A symmetric, so the
// transposed solves are plain solves).
double inverseNormEstimate(const FactorView& f, std::vector<double>& z) {
    const int n = f.n;
    std::vector<double> x(n, 1.0 / n), xi(n);
    double est = 0;
    for (int iter = 0; iter < 5; ++iter) {
        solveWithFactors(f, x.data(), z);
        double norm = 0;
        for (double v : x) norm += std::fabs(v);
        if (iter > 0 && norm <= est) break;
        est = norm;
        for (int i = 0; i < n; ++i) xi[i] = x[i] >= 0 ? 1.0 : -1.0;
        solveWithFactors(f, xi.data(), z);
        int jmax = 0;
        for (int i = 1; i < n; ++i) {
            if (std::fabs(xi[i]) > std::fabs(xi[jmax])) jmax = i;
        }
        std::fill(x.begin(), x.end(), 0.0);
        x[jmax] = 1.0;
    }
    return est;
}

// Clears the information records and refuses an order below 1 (-1) or a
// negative entry count (-2).
bool startCall(int n, int ne, int* INFO, double* RINFO) {
    std::fill(INFO, INFO + KORVEL_MA57_INFO, 0);
    std::fill(RINFO, RINFO + KORVEL_MA57_RINFO, 0.0);
    at(INFO, 1) = n < 1 ? -1 : ne < 0 ? -2 : 0;
    return at(INFO, 1) == 0;
}

template <class Body>
void guarded(int* INFO, Body&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        at(INFO, 1) = -10;
    } catch (...) {
        at(INFO, 1) = -10;
    }
}

}  // namespace

void ma57id(double* CNTL, int* ICNTL) {
    std::fill(ICNTL, ICNTL + KORVEL_MA57_ICNTL, 0);
    std::fill(CNTL, CNTL + KORVEL_MA57_CNTL, 0.0);
    at(ICNTL, 1) = 6;
    at(ICNTL, 2) = 6;
    at(ICNTL, 3) = 6;
    at(ICNTL, 4) = -1;
    at(ICNTL, 5) = 2;
    at(ICNTL, 6) = 5;
    at(ICNTL, 7) = 1;
    at(ICNTL, 9) = 10;
    at(ICNTL, 11) = 16;
    at(ICNTL, 12) = 16;
    at(ICNTL, 13) = 10;
    at(ICNTL, 14) = 100;
    at(ICNTL, 15) = 1;
    at(CNTL, 1) = 0.01;
    at(CNTL, 2) = 1e-20;
    at(CNTL, 3) = 0.5;
}

void ma57ad(const int* N, const int* NE, const int* IRN, const int* JCN, const int* LKEEP, int* KEEP, int* IWORK,
            const int* ICNTL, int* INFO, double* RINFO) {
    (void)IWORK;
    if (!startCall(*N, *NE, INFO, RINFO)) return;
    const int n = *N, ne = *NE;
    if (*LKEEP < keepLength(n, ne)) {
        at(INFO, 1) = -15;
        at(INFO, 2) = static_cast<int>(std::min<std::int64_t>(keepLength(n, ne), INT32_MAX));
        return;
    }
    guarded(INFO, [&] {
        int* header = KEEP + n;
        int* row = header + kHeader;
        int* col = row + ne;
        int ignored = 0;
        for (int e = 0; e < ne; ++e) {
            const int i = IRN[e], j = JCN[e];
            if (i < 1 || j < 1 || i > n || j > n) {
                row[e] = col[e] = -1;
                ++ignored;
            } else {
                row[e] = i - 1;
                col[e] = j - 1;
            }
        }
        header[0] = kKeepMagic;
        header[1] = n;
        header[2] = ne;
        KeepView k;
        readKeep(n, ne, KEEP, k);
        const Pattern p = symmetricPattern(n, k);
        bool userOrder = at(ICNTL, 6) == 1;
        if (userOrder) {
            std::vector<char> seen(n, 0);
            for (int i = 0; i < n && userOrder; ++i) {
                const int v = KEEP[i] - 1;
                userOrder = v >= 0 && v < n && !seen[v];
                if (userOrder) seen[v] = 1;
            }
            for (int i = 0; userOrder && i < n; ++i) KEEP[i] -= 1;
        }
        if (!userOrder) {
            double control[AMD_CONTROL], info[AMD_INFO];
            amd_defaults(control);
            if (amd_order(n, p.start.data(), p.index.data(), KEEP, control, info) < AMD_OK) {
                at(INFO, 1) = -10;
                return;
            }
        }
        const std::vector<int> counts = factorColumnCounts(n, p, KEEP);
        std::int64_t nnzL = 0;
        int front = 0;
        double flops = 0;
        for (int c : counts) {
            nnzL += c;
            front = std::max(front, c + 1);
            flops += double(c) * double(c + 1);
        }
        const std::int64_t lfact = factLength(n, nnzL), lifact = ifactLength(n, nnzL);
        if (lfact > INT32_MAX || lifact > INT32_MAX) {
            at(INFO, 1) = -10;
            return;
        }
        header[3] = static_cast<int>(nnzL);
        header[4] = front;
        at(INFO, 1) = ignored ? 1 : 0;
        at(INFO, 3) = ignored;
        at(INFO, 5) = static_cast<int>(nnzL + n);
        at(INFO, 6) = static_cast<int>(lifact);
        at(INFO, 7) = front;
        at(INFO, 8) = n;
        at(INFO, 9) = static_cast<int>(lfact);
        at(INFO, 10) = static_cast<int>(lifact);
        at(INFO, 11) = static_cast<int>(lfact);
        at(INFO, 12) = static_cast<int>(lifact);
        at(INFO, 13) = 0;
        at(RINFO, 1) = double(nnzL);
        at(RINFO, 2) = flops;
    });
}

void ma57bd(const int* N, const int* NE, const double* A, double* FACT, const int* LFACT, int* IFACT,
            const int* LIFACT, const int* LKEEP, const int* KEEP, int* IWORK, const int* ICNTL, const double* CNTL,
            int* INFO, double* RINFO) {
    (void)IWORK;
    if (!startCall(*N, *NE, INFO, RINFO)) return;
    const int n = *N, ne = *NE;
    KeepView k;
    if (*LKEEP < keepLength(n, ne) || !readKeep(n, ne, KEEP, k)) {
        at(INFO, 1) = -16;
        return;
    }
    guarded(INFO, [&] {
        Factorization f;
        f.scale = at(ICNTL, 15) == 1 ? symmetricScaling(n, k, A) : std::vector<double>(n, 1.0);
        const double u = std::clamp(at(CNTL, 1), 0.0, 0.5);
        double maxScaled = 0;
        for (int e = 0; e < ne; ++e) {
            if (k.row[e] < 0) continue;
            f.maxEntry = std::max(f.maxEntry, std::fabs(A[e]));
            maxScaled = std::max(maxScaled, std::fabs(f.scale[k.row[e]] * A[e] * f.scale[k.col[e]]));
        }
        // Rounding leaves the pivots of a singular matrix near n*eps of its
        // largest entry rather than at 0; such pivots count as zero too.
        const double roundoff = 64.0 * n * std::numeric_limits<double>::epsilon() * maxScaled;
        Eliminator elim(n, u, std::max(std::max(at(CNTL, 2), 0.0), roundoff));
        for (int e = 0; e < ne; ++e) {
            if (k.row[e] < 0) continue;
            elim.add(k.row[e], k.col[e], f.scale[k.row[e]] * A[e] * f.scale[k.col[e]]);
        }
        elim.run(k.order, f);

        std::vector<int> position(n);
        for (int p = 0; p < n; ++p) position[f.perm[p]] = p;
        std::int64_t nnzL = 0;
        for (const auto& col : f.L) nnzL += static_cast<std::int64_t>(col.size());
        const std::int64_t needF = factLength(n, nnzL), needI = ifactLength(n, nnzL);
        if (needF > INT32_MAX || needI > INT32_MAX) {
            at(INFO, 1) = -10;
            return;
        }
        at(INFO, 14) = static_cast<int>(nnzL + n + f.twoByTwo);
        at(INFO, 15) = static_cast<int>(needF);
        at(INFO, 16) = static_cast<int>(needI);
        at(INFO, 17) = static_cast<int>(needF);
        at(INFO, 18) = static_cast<int>(needI);
        at(INFO, 19) = static_cast<int>(needF);
        at(INFO, 20) = static_cast<int>(needI);
        at(INFO, 21) = f.largestFront;
        at(INFO, 22) = f.twoByTwo;
        at(INFO, 23) = f.delayed;
        at(INFO, 24) = f.negative;
        at(INFO, 25) = f.rank;
        at(INFO, 31) = n - f.twoByTwo;
        at(RINFO, 3) = f.flops / 2;
        at(RINFO, 4) = f.flops;
        at(RINFO, 16) = *std::min_element(f.scale.begin(), f.scale.end());
        at(RINFO, 17) = *std::max_element(f.scale.begin(), f.scale.end());
        at(RINFO, 18) = f.maxEntry;
        const bool restartable = at(ICNTL, 8) != 0;
        if (*LFACT < needF) {
            at(INFO, 1) = restartable ? 10 : -3;
            return;
        }
        if (*LIFACT < needI) {
            at(INFO, 1) = restartable ? 11 : -4;
            return;
        }
        IFACT[0] = kFactMagic;
        IFACT[1] = n;
        IFACT[2] = static_cast<int>(nnzL);
        IFACT[3] = f.rank;
        IFACT[4] = at(ICNTL, 15) == 1 ? 1 : 0;
        IFACT[5] = f.twoByTwo;
        IFACT[6] = f.negative;
        IFACT[7] = 0;
        int* perm = IFACT + kHeader;
        int* lstart = perm + n;
        int* lrow = lstart + n + 1;
        int* block = lrow + nnzL;
        double* lval = FACT;
        double* ddiag = FACT + nnzL;
        double* doff = ddiag + n;
        double* scale = doff + n;
        lstart[0] = 0;
        for (int p = 0; p < n; ++p) {
            perm[p] = f.perm[p];
            block[p] = f.block[p];
            ddiag[p] = f.ddiag[p];
            doff[p] = f.doff[p];
            scale[p] = f.scale[p];
            std::vector<std::pair<int, double>> col;
            col.reserve(f.L[p].size());
            for (const auto& [var, v] : f.L[p]) col.emplace_back(position[var], v);
            std::sort(col.begin(), col.end());
            int q = lstart[p];
            for (const auto& [r, v] : col) {
                lrow[q] = r;
                lval[q] = v;
                ++q;
            }
            lstart[p + 1] = q;
        }
        at(INFO, 1) = f.rank < n ? 4 : 0;
    });
}

void ma57dd(const int* JOB, const int* N, const int* NE, const double* A, const int* IRN, const int* JCN,
            const double* FACT, const int* LFACT, const int* IFACT, const int* LIFACT, const double* RHS, double* X,
            double* RESID, double* W, int* IW, const int* ICNTL, const double* CNTL, int* INFO, double* RINFO) {
    (void)W;
    (void)IW;
    (void)CNTL;
    if (!startCall(*N, *NE, INFO, RINFO)) return;
    const int n = *N, ne = *NE;
    if (*JOB < 0 || *JOB > 2) {
        at(INFO, 1) = -9;
        return;
    }
    FactorView f;
    if (!readFactors(n, FACT, *LFACT, IFACT, *LIFACT, f)) {
        at(INFO, 1) = -16;
        return;
    }
    guarded(INFO, [&] {
        std::vector<double> z, r(n), absAx(n), d(n);
        if (*JOB != 2) {
            std::copy(RHS, RHS + n, X);
            solveWithFactors(f, X, z);
        }
        const double eps = std::numeric_limits<double>::epsilon();
        auto backwardError = [&] {
            multiply(n, ne, A, IRN, JCN, X, r.data(), absAx.data());
            double omega = 0;
            for (int i = 0; i < n; ++i) {
                r[i] = RHS[i] - r[i];
                const double scale = absAx[i] + std::fabs(RHS[i]);
                if (scale > 0) omega = std::max(omega, std::fabs(r[i]) / scale);
                else if (r[i] != 0) omega = std::numeric_limits<double>::infinity();
            }
            return omega;
        };
        double omega = backwardError();
        int steps = 0;
        for (; steps < std::max(at(ICNTL, 9), 0) && omega > eps; ++steps) {
            d = r;
            solveWithFactors(f, d.data(), z);
            std::vector<double> previous(X, X + n);
            for (int i = 0; i < n; ++i) X[i] += d[i];
            const double next = backwardError();
            if (!(next < omega / 2)) {
                if (!(next < omega)) {
                    std::copy(previous.begin(), previous.end(), X);
                    omega = backwardError();
                } else {
                    omega = next;
                }
                ++steps;
                break;
            }
            omega = next;
        }
        std::copy(r.begin(), r.end(), RESID);
        at(INFO, 30) = steps;
        at(RINFO, 9) = omega;
        if (at(ICNTL, 10) != 0) {
            at(RINFO, 11) = f.rank < n ? std::numeric_limits<double>::infinity()
                                       : oneNorm(n, ne, A, IRN, JCN) * inverseNormEstimate(f, z);
        }
        at(INFO, 1) = 0;
    });
}

void ma57ed(const int* N, const int* IC, int* KEEP, const double* FACT, const int* LFACT, double* NEWFAC,
            const int* LNEW, const int* IFACT, const int* LIFACT, int* NEWIFC, const int* LINEW, int* INFO) {
    (void)N;
    (void)KEEP;
    at(INFO, 1) = 0;
    if (*IC == 0) {
        if (*LNEW < *LFACT) {
            at(INFO, 1) = -7;
            return;
        }
        std::copy(FACT, FACT + *LFACT, NEWFAC);
    } else {
        if (*LINEW < *LIFACT) {
            at(INFO, 1) = -7;
            return;
        }
        std::copy(IFACT, IFACT + *LIFACT, NEWIFC);
    }
}

void ma57lf(const int* N, const double* FACT, const int* LFACT, const int* IFACT, const int* LIFACT, int* IWL,
            int* LROW, double* LVAL, int* LNZ, int* DROW, int* IWD, double* DVAL, int* DNZ, int* PERM1, int* PERM2,
            double* SCALE, int* INFO, const int* ICNTL, int* IW1, int* LCOL, int* DCOL, int* IWN, int* IW2,
            const int* NP1, const int* LD) {
    (void)IWL;
    (void)IWD;
    (void)ICNTL;
    (void)IW1;
    (void)IWN;
    (void)IW2;
    at(INFO, 1) = 0;
    const int n = *N;
    FactorView f;
    if (n < 1 || *NP1 != n + 1 || !readFactors(n, FACT, *LFACT, IFACT, *LIFACT, f)) {
        at(INFO, 1) = n < 1 ? -1 : -16;
        return;
    }
    std::int64_t dCount = 0;
    for (int k = 0; k < n; ++k) dCount += f.block[k] >= 2 ? 2 : 1;
    if (static_cast<std::int64_t>(n) + f.nnzL > *LFACT || dCount > *LD) {
        at(INFO, 1) = -3;
        return;
    }
    int q = 0;
    for (int k = 0; k < n; ++k) {
        LCOL[k] = q + 1;
        LROW[q] = k + 1;
        LVAL[q] = 1.0;
        ++q;
        for (int p = f.lstart[k]; p < f.lstart[k + 1]; ++p) {
            LROW[q] = f.lrow[p] + 1;
            LVAL[q] = f.lval[p];
            ++q;
        }
    }
    LCOL[n] = q + 1;
    *LNZ = q;
    q = 0;
    for (int k = 0; k < n; ++k) {
        DCOL[k] = q + 1;
        if (f.block[k] == 3) {
            DROW[q] = k;
            DVAL[q] = f.doff[k - 1];
            ++q;
        }
        DROW[q] = k + 1;
        DVAL[q] = f.ddiag[k];
        ++q;
        if (f.block[k] == 2) {
            DROW[q] = k + 2;
            DVAL[q] = f.doff[k];
            ++q;
        }
    }
    DCOL[n] = q + 1;
    *DNZ = q;
    for (int k = 0; k < n; ++k) {
        PERM2[k] = f.perm[k] + 1;
        PERM1[f.perm[k]] = k + 1;
        if (f.scaled) SCALE[k] = f.scale[k];
    }
}
