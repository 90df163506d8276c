// Sparse symmetric indefinite LDL' (libovma57.dll).
//
// The analysis orders the pattern with AMD and finds the elimination tree,
// the factor's column counts and its supernodes. The factorization is
// multifrontal: each supernode's front gathers its columns' entries and its
// children's contribution blocks in a dense matrix, eliminates what passes
// the threshold tests (1-by-1 pivots, 2-by-2 pivots with the largest entry
// of the column) and hands the rest, with the delayed columns, to its
// parent. Delayed pivots can make the factor larger than forecast; the
// caller then grows FACT or IFACT and calls again, and the factorization
// already made is written out rather than made again.
//
// Layouts (private to this library, read back by ma57dd and ma57lf):
//   KEEP:  order[N] | header[8] | row[NE] | col[NE] (0-based, -1 ignored)
//   IFACT: header[8] | perm[N] | Lstart[N+1] | Lrow[nnzL] | block[N]
//   FACT:  Lval[nnzL] | Ddiag[N] | Doff[N] | scale[N]
// block: 0 zero pivot, 1 a 1-by-1 pivot, 2 and 3 the two halves of a 2-by-2.
#include "entry_guard.h"
#include "ma57.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "amd.h"

extern "C" void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                       const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
                       const double* beta, double* c, const int* ldc, std::size_t, std::size_t);
extern "C" void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
                       const int* lda, const double* x, const int* incx, const double* beta, double* y,
                       const int* incy, std::size_t);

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
    const int* header;  // magic, n, ne, predicted nnzL, largest front, analysis serial, -, -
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

// The triplets in the analysed order, both as the lower triangle (each entry
// in the column of its earlier position, with its triplet index, for the
// assembly) and as the strict upper triangle (the rows of L, for the
// elimination tree and the column counts).
struct OrderedPattern {
    std::vector<int> lowerStart, lowerRow, lowerEntry;
    std::vector<int> upperStart, upperRow;
};

OrderedPattern orderedPattern(int n, const KeepView& k, const int* position) {
    OrderedPattern p;
    p.lowerStart.assign(n + 1, 0);
    p.upperStart.assign(n + 1, 0);
    for (int e = 0; e < k.ne; ++e) {
        if (k.row[e] < 0) continue;
        const int a = position[k.row[e]], b = position[k.col[e]];
        ++p.lowerStart[std::min(a, b) + 1];
        if (a != b) ++p.upperStart[std::max(a, b) + 1];
    }
    for (int j = 0; j < n; ++j) {
        p.lowerStart[j + 1] += p.lowerStart[j];
        p.upperStart[j + 1] += p.upperStart[j];
    }
    p.lowerRow.resize(p.lowerStart[n]);
    p.lowerEntry.resize(p.lowerStart[n]);
    p.upperRow.resize(p.upperStart[n]);
    std::vector<int> nextLower(p.lowerStart.begin(), p.lowerStart.end() - 1);
    std::vector<int> nextUpper(p.upperStart.begin(), p.upperStart.end() - 1);
    for (int e = 0; e < k.ne; ++e) {
        if (k.row[e] < 0) continue;
        const int a = position[k.row[e]], b = position[k.col[e]];
        const int lo = std::min(a, b), hi = std::max(a, b);
        const int q = nextLower[lo]++;
        p.lowerRow[q] = hi;
        p.lowerEntry[q] = e;
        if (lo != hi) p.upperRow[nextUpper[hi]++] = lo;
    }
    return p;
}

// The pattern of the factor without numerical pivoting: the elimination tree
// over positions, the column counts (strictly below the diagonal), the
// supernodes (runs of columns factored in one front) with their parents,
// and the factor's size with the explicit zeros that the fronts store.
struct Symbolic {
    std::vector<int> parent, count;
    std::vector<int> superStart;   // first column of each supernode, and n
    std::vector<int> superParent;  // -1 for a root
    std::int64_t nnzL = 0;
    int largestFront = 0;
    double flops = 0;
};

Symbolic symbolicFactor(int n, const OrderedPattern& p) {
    Symbolic s;
    s.parent.assign(n, -1);
    s.count.assign(n, 0);
    std::vector<int> ancestor(n, -1), mark(n, -1);
    // Elimination tree (Liu) from the rows of L.
    for (int k = 0; k < n; ++k) {
        for (int q = p.upperStart[k]; q < p.upperStart[k + 1]; ++q) {
            int i = p.upperRow[q];
            while (i != -1 && i < k) {
                const int next = ancestor[i];
                ancestor[i] = k;
                if (next == -1) s.parent[i] = k;
                i = next;
            }
        }
    }
    // Row k of L is the union of the tree paths from its entries up to k.
    for (int k = 0; k < n; ++k) {
        mark[k] = k;
        for (int q = p.upperStart[k]; q < p.upperStart[k + 1]; ++q) {
            for (int i = p.upperRow[q]; i < k && mark[i] != k; i = s.parent[i]) {
                ++s.count[i];
                mark[i] = k;
            }
        }
    }
    std::vector<int> children(n, 0);
    for (int j = 0; j < n; ++j)
        if (s.parent[j] != -1) ++children[s.parent[j]];
    // Fundamental supernodes, then relaxed amalgamation: a supernode takes
    // in the child whose columns come just before its own when the merged
    // front stores few explicit zeros (or is narrow anyway), so that a chain
    // of small fronts, each assembled from the whole of the one before, is
    // one front.
    struct Group {
        int start, width, rows;
        double stored, exact;
    };
    auto stored = [](double width, double rows) { return width * rows - width * (width - 1) / 2; };
    auto relaxed = [](int width, double storedCount, double exactCount) {
        const double zeros = (storedCount - exactCount) / storedCount;
        return width <= 4 || (width <= 16 && zeros < 0.8) || (width <= 48 && zeros < 0.1) || zeros < 0.05;
    };
    std::vector<Group> groups;
    for (int j = 0; j < n;) {
        int end = j + 1;
        while (end < n && s.parent[end - 1] == end && children[end] == 1 && s.count[end - 1] == s.count[end] + 1) ++end;
        Group g{j, end - j, s.count[j] + 1, 0, 0};
        g.stored = stored(g.width, g.rows);
        g.exact = g.stored;
        while (!groups.empty()) {
            const Group& c = groups.back();
            const int last = c.start + c.width - 1;
            if (last + 1 != g.start || s.parent[last] < g.start || s.parent[last] >= g.start + g.width) break;
            Group merged{c.start, c.width + g.width, c.width + g.rows, 0, c.exact + g.exact};
            merged.stored = stored(merged.width, merged.rows);
            if (!relaxed(merged.width, merged.stored, merged.exact)) break;
            g = merged;
            groups.pop_back();
        }
        groups.push_back(g);
        j = end;
    }
    std::vector<int> superOf(n);
    for (const Group& g : groups) {
        for (int j = g.start; j < g.start + g.width; ++j) superOf[j] = static_cast<int>(s.superStart.size());
        s.superStart.push_back(g.start);
        s.nnzL += static_cast<std::int64_t>(g.stored) - g.width;
        s.largestFront = std::max(s.largestFront, g.rows);
    }
    for (int j = 0; j < n; ++j) s.flops += double(s.count[j]) * double(s.count[j] + 1);
    const int supers = static_cast<int>(s.superStart.size());
    s.superStart.push_back(n);
    s.superParent.assign(supers, -1);
    for (int t = 0; t < supers; ++t) {
        const int last = s.superStart[t + 1] - 1;
        if (s.parent[last] != -1) s.superParent[t] = superOf[s.parent[last]];
    }
    return s;
}

// The ordered pattern and symbolic factor of an analysis, kept by the thread
// that made it so that factorizations in that analysis need not work them
// out again. KEEP is the caller's to change between the calls, so the
// analysis is taken only while the order and entries in it are still those
// it was made from.
class AnalysedPattern {
    int serial_;
    std::vector<int> order_, entries_;  // entries_: the row and column halves of KEEP

public:
    static std::shared_ptr<const AnalysedPattern> of(const KeepView& k) {
        thread_local std::shared_ptr<const AnalysedPattern> last;
        if (!last || !last->madeFrom(k)) last = std::make_shared<const AnalysedPattern>(k);
        return last;
    }

    explicit AnalysedPattern(const KeepView& k)
        : serial_(k.header[5]), order_(k.order, k.order + k.n), entries_(k.row, k.row + 2 * std::size_t(k.ne)),
          pattern(orderedPattern(k.n, k, positions(k).data())), symbolic(symbolicFactor(k.n, pattern)) {}

    const OrderedPattern pattern;
    const Symbolic symbolic;

private:
    static std::vector<int> positions(const KeepView& k) {
        std::vector<int> position(k.n);
        for (int p = 0; p < k.n; ++p) position[k.order[p]] = p;
        return position;
    }

    bool madeFrom(const KeepView& k) const {
        return serial_ == k.header[5] && order_.size() == std::size_t(k.n) &&
               entries_.size() == 2 * std::size_t(k.ne) && std::equal(order_.begin(), order_.end(), k.order) &&
               std::equal(entries_.begin(), entries_.end(), k.row);
    }
};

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

// Where L's entries go while the factorization runs: straight into their
// places in the caller's IFACT and FACT while those have room (so that a
// factorization that fits is not copied), else into memory of its own.
class LStore {
public:
    LStore() = default;
    LStore(int* rows, double* values, std::int64_t room) : rows_(rows), values_(values), room_(std::max<std::int64_t>(room, 0)) {}

    void push(int row, double value) {
        if (size_ == room_) moveToOwn();
        rows_[size_] = row;
        values_[size_] = value;
        ++size_;
    }
    std::int64_t size() const { return size_; }
    bool inCallersArrays() const { return ownRows_.empty(); }
    const int* rows() const { return rows_; }
    int* rows() { return rows_; }
    const double* values() const { return values_; }
    double* values() { return values_; }

private:
    void moveToOwn() {
        const std::int64_t room = std::max<std::int64_t>(2 * room_, 4096);
        std::vector<int> rows(static_cast<std::size_t>(room));
        std::vector<double> values(static_cast<std::size_t>(room));
        std::copy(rows_, rows_ + size_, rows.begin());
        std::copy(values_, values_ + size_, values.begin());
        ownRows_ = std::move(rows);
        ownValues_ = std::move(values);
        rows_ = ownRows_.data();
        values_ = ownValues_.data();
        room_ = room;
    }

    int* rows_ = nullptr;
    double* values_ = nullptr;
    std::int64_t room_ = 0, size_ = 0;
    std::vector<int> ownRows_;
    std::vector<double> ownValues_;
};

// The numeric factorization in elimination order: pivots (positions of the
// analysed order), their blocks and D, and L's columns with rows given as
// positions of the analysed order.
struct Factorization {
    std::vector<int> pivot;
    std::vector<int> block;
    std::vector<double> ddiag, doff;
    std::vector<std::int64_t> lstart{0};
    LStore l;
    int rank = 0;
    int twoByTwo = 0;
    int delayed = 0;
    int negative = 0;
    int largestFront = 0;
    double flops = 0;
};

// Dense storage of one front, left uninitialised (a front clears what it
// uses). Fronts come and go by the thousand, and memory the system faults in
// afresh costs more than the arithmetic of a small front, so the storage is
// recycled through a pool of the process that outlives the factorization
// (callers may factorize on a fresh thread each time).
class FrontMemory {
public:
    FrontMemory() = default;
    FrontMemory(FrontMemory&& other) noexcept
        : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)) {}
    FrontMemory& operator=(FrontMemory&& other) noexcept {
        data_ = std::move(other.data_);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    double* data() { return data_.get(); }
    const double* data() const { return data_.get(); }

    // The smallest pooled block that holds size values, else the largest
    // one grown (by half again at least, so that a run of growing fronts
    // reallocates seldom).
    static FrontMemory take(std::size_t size) {
        FrontMemory m;
        {
            std::lock_guard<std::mutex> lock(poolMutex());
            std::vector<FrontMemory>& spare = pool();
            auto best = spare.end();
            for (auto it = spare.begin(); it != spare.end(); ++it) {
                const bool fits = it->capacity_ >= size;
                if (best == spare.end()) {
                    best = it;
                    continue;
                }
                const bool bestFits = best->capacity_ >= size;
                if (fits ? !bestFits || it->capacity_ < best->capacity_ : !bestFits && it->capacity_ > best->capacity_)
                    best = it;
            }
            if (best != spare.end()) {
                pooledValues() -= best->capacity_;
                std::swap(*best, spare.back());
                m = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (m.capacity_ < size) {
            const std::size_t grown = std::max(size, m.capacity_ + m.capacity_ / 2);
            m.data_.reset();
            m.data_.reset(new double[grown]);
            m.capacity_ = grown;
        }
        return m;
    }

    // Every block comes back (a factorization returns as many as it held
    // at once, so that the next one of its kind finds them all), up to a
    // bound on the memory kept.
    static void give(FrontMemory&& m) {
        if (!m.data_) return;
        std::lock_guard<std::mutex> lock(poolMutex());
        std::vector<FrontMemory>& spare = pool();
        if (pooledValues() + m.capacity_ > kPooledValues) return;
        pooledValues() += m.capacity_;
        spare.push_back(std::move(m));
    }

private:
    static constexpr std::size_t kPooledValues = std::size_t{1} << 26;
    static std::vector<FrontMemory>& pool() {
        static std::vector<FrontMemory> spare;
        return spare;
    }
    static std::size_t& pooledValues() {
        static std::size_t values = 0;
        return values;
    }
    static std::mutex& poolMutex() {
        static std::mutex mutex;
        return mutex;
    }

    std::unique_ptr<double[]> data_;
    std::size_t capacity_ = 0;
};

// What a front hands to its parent: the variables it could not eliminate
// (fully summed in the parent) followed by the rest of its rows, with the
// lower triangle of their updated block.
struct ContributionBlock {
    std::vector<int> rows;
    int delayed = 0;
    // The child's whole front, kept rather than copied: row and column q of
    // the block are its row and column index[q]; its leading dimension ld.
    FrontMemory values;
    std::vector<int> index;
    int ld = 0;
};

// Multifrontal LDL' over the supernodes of the analysis. The fully summed
// columns of the pivot block being worked on are whole (both triangles of
// their top block), so that its pivots can be chosen in any order without
// moving data; the other fully summed columns are kept below their diagonal
// until they join a block, and the rest of the front is kept as a lower
// triangle and updated once, by a matrix product, after the front's pivots
// are chosen. A fully summed column is a 1-by-1
// pivot when its diagonal passes the threshold test against the largest
// entry of its column, else it forms a 2-by-2 pivot with the fully summed
// row of its largest entry when that block passes its test; a column that
// passes neither is delayed to the parent front, whose assembly and
// elimination usually make it pivotable. At a root nothing can be delayed:
// Bunch and Kaufman's choice bounds the growth without a threshold to meet,
// and a column with nothing left above the zero tolerance is a zero pivot.
class MultifrontalLdl {
public:
    MultifrontalLdl(int n, double threshold, double zeroTol, const Symbolic& s, const OrderedPattern& p)
        : n_(n), u_(threshold), zeroTol_(zeroTol), s_(s), p_(p), local_(n, -1) {}

    void run(const double* scaledValues, Factorization& f) {
        const int supers = static_cast<int>(s_.superStart.size()) - 1;
        std::vector<int> firstChild(supers, -1), nextSibling(supers, -1);
        for (int t = supers; t-- > 0;) {
            const int parent = s_.superParent[t];
            if (parent == -1) continue;
            nextSibling[t] = firstChild[parent];
            firstChild[parent] = t;
        }
        std::vector<ContributionBlock> blocks(supers);
        f.pivot.reserve(n_);
        for (int t = 0; t < supers; ++t) {
            assemble(t, firstChild, nextSibling, blocks, scaledValues);
            const std::size_t firstColumn = f.lstart.size() - 1;
            eliminate(s_.superParent[t] == -1, f);
            orderFrontColumns(firstColumn, f);
            if (s_.superParent[t] != -1) {
                handOver(blocks[t]);
                f.delayed += blocks[t].delayed;
            } else {
                FrontMemory::give(std::move(front_));
            }
            for (int row : rows_) local_[row] = -1;
        }
    }

private:
    double& at(int i, int j) { return front_.data()[static_cast<std::size_t>(j) * m_ + i]; }

    void assemble(int t, const std::vector<int>& firstChild, const std::vector<int>& nextSibling,
                  std::vector<ContributionBlock>& blocks, const double* values) {
        const int first = s_.superStart[t], last = s_.superStart[t + 1] - 1;
        rows_.clear();
        auto take = [&](int row) {
            if (local_[row] == -1) {
                local_[row] = 0;
                rows_.push_back(row);
            }
        };
        for (int c = firstChild[t]; c != -1; c = nextSibling[c])
            for (int q = 0; q < blocks[c].delayed; ++q) take(blocks[c].rows[q]);
        for (int j = first; j <= last; ++j) take(j);
        fullySummed_ = static_cast<int>(rows_.size());
        for (int j = first; j <= last; ++j)
            for (int q = p_.lowerStart[j]; q < p_.lowerStart[j + 1]; ++q) take(p_.lowerRow[q]);
        for (int c = firstChild[t]; c != -1; c = nextSibling[c])
            for (int row : blocks[c].rows) take(row);
        m_ = static_cast<int>(rows_.size());
        // Delayed variables come before the supernode's columns and every
        // other row after them, so the front's rows in increasing position
        // keep the fully summed ones first, and each child's block (whose
        // rows increase too) lands in the lower triangle.
        std::sort(rows_.begin(), rows_.begin() + fullySummed_);
        std::sort(rows_.begin() + fullySummed_, rows_.end());
        for (int q = 0; q < m_; ++q) local_[rows_[q]] = q;
        front_ = FrontMemory::take(static_cast<std::size_t>(m_) * m_);
        clearFront();
        for (int j = first; j <= last; ++j) {
            for (int q = p_.lowerStart[j]; q < p_.lowerStart[j + 1]; ++q) {
                const int i = local_[p_.lowerRow[q]], c = local_[j];
                at(std::max(i, c), std::min(i, c)) += values[p_.lowerEntry[q]];
            }
        }
        std::vector<int> map;
        for (int c = firstChild[t]; c != -1; c = nextSibling[c]) {
            ContributionBlock& b = blocks[c];
            const int order = static_cast<int>(b.rows.size());
            map.resize(order);
            for (int q = 0; q < order; ++q) map[q] = local_[b.rows[q]];
            // Past the delayed variables the block's rows are contiguous in
            // the child's front.
            const int contiguousFrom = std::max(b.delayed, 0);
            const int base = order > b.delayed ? b.index[b.delayed] - b.delayed : 0;
            for (int bj = 0; bj < order; ++bj) {
                double* target = &at(0, map[bj]);
                const double* source = b.values.data() + static_cast<std::size_t>(b.index[bj]) * b.ld;
                int bi = bj;
                for (; bi < contiguousFrom; ++bi) target[map[bi]] += source[b.index[bi]];
                const double* tail = source + base;
                for (; bi < order; ++bi) target[map[bi]] += tail[bi];
            }
            FrontMemory::give(std::move(b.values));
            b = ContributionBlock();
        }
        for (int j = 0; j < fullySummed_; ++j)
            for (int i = j + 1; i < fullySummed_; ++i) at(j, i) = at(i, j);
        eliminated_.assign(m_, 0);
        liveFrom_ = 0;
        pivots_.clear();
        tailL_.clear();
        tailW_.clear();
        tailCount_ = 0;
        cursor_ = 0;
    }

    // Clears what the front uses: its fully summed columns whole, the rest
    // from the top of its column panel (the products of updateContribution
    // read the upper triangle of the panels' diagonal blocks too, and
    // recycled memory holds anything).
    void clearFront() {
        const std::size_t m = static_cast<std::size_t>(m_);
        std::fill(front_.data(), front_.data() + m * fullySummed_, 0.0);
        for (int j = fullySummed_; j < m_; ++j) {
            const int top = j - (j - fullySummed_) % kPanel;
            std::fill(&at(top, j), &at(0, j) + m, 0.0);
        }
    }

    // Largest |entry| of fully summed column c off its diagonal (rows other
    // than skip), and the row of the current block holding the largest
    // entry among the block's rows. Rows already eliminated hold zeros.
    struct ColumnMax {
        double all = 0, inBlock = 0;
        int inBlockRow = -1;
    };
    ColumnMax columnMax(int c, int skip) {
        ColumnMax r;
        const double* column = &at(0, c);
        for (int i = 0; i < fullySummed_; ++i) {
            if (i == c || i == skip) continue;
            const double v = std::fabs(column[i]);
            r.all = std::max(r.all, v);
            if (inBlock_[i] && v > r.inBlock) {
                r.inBlock = v;
                r.inBlockRow = i;
            }
        }
        for (int i = fullySummed_; i < m_; ++i)
            if (i != skip) r.all = std::max(r.all, std::fabs(column[i]));
        return r;
    }

    bool twoByTwoPasses(int c, int r) {
        refresh(r);
        const double a = at(c, c), e = at(r, r), b = at(r, c);
        const double det = a * e - b * b;
        if (!(std::fabs(det) > zeroTol_)) return false;
        const double gc = columnMax(c, r).all, gr = columnMax(r, c).all;
        const double limit = std::fabs(det) / u_;
        return std::fabs(e) * gc + std::fabs(b) * gr <= limit && std::fabs(b) * gc + std::fabs(a) * gr <= limit;
    }

    // Tries the candidates in turn, from the one after the last pivot, until
    // one pivot is taken; false when every remaining fully summed column
    // fails its tests.
    bool pivotOnce(Factorization& f) {
        const int size = static_cast<int>(block_.size());
        for (int tried = 0; tried < size; ++tried) {
            const int slot = (cursor_ + tried) % size, c = block_[slot];
            if (eliminated_[c]) continue;
            cursor_ = slot + 1;
            refresh(c);
            const ColumnMax cm = columnMax(c, -1);
            const double d = at(c, c);
            if (cm.all <= zeroTol_) {
                if (std::fabs(d) <= zeroTol_) zeroPivot(c, f);
                else oneByOne(c, f);
                return true;
            }
            if (std::fabs(d) >= u_ * cm.all && std::fabs(d) > zeroTol_) {
                oneByOne(c, f);
                return true;
            }
            const int r = cm.inBlockRow;
            if (r != -1 && twoByTwoPasses(c, r)) {
                twoByTwo(std::min(c, r), std::max(c, r), f);
                return true;
            }
        }
        return false;
    }

    // Every column left has failed its tests at a root: Bunch and Kaufman's
    // choice with the largest entry r of the first one's column.
    void forcedPivot(Factorization& f) {
        constexpr double alpha = 0.6403882032022076;  // (1 + sqrt(17)) / 8
        int c = 0;
        while (eliminated_[c]) ++c;
        refresh(c);
        const ColumnMax cm = columnMax(c, -1);
        const int r = cm.inBlockRow;
        const double d = at(c, c);
        if (r == -1) {
            if (std::fabs(d) > zeroTol_) oneByOne(c, f);
            else zeroPivot(c, f);
            return;
        }
        refresh(r);
        const double sigma = columnMax(r, -1).all;
        if (std::fabs(d) * sigma >= alpha * cm.all * cm.all && std::fabs(d) > zeroTol_) {
            oneByOne(c, f);
        } else if (std::fabs(at(r, r)) >= alpha * sigma && std::fabs(at(r, r)) > zeroTol_) {
            oneByOne(r, f);
        } else if (const double b = at(r, c); std::fabs(at(c, c) * at(r, r) - b * b) > zeroTol_) {
            twoByTwo(std::min(c, r), std::max(c, r), f);
        } else if (std::fabs(d) > zeroTol_) {
            oneByOne(c, f);
        } else {
            zeroPivot(c, f);
        }
    }

    // The front's columns of L list their rows in front order. The rows
    // eliminated here are put first, in elimination order, so that the
    // factors come out sorted by elimination step without a sort; the rows
    // left for the parent follow in front order, mostly in step order too.
    // Column t of the front belongs to pivots_[t] and holds rows of the
    // pivots after it and of the rows not eliminated.
    void orderFrontColumns(std::size_t firstColumn, Factorization& f) {
        order_.assign(pivots_.begin(), pivots_.end());
        for (int i = 0; i < m_; ++i)
            if (!eliminated_[i]) order_.push_back(i);
        present_.assign(m_, 0);
        dense_.resize(m_);
        int* rows = f.l.rows();
        double* values = f.l.values();
        for (std::size_t t = 0; t < pivots_.size(); ++t) {
            const std::int64_t begin = f.lstart[firstColumn + t], end = f.lstart[firstColumn + t + 1];
            for (std::int64_t q = begin; q < end; ++q) {
                const int i = local_[rows[q]];
                present_[i] = 1;
                dense_[i] = values[q];
            }
            std::int64_t q = begin;
            for (std::size_t r = t + 1; q < end && r < order_.size(); ++r) {
                const int i = order_[r];
                if (!present_[i]) continue;
                present_[i] = 0;
                rows[q] = rows_[i];
                values[q] = dense_[i];
                ++q;
            }
        }
    }

    // The fully summed columns are tried in blocks: pivots are chosen and
    // applied within the block (the failed columns of earlier blocks and
    // the next kBlock fresh ones, each taking the block's pivots when it is
    // looked at), then the block's pivots update the other fully summed
    // columns at once. A block with nothing fresh in it is the
    // last chance: at a root its columns are forced, elsewhere delayed.
    void eliminate(bool root, Factorization& f) {
        constexpr int kBlock = 32;
        f.largestFront = std::max(f.largestFront, m_);
        inBlock_.assign(fullySummed_, 0);
        applied_.assign(fullySummed_, 0);
        std::vector<int> failed;
        int nextFresh = 0;
        while (true) {
            block_ = failed;
            int fresh = 0;
            const int freshFrom = nextFresh;
            for (; nextFresh < fullySummed_ && fresh < kBlock; ++nextFresh, ++fresh) block_.push_back(nextFresh);
            mirrorFresh(freshFrom, nextFresh);
            if (block_.empty()) break;
            for (int c : block_) {
                inBlock_[c] = 1;
                applied_[c] = 0;
            }
            const std::size_t pivotsBefore = pivots_.size();
            blockPivotsFrom_ = pivotsBefore;
            blockL_.clear();
            blockW_.clear();
            cursor_ = 0;
            std::size_t left = block_.size();
            while (left > 0) {
                const std::size_t before = pivots_.size();
                if (!pivotOnce(f)) {
                    if (!root || fresh > 0) break;
                    forcedPivot(f);
                }
                left -= pivots_.size() - before;
            }
            for (int c : block_)
                if (!eliminated_[c]) refresh(c);
            updateOutsideBlock(pivotsBefore);
            failed.clear();
            for (int c : block_) {
                inBlock_[c] = 0;
                if (!eliminated_[c]) failed.push_back(c);
            }
            if (fresh == 0) break;
        }
        updateContribution();
    }

    // The fully summed columns outside the block that is done: F -= L*W'
    // over the block's pivots through the BLAS, and the pivots' rows cleared.
    // The columns outside are the fresh ones after the block, so only their
    // lower triangle and the rows of the block above them are refreshed (in
    // column panels, each from its own diagonal); the upper triangle is
    // mirrored when they join a block.
    void updateOutsideBlock(std::size_t pivotsBefore) {
        std::vector<int> outside;
        for (int j = 0; j < fullySummed_; ++j)
            if (!eliminated_[j] && !inBlock_[j]) outside.push_back(j);
        const int width = static_cast<int>(outside.size()), k = static_cast<int>(blockL_.size() / m_);
        if (width == 0) return;
        if (k > 0) {
            panelW_.resize(static_cast<std::size_t>(width) * k);
            for (int p = 0; p < k; ++p) {
                const double* w = blockW_.data() + static_cast<std::size_t>(p) * m_;
                for (int q = 0; q < width; ++q) panelW_[static_cast<std::size_t>(p) * width + q] = w[outside[q]];
            }
            const int first = firstLiveRow(), o0 = outside[0];
            const bool freshTail = outside[width - 1] - o0 + 1 == width;
            if (freshTail) {
                if (o0 > first) {
                    const int above = o0 - first;
                    update(first, above, o0, width, k, width, 0);
                }
                for (int q0 = 0; q0 < width; q0 += kPanel)
                    update(o0 + q0, m_ - (o0 + q0), o0 + q0, std::min(kPanel, width - q0), k, width, q0);
            } else {
                // One product for each run of consecutive columns, whole
                // from the first row not eliminated.
                for (int q0 = 0; q0 < width;) {
                    int q1 = q0 + 1;
                    while (q1 < width && outside[q1] == outside[q1 - 1] + 1) ++q1;
                    update(first, m_ - first, outside[q0], q1 - q0, k, width, q0);
                    q0 = q1;
                }
            }
        }
        for (std::size_t p = pivotsBefore; p < pivots_.size(); ++p)
            for (int j : outside) at(pivots_[p], j) = 0;
    }

    // Front rows [row, row+height) of columns [column, column+count) less
    // the block's L times its W (gathered in panelW_, leading dimension ld,
    // these columns from wColumn on).
    void update(int row, int height, int column, int count, int k, int ld, int wColumn) {
        const double minusOne = -1.0, one = 1.0;
        dgemm_("N", "T", &height, &count, &k, &minusOne, blockL_.data() + row, &m_, panelW_.data() + wColumn, &ld,
               &one, &at(row, column), &m_, 1, 1);
    }

    // The block's fresh columns were refreshed below their diagonal only:
    // their upper triangle among themselves is taken from its mirror.
    void mirrorFresh(int from, int to) {
        for (int j = from; j < to; ++j)
            for (int i = from; i < j; ++i) at(i, j) = at(j, i);
    }

    // Records a pivot column of L; the block's columns take it in refresh,
    // the other fully summed ones in updateOutsideBlock and the rest of the
    // front in updateContribution.
    void recordL(int c, const double* l, Factorization& f) {
        for (int i = 0; i < m_; ++i) {
            if (eliminated_[i]) continue;
            f.l.push(rows_[i], l[i]);
        }
        f.lstart.push_back(f.l.size());
        f.pivot.push_back(rows_[c]);
        pivots_.push_back(c);
    }

    // A column of the block takes the block's pivots when it is next looked
    // at, all of them in one product, rather than one pivot at a time; the
    // pivots' rows are then cleared. The other columns wait for
    // updateOutsideBlock.
    void refresh(int j) {
        const int k = static_cast<int>(blockL_.size() / m_), from = applied_[j];
        if (from == k) return;
        applied_[j] = k;
        gathered_.resize(k - from);
        for (int p = from; p < k; ++p) gathered_[p - from] = blockW_[static_cast<std::size_t>(p) * m_ + j];
        const int first = firstLiveRow(), height = m_ - first, count = k - from, step = 1;
        const double minusOne = -1.0, one = 1.0;
        double* column = &at(0, j);
        dgemv_("N", &height, &count, &minusOne, blockL_.data() + static_cast<std::size_t>(from) * m_ + first, &m_,
               gathered_.data(), &step, &one, column + first, &step, 1);
        for (std::size_t p = blockPivotsFrom_; p < pivots_.size(); ++p) column[pivots_[p]] = 0;
    }

    // Rows before it are all eliminated: their entries are zero and stay so.
    int firstLiveRow() {
        while (liveFrom_ < m_ && eliminated_[liveFrom_]) ++liveFrom_;
        return liveFrom_;
    }

    void zeroPivot(int c, Factorization& f) {
        eliminated_[c] = 1;
        f.pivot.push_back(rows_[c]);
        f.lstart.push_back(f.l.size());
        f.block.push_back(0);
        f.ddiag.push_back(0);
        f.doff.push_back(0);
        // Its column is below the zero tolerance: nothing of it is kept or
        // passed on, as if it were zero.
        for (int j = 0; j < fullySummed_; ++j)
            if (!eliminated_[j]) at(c, j) = 0;
        for (int i = 0; i < m_; ++i) at(i, c) = 0;
        pivots_.push_back(c);
    }

    void oneByOne(int c, Factorization& f) {
        const double d = at(c, c);
        eliminated_[c] = 1;
        double* l = nullptr;
        double* w = nullptr;
        newPivotColumns(1, &l, &w);
        const double* column = &at(0, c);
        for (int i = 0; i < m_; ++i) {
            w[i] = eliminated_[i] ? 0.0 : column[i];
            l[i] = w[i] / d;
        }
        int below = 0;
        for (int i = 0; i < m_; ++i) below += !eliminated_[i];
        f.flops += double(below) * double(below + 1);
        recordL(c, l, f);
        f.block.push_back(1);
        f.ddiag.push_back(d);
        f.doff.push_back(0);
        ++f.rank;
        if (d < 0) ++f.negative;
        keepTails(l, w);
    }

    // Room for the L and W = L*D columns of a pivot of the current block.
    void newPivotColumns(int count, double** l, double** w) {
        const std::size_t offset = blockL_.size();
        blockL_.resize(offset + static_cast<std::size_t>(count) * m_);
        blockW_.resize(offset + static_cast<std::size_t>(count) * m_);
        for (int q = 0; q < count; ++q) {
            l[q] = blockL_.data() + offset + static_cast<std::size_t>(q) * m_;
            w[q] = blockW_.data() + offset + static_cast<std::size_t>(q) * m_;
        }
    }

    // The rows past the fully summed ones, for updateContribution.
    void keepTails(const double* l, const double* w) {
        tailL_.insert(tailL_.end(), l + fullySummed_, l + m_);
        tailW_.insert(tailW_.end(), w + fullySummed_, w + m_);
        ++tailCount_;
    }

    void twoByTwo(int c, int r, Factorization& f) {
        const double a = at(c, c), e = at(r, r), b = at(r, c);
        const double det = a * e - b * b;
        eliminated_[c] = eliminated_[r] = 1;
        double* l[2];
        double* w[2];
        newPivotColumns(2, l, w);
        double *l1 = l[0], *l2 = l[1], *w1 = w[0], *w2 = w[1];
        const double* columnC = &at(0, c);
        const double* columnR = &at(0, r);
        for (int i = 0; i < m_; ++i) {
            w1[i] = eliminated_[i] ? 0.0 : columnC[i];
            w2[i] = eliminated_[i] ? 0.0 : columnR[i];
        }
        for (int i = 0; i < m_; ++i) {
            l1[i] = (e * w1[i] - b * w2[i]) / det;
            l2[i] = (a * w2[i] - b * w1[i]) / det;
        }
        int below = 0;
        for (int i = 0; i < m_; ++i) below += !eliminated_[i];
        f.flops += 2.0 * double(below) * double(below + 1);
        // Both columns of L hold the rows left after the pair.
        recordL(c, l1, f);
        recordL(r, l2, f);
        f.block.push_back(2);
        f.block.push_back(3);
        f.ddiag.push_back(a);
        f.ddiag.push_back(e);
        f.doff.push_back(b);
        f.doff.push_back(0);
        f.rank += 2;
        ++f.twoByTwo;
        if (det < 0) {
            f.negative += 1;
        } else if (a + e < 0) {
            f.negative += 2;
        }
        keepTails(l1, w1);
        keepTails(l2, w2);
    }

    // The rows past the fully summed ones: C -= L*W' over the front's pivots
    // (W = L*D, the pivot columns as they stood), lower triangle only, in
    // column panels through the BLAS.
    void updateContribution() {
        const int fs = fullySummed_, mc = m_ - fs, np = tailCount_;
        if (mc == 0 || np == 0) return;
        const std::vector<double>& panelL_ = tailL_;
        const std::vector<double>& panelW_ = tailW_;
        if (static_cast<double>(mc) * mc * np < 32768.0) {
            for (int j = 0; j < mc; ++j) {
                double* column = &at(fs, fs + j);
                for (int p = 0; p < np; ++p) {
                    const double* l = panelL_.data() + static_cast<std::size_t>(p) * mc;
                    const double x = panelW_[static_cast<std::size_t>(p) * mc + j];
                    if (x == 0) continue;
                    for (int i = j; i < mc; ++i) column[i] -= l[i] * x;
                }
            }
            return;
        }
        const double minusOne = -1.0, one = 1.0;
        for (int j0 = 0; j0 < mc; j0 += kPanel) {
            const int width = std::min(kPanel, mc - j0), height = mc - j0;
            dgemm_("N", "T", &height, &width, &np, &minusOne, panelL_.data() + j0, &mc, panelW_.data() + j0, &mc,
                   &one, &at(fs + j0, fs + j0), &m_, 1, 1);
        }
    }

    void handOver(ContributionBlock& b) {
        b.index.clear();
        for (int i = 0; i < fullySummed_; ++i)
            if (!eliminated_[i]) b.index.push_back(i);
        b.delayed = static_cast<int>(b.index.size());
        for (int i = fullySummed_; i < m_; ++i) b.index.push_back(i);
        b.rows.resize(b.index.size());
        for (std::size_t q = 0; q < b.index.size(); ++q) b.rows[q] = rows_[b.index[q]];
        b.ld = m_;
        b.values = std::move(front_);
    }

    // Columns updated by one product, each from its own first row down.
    static constexpr int kPanel = 64;

    int n_;
    double u_;
    double zeroTol_;
    const Symbolic& s_;
    const OrderedPattern& p_;
    std::vector<int> local_;  // front row of each position, -1 outside
    std::vector<int> rows_;   // position of each front row
    int fullySummed_ = 0;
    int m_ = 0;
    FrontMemory front_;
    std::vector<char> eliminated_;
    std::vector<int> pivots_;
    // L and W columns of the front's pivots: whole for the current block,
    // the rows past the fully summed ones for all of them.
    std::vector<double> blockL_, blockW_, tailL_, tailW_;
    int tailCount_ = 0;
    std::vector<double> panelW_;
    std::vector<int> block_;
    std::vector<char> inBlock_;
    // Block columns of L (and W) each block column has taken, and where the
    // block's pivots start in pivots_.
    std::vector<int> applied_;
    std::size_t blockPivotsFrom_ = 0;
    std::vector<double> gathered_;
    // Work of orderFrontColumns.
    std::vector<int> order_;
    std::vector<char> present_;
    std::vector<double> dense_;
    int cursor_ = 0;
    int liveFrom_ = 0;
};

// Solves P'*S*A*S*P = L*D*L' one right-hand side at a time. Consecutive
// columns of L that share the rows below them (the columns one front
// eliminated) are taken as one panel: those rows of the right-hand side are
// gathered once per panel, and each column's part of them is a contiguous
// run of values, so the panel's updates stream through dense arrays instead
// of scattering entry by entry. The panels are found once for all the
// solves of a call.
class FactorSolver {
public:
    explicit FactorSolver(const FactorView& f) : f_(f), z_(f.n) {
        // Column c joins the panel of column c-1 when c-1's rows are c's,
        // led at most by c itself, or by c and c+1 when c+1 joins too (the
        // halves of a 2-by-2 pivot have the same rows). The rows below a
        // panel are then those of its last column, and each column's rows
        // inside the panel come first.
        const int n = f.n;
        auto count = [&](int c) { return f.lstart[c + 1] - f.lstart[c]; };
        auto endsWith = [&](int c, int d) {
            const int lead = count(c) - count(d);
            return lead >= 0 && std::equal(f.lrow + f.lstart[c] + lead, f.lrow + f.lstart[c + 1], f.lrow + f.lstart[d]);
        };
        std::vector<int> panelStart{0};
        for (int c = 1; c < n; ++c) {
            const int* prev = f.lrow + f.lstart[c - 1];
            const int lead = count(c - 1) - count(c);
            bool joins = false;
            if (lead == 0) joins = endsWith(c - 1, c);
            else if (lead == 1) joins = prev[0] == c && endsWith(c - 1, c);
            else if (lead == 2 && c + 1 < n) {
                joins = prev[0] == c && prev[1] == c + 1 && count(c) == count(c + 1) && endsWith(c - 1, c) &&
                        endsWith(c, c + 1);
            }
            if (!joins) panelStart.push_back(c);
        }
        panelStart.push_back(n);
        from_.resize(n);
        for (std::size_t p = 0; p + 1 < panelStart.size(); ++p) {
            const Panel panel{panelStart[p], panelStart[p + 1]};
            panels_.push_back(panel);
            for (int j = panel.first; j < panel.last; ++j) {
                from_[j] = contiguousFrom(j, insideCount(j, panel.last), panel.first, panel.last);
            }
        }
    }

    void solve(double* x) {
        const FactorView& f = f_;
        const int n = f.n;
        double* z = z_.data();
        for (int k = 0; k < n; ++k) z[k] = x[f.perm[k]] * (f.scaled ? f.scale[f.perm[k]] : 1.0);
        for (const Panel& panel : panels_) forwardPanel(panel, z);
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
        for (auto panel = panels_.rbegin(); panel != panels_.rend(); ++panel) backwardPanel(*panel, z);
        for (int k = 0; k < n; ++k) x[f.perm[k]] = z[k] * (f.scaled ? f.scale[f.perm[k]] : 1.0);
    }

private:
    // Columns [first, last) of L.
    struct Panel {
        int first, last;
    };

    // The rows below a panel are its last column's.
    int belowCount(int last) const { return f_.lstart[last] - f_.lstart[last - 1]; }
    const int* belowRows(int last) const { return f_.lrow + f_.lstart[last - 1]; }
    int insideCount(int j, int last) const { return f_.lstart[j + 1] - f_.lstart[j] - belowCount(last); }

    // The panel's rows, its own columns first and then the rows below it,
    // are gathered into one dense vector; a column of a front's lower
    // triangle is then a contiguous run of that vector. Other columns have
    // their rows inside the panel looked up one by one.
    double* gather(int first, int last, const double* z) {
        const int width = last - first, m = belowCount(last);
        const int* rows = belowRows(last);
        gathered_.resize(width + m);
        double* t = gathered_.data();
        std::copy(z + first, z + last, t);
        for (int i = 0; i < m; ++i) t[width + i] = z[rows[i]];
        return t;
    }

    void scatter(int first, int last, bool below, double* z) const {
        const int width = last - first, m = belowCount(last);
        const int* rows = belowRows(last);
        const double* t = gathered_.data();
        std::copy(t, t + width, z + first);
        if (below) {
            for (int i = 0; i < m; ++i) z[rows[i]] = t[width + i];
        }
    }

    // Each row takes the columns' updates in column order, as when the
    // columns are applied one at a time.
    void forwardPanel(const Panel& panel, double* z) {
        const FactorView& f = f_;
        const int first = panel.first, last = panel.last, width = last - first, m = belowCount(last);
        // A panel whose columns are all zero changes nothing; the estimate
        // of the inverse's norm solves for unit vectors, which leave most
        // panels so.
        if (std::all_of(z + first, z + last, [](double v) { return v == 0; })) return;
        double* __restrict t = gather(first, last, z);
        for (int j = first; j < last; ++j) {
            const double tj = t[j - first];
            if (tj == 0) continue;
            const int inside = insideCount(j, last);
            const double* __restrict l = f.lval + f.lstart[j];
            const int from = from_[j];
            if (from >= 0) {
                subtractScaled(t + from, l, tj, inside + m);
                continue;
            }
            for (int q = 0; q < inside; ++q) t[f.lrow[f.lstart[j] + q] - first] -= l[q] * tj;
            subtractScaled(t + width, l + inside, tj, m);
        }
        scatter(first, last, true, z);
    }

    // A column's entries are taken as one dot product with the rows after
    // it, which are final by then.
    void backwardPanel(const Panel& panel, double* z) {
        const FactorView& f = f_;
        const int first = panel.first, last = panel.last, width = last - first, m = belowCount(last);
        double* __restrict t = gather(first, last, z);
        for (int j = last - 1; j >= first; --j) {
            const int inside = insideCount(j, last);
            const double* __restrict l = f.lval + f.lstart[j];
            double s = 0;
            const int from = from_[j];
            if (from >= 0) {
                s = dot(l, t + from, inside + m);
            } else {
                for (int q = 0; q < inside; ++q) s += l[q] * t[f.lrow[f.lstart[j] + q] - first];
                s += dot(l + inside, t + width, m);
            }
            t[j - first] -= s;
        }
        scatter(first, last, false, z);
    }

    // Where column j's entries start in the gathered vector when its rows
    // inside the panel run without a gap up to the panel's end (as when
    // they skip only the other half of a 2-by-2 pivot), or -1.
    int contiguousFrom(int j, int inside, int first, int last) const {
        if (inside == 0) return last - first;
        const int top = f_.lrow[f_.lstart[j]];
        return top + inside == last ? top - first : -1;
    }

    // Unrolled by hand so that the loop is vectorised without a cost model
    // that allows remainder loops.
    static void subtractScaled(double* __restrict to, const double* __restrict l, double a, int count) {
        int i = 0;
        for (; i + 4 <= count; i += 4) {
            to[i] -= l[i] * a;
            to[i + 1] -= l[i + 1] * a;
            to[i + 2] -= l[i + 2] * a;
            to[i + 3] -= l[i + 3] * a;
        }
        for (; i < count; ++i) to[i] -= l[i] * a;
    }

    static double dot(const double* __restrict a, const double* __restrict b, int count) {
        double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        int i = 0;
        for (; i + 4 <= count; i += 4) {
            a0 += a[i] * b[i];
            a1 += a[i + 1] * b[i + 1];
            a2 += a[i + 2] * b[i + 2];
            a3 += a[i + 3] * b[i + 3];
        }
        for (; i < count; ++i) a0 += a[i] * b[i];
        return (a0 + a1) + (a2 + a3);
    }

    FactorView f_;
    std::vector<Panel> panels_;
    std::vector<int> from_;  // contiguousFrom of each column
    std::vector<double> z_, gathered_;
};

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
double inverseNormEstimate(int n, FactorSolver& solver) {
    std::vector<double> x(n, 1.0 / n), xi(n);
    double est = 0;
    for (int iter = 0; iter < 5; ++iter) {
        solver.solve(x.data());
        double norm = 0;
        for (double v : x) norm += std::fabs(v);
        if (iter > 0 && norm <= est) break;
        est = norm;
        for (int i = 0; i < n; ++i) xi[i] = x[i] >= 0 ? 1.0 : -1.0;
        solver.solve(xi.data());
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


// A finished factorization with the information it reports, before it is
// written out in the IFACT and FACT layouts.
struct FactorImage {
    Factorization factors;
    std::vector<double> scale;
    std::vector<int> order;
    bool scaled = false;
    std::int64_t factLength = 0, ifactLength = 0;
    int info[KORVEL_MA57_INFO] = {};
    double rinfo[KORVEL_MA57_RINFO] = {};
};

// A factorization that did not fit the caller's arrays. The caller grows
// them (ma57ed) and calls again with the same analysis and values; the
// factorization is then written out instead of being computed again, as a
// restarted factorization goes on where it stopped. One per thread: a caller
// that gives up leaves at most one behind, replaced by the next.
struct PendingFactorization {
    const int* keep = nullptr;
    int analysis = 0;
    const double* values = nullptr;
    std::uint64_t checksum = 0;
    int n = 0, ne = 0, scaling = 0;
    double threshold = 0, zeroTolerance = 0;
    FactorImage image;

    bool matches(const PendingFactorization& other) const {
        return keep == other.keep && analysis == other.analysis && values == other.values &&
               checksum == other.checksum && n == other.n && ne == other.ne && scaling == other.scaling &&
               threshold == other.threshold && zeroTolerance == other.zeroTolerance;
    }
};

thread_local std::unique_ptr<PendingFactorization> pendingFactorization;
std::atomic<int> analysisSerial{0};

std::uint64_t valueChecksum(const double* a, int ne) {
    std::uint64_t h = 1469598103934665603ull;
    for (int e = 0; e < ne; ++e) {
        std::uint64_t bits;
        std::memcpy(&bits, a + e, sizeof bits);
        h = (h ^ bits) * 1099511628211ull;
    }
    return h;
}

// Insertion sort of a column by row, for the common case of a few rows out
// of place (pivots of a front taken a little out of order); gives up, with
// the column still a permutation of itself, once it moves more than a few
// entries per row.
bool sortNearlySorted(int* rows, double* values, std::int64_t count) {
    std::int64_t budget = 8 * count;
    for (std::int64_t q = 1; q < count; ++q) {
        const int row = rows[q];
        const double value = values[q];
        std::int64_t to = q;
        while (to > 0 && rows[to - 1] > row) {
            rows[to] = rows[to - 1];
            values[to] = values[to - 1];
            --to;
        }
        rows[to] = row;
        values[to] = value;
        budget -= q - to;
        if (budget < 0) return false;
    }
    return true;
}

// The factors in the IFACT and FACT layouts: L's rows turned from analysed
// positions into elimination steps and sorted within each column (a front
// lists its rows in analysed order, so most columns come sorted already).
void writeFactors(int n, const FactorImage& image, int* ifact, double* fact) {
    const Factorization& f = image.factors;
    const std::int64_t nnzL = f.lstart[n];
    ifact[0] = kFactMagic;
    ifact[1] = n;
    ifact[2] = static_cast<int>(nnzL);
    ifact[3] = f.rank;
    ifact[4] = image.scaled ? 1 : 0;
    ifact[5] = f.twoByTwo;
    ifact[6] = f.negative;
    ifact[7] = 0;
    int* perm = ifact + kHeader;
    int* lstart = perm + n;
    int* lrow = lstart + n + 1;
    int* block = lrow + nnzL;
    double* lval = fact;
    double* ddiag = lval + nnzL;
    double* doff = ddiag + n;
    double* scaleOut = doff + n;
    std::vector<int> step(n);
    for (int k = 0; k < n; ++k) step[f.pivot[k]] = k;
    // Rows and values are in place already when the factorization ran in
    // these arrays.
    const bool inPlace = f.l.rows() == lrow;
    const int* fromRows = f.l.rows();
    const double* fromValues = f.l.values();
    std::vector<std::pair<int, double>> column;
    lstart[0] = 0;
    for (int k = 0; k < n; ++k) {
        const std::int64_t begin = f.lstart[k], end = f.lstart[k + 1];
        lstart[k + 1] = static_cast<int>(end);
        bool sorted = true;
        for (std::int64_t q = begin; q < end; ++q) {
            lrow[q] = step[fromRows[q]];
            if (!inPlace) lval[q] = fromValues[q];
            sorted = sorted && (q == begin || lrow[q - 1] < lrow[q]);
        }
        if (sorted || sortNearlySorted(lrow + begin, lval + begin, end - begin)) continue;
        column.clear();
        for (std::int64_t q = begin; q < end; ++q) column.emplace_back(lrow[q], lval[q]);
        std::sort(column.begin(), column.end());
        for (std::int64_t q = begin; q < end; ++q) {
            lrow[q] = column[q - begin].first;
            lval[q] = column[q - begin].second;
        }
    }
    for (int k = 0; k < n; ++k) {
        perm[k] = image.order[f.pivot[k]];
        block[k] = f.block[k];
        ddiag[k] = f.ddiag[k];
        doff[k] = f.doff[k];
        scaleOut[k] = image.scale[k];
    }
}

// Factorizes the values A in the analysis k into an image with its INFO and
// RINFO; INFO(1) -10 when the factors leave the 32-bit lengths.
void factorize(int n, const KeepView& k, const double* A, double u, double zeroTolerance, bool scaled,
               LStore callersArrays, FactorImage& image) {
    int* INFO = image.info;
    double* RINFO = image.rinfo;
    image.scale = scaled ? symmetricScaling(n, k, A) : std::vector<double>(n, 1.0);
    image.scaled = scaled;
    image.order.assign(k.order, k.order + n);
    const std::vector<double>& scale = image.scale;
    double maxEntry = 0, maxScaled = 0;
    std::vector<double> values(k.ne, 0.0);
    for (int e = 0; e < k.ne; ++e) {
        if (k.row[e] < 0) continue;
        maxEntry = std::max(maxEntry, std::fabs(A[e]));
        values[e] = scale[k.row[e]] * A[e] * scale[k.col[e]];
        maxScaled = std::max(maxScaled, std::fabs(values[e]));
    }
    // Rounding leaves the pivots of a singular matrix near n*eps of its
    // largest entry rather than at 0; such pivots count as zero too.
    const double roundoff = 64.0 * n * std::numeric_limits<double>::epsilon() * maxScaled;
    const std::shared_ptr<const AnalysedPattern> analysed = AnalysedPattern::of(k);
    Factorization& f = image.factors;
    f.l = std::move(callersArrays);
    MultifrontalLdl(n, u, std::max(std::max(zeroTolerance, 0.0), roundoff), analysed->symbolic, analysed->pattern)
        .run(values.data(), f);

    const std::int64_t nnzL = f.lstart[n];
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
    at(RINFO, 16) = *std::min_element(scale.begin(), scale.end());
    at(RINFO, 17) = *std::max_element(scale.begin(), scale.end());
    at(RINFO, 18) = maxEntry;
    image.factLength = needF;
    image.ifactLength = needI;
    at(INFO, 1) = f.rank < n ? 4 : 0;
}

}  // namespace


namespace {

void ma57idBody(double* CNTL, int* ICNTL) {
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


void ma57adBody(const int* N, const int* NE, const int* IRN, const int* JCN, const int* LKEEP, int* KEEP, int* IWORK,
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
        header[5] = ++analysisSerial;
        KeepView k;
        readKeep(n, ne, KEEP, k);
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
            // AMD takes the full pattern without the diagonal; it drops
            // repeated entries itself.
            std::vector<int> start(n + 1, 0);
            for (int e = 0; e < ne; ++e) {
                if (k.row[e] < 0 || k.row[e] == k.col[e]) continue;
                ++start[k.row[e] + 1];
                ++start[k.col[e] + 1];
            }
            for (int j = 0; j < n; ++j) start[j + 1] += start[j];
            std::vector<int> index(static_cast<std::size_t>(start[n]) + 1), next(start.begin(), start.end() - 1);
            for (int e = 0; e < ne; ++e) {
                const int i = k.row[e], j = k.col[e];
                if (i < 0 || i == j) continue;
                index[next[j]++] = i;
                index[next[i]++] = j;
            }
            double control[AMD_CONTROL], info[AMD_INFO];
            amd_defaults(control);
            if (amd_order(n, start.data(), index.data(), KEEP, control, info) < AMD_OK) {
                at(INFO, 1) = -10;
                return;
            }
        }
        const std::shared_ptr<const AnalysedPattern> analysed = AnalysedPattern::of(k);
        const Symbolic& s = analysed->symbolic;
        const std::int64_t lfact = factLength(n, s.nnzL), lifact = ifactLength(n, s.nnzL);
        // The lengths forecast for the caller leave room for delayed pivots
        // (half as many entries again), so that the first factorization
        // usually fits; pages that stay unused cost the caller nothing.
        const std::int64_t room = s.nnzL / 2;
        if (lfact + room > INT32_MAX || lifact + room > INT32_MAX) {
            at(INFO, 1) = -10;
            return;
        }
        header[3] = static_cast<int>(s.nnzL);
        header[4] = s.largestFront;
        at(INFO, 1) = ignored ? 1 : 0;
        at(INFO, 3) = ignored;
        at(INFO, 5) = static_cast<int>(s.nnzL + n);
        at(INFO, 6) = static_cast<int>(lifact);
        at(INFO, 7) = s.largestFront;
        at(INFO, 8) = static_cast<int>(s.superStart.size()) - 1;
        at(INFO, 9) = static_cast<int>(lfact + room);
        at(INFO, 10) = static_cast<int>(lifact + room);
        at(INFO, 11) = static_cast<int>(lfact);
        at(INFO, 12) = static_cast<int>(lifact);
        at(INFO, 13) = 0;
        at(RINFO, 1) = double(s.nnzL);
        at(RINFO, 2) = s.flops;
    });
}

void ma57bdBody(const int* N, const int* NE, const double* A, double* FACT, const int* LFACT, int* IFACT,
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
        auto call = std::make_unique<PendingFactorization>();
        call->keep = KEEP;
        call->analysis = k.header[5];
        call->values = A;
        // The values' checksum only tells a restart from a new
        // factorization, so it is taken only when there is a factorization
        // to restart or one is kept for a restart.
        if (pendingFactorization) call->checksum = valueChecksum(A, ne);
        call->n = n;
        call->ne = ne;
        call->scaling = at(ICNTL, 15) == 1 ? 1 : 0;
        call->threshold = std::clamp(at(CNTL, 1), 0.0, 0.5);
        call->zeroTolerance = at(CNTL, 2);
        std::unique_ptr<PendingFactorization> pending = std::move(pendingFactorization);
        if (!pending || !pending->matches(*call)) {
            pending = std::move(call);
            // L's rows and values have their places in IFACT and FACT after
            // the header, the permutation and the column starts, and before
            // the block kinds and D.
            const std::int64_t room = std::min<std::int64_t>(std::int64_t(*LIFACT) - ifactLength(n, 0),
                                                             std::int64_t(*LFACT) - factLength(n, 0));
            factorize(n, k, A, pending->threshold, pending->zeroTolerance, pending->scaling != 0,
                      LStore(IFACT + kHeader + 2 * n + 1, FACT, room), pending->image);
        }
        const FactorImage& image = pending->image;
        std::copy(image.info, image.info + KORVEL_MA57_INFO, INFO);
        std::copy(image.rinfo, image.rinfo + KORVEL_MA57_RINFO, RINFO);
        if (at(INFO, 1) < 0) return;
        const bool restartable = at(ICNTL, 8) != 0;
        const std::int64_t needF = image.factLength, needI = image.ifactLength;
        if (*LFACT < needF || *LIFACT < needI) {
            at(INFO, 1) = *LFACT < needF ? (restartable ? 10 : -3) : (restartable ? 11 : -4);
            // A factorization that ran out of room holds its factors itself.
            if (!image.factors.l.inCallersArrays()) {
                pending->checksum = valueChecksum(A, ne);
                pendingFactorization = std::move(pending);
            }
            return;
        }
        writeFactors(n, image, IFACT, FACT);
    });
}

void ma57ddBody(const int* JOB, const int* N, const int* NE, const double* A, const int* IRN, const int* JCN,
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
        std::vector<double> r(n), absAx(n), d(n);
        FactorSolver solver(f);
        if (*JOB != 2) {
            std::copy(RHS, RHS + n, X);
            solver.solve(X);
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
            solver.solve(d.data());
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
                                       : oneNorm(n, ne, A, IRN, JCN) * inverseNormEstimate(n, solver);
        }
        at(INFO, 1) = 0;
    });
}

void ma57edBody(const int* N, const int* IC, int* KEEP, const double* FACT, const int* LFACT, double* NEWFAC,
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

void ma57lfBody(const int* N, const double* FACT, const int* LFACT, const int* IFACT, const int* LIFACT, int* IWL,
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

}  // namespace

KORVEL_GUARDED_ENTRY(ma57id, ma57idBody, 0)
KORVEL_GUARDED_ENTRY(ma57ad, ma57adBody, 0)
KORVEL_GUARDED_ENTRY(ma57bd, ma57bdBody, 0)
KORVEL_GUARDED_ENTRY(ma57dd, ma57ddBody, 0)
KORVEL_GUARDED_ENTRY(ma57ed, ma57edBody, 0)
KORVEL_GUARDED_ENTRY(ma57lf, ma57lfBody, 0)
