// The symrcm, amd and dmperm builtins: the own reverse Cuthill-McKee
// ordering, AMD's approximate minimum degree and CSparse's maximum matching
// and Dulmage-Mendelsohn decomposition. Only patterns are read.
#include <algorithm>
#include <memory>

#include "amd.h"
#include "cs.h"
#include "handlers.h"
#include "libbk.h"
#include "sparse_core.h"

namespace korvel::numfactor {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A symmetric pattern (no values) in compressed columns: A's own when A is
// structurally symmetric, else the union of A and A'.
class SymmetricPattern {
public:
    // The pointers start on A's own arrays, so A must outlive this object when it is symmetric.
    // buildUnion moves them to buffers held here, and begin and end work the same either way.
    explicit SymmetricPattern(const krArray* A) : n_(krGetN(A)), jc_(krGetJc(A)), ir_(krGetIr(A)) {
        if (!isSymmetric()) buildUnion();
    }
    std::size_t size() const { return n_; }
    const krIndex* begin(std::size_t j) const { return ir_ + jc_[j]; }
    const krIndex* end(std::size_t j) const { return ir_ + jc_[j + 1]; }

private:
    // Every off-diagonal entry must meet its mirror at the mirror column's
    // running pointer (rows increase within columns).
    bool isSymmetric() const {
        KrBuffer<krIndex> pointer(n_);
        std::copy(jc_, jc_ + n_, pointer.get());
        // Column j starts at pointer[j], not jc_[j], because its entries above the diagonal were
        // matched when the earlier columns ran. An upper entry still left over has no mirror and
        // fails the test below.
        for (std::size_t j = 0; j < n_; ++j)
            for (krIndex k = pointer[j]; k < jc_[j + 1]; ++k) {
                const krIndex i = ir_[k];
                if (i == j) continue;
                // The end test comes first so that ir_ is not read past column i. With entry (2,0)
                // stored, pointer[2] must stand on row 0; if column 2 begins with row 1 instead,
                // (0,2) is absent and the pattern is not symmetric.
                if (pointer[i] >= jc_[i + 1] || ir_[pointer[i]] != j) return false;
                ++pointer[i];
            }
        return true;
    }

    void buildUnion() {
        const std::size_t nnz = jc_[n_];
        KrBuffer<krIndex> tjc(n_ + 1, true);
        KrBuffer<krIndex> tir(nnz);
        // Counts go one slot up, so the running sum below turns them into the column starts of A'.
        // Row counts 2, 0, 1 are stored as 0, 2, 0, 1 and become 0, 2, 2, 3.
        for (std::size_t k = 0; k < nnz; ++k) ++tjc[ir_[k] + 1];
        for (std::size_t j = 0; j < n_; ++j) tjc[j + 1] += tjc[j];
        KrBuffer<krIndex> cursor(n_);
        // The fill moves these cursors and leaves tjc intact for the merge. A's columns are
        // visited in rising order, so the rows in each column of A' come out sorted, which the
        // merge relies on.
        std::copy(tjc.get(), tjc.get() + n_, cursor.get());
        for (std::size_t j = 0; j < n_; ++j)
            for (krIndex k = jc_[j]; k < jc_[j + 1]; ++k) tir[cursor[ir_[k]]++] = j;
        // The union needs room for both patterns.
        krCheckMN(nnz, 2, sizeof(krIndex));
        unionJc_ = KrBuffer<krIndex>(n_ + 1);
        unionIr_ = KrBuffer<krIndex>(2 * nnz);
        std::size_t out = 0;
        for (std::size_t j = 0; j < n_; ++j) {
            unionJc_[j] = out;
            const krIndex* a = ir_ + jc_[j];
            const krIndex* aEnd = ir_ + jc_[j + 1];
            const krIndex* t = tir.get() + tjc[j];
            const krIndex* tEnd = tir.get() + tjc[j + 1];
            // Merges two sorted columns. Rows 1, 4 from A and 2, 4 from A' give 1, 2, 4: the equal
            // case advances both sides, so no row is stored twice.
            while (a != aEnd || t != tEnd) {
                krIndex next;
                if (t == tEnd || (a != aEnd && *a < *t))
                    next = *a++;
                else if (a == aEnd || *t < *a)
                    next = *t++;
                else {
                    next = *a++;
                    ++t;
                }
                unionIr_[out++] = next;
            }
        }
        unionJc_[n_] = out;
        // The switch waits until here because the loops above still read A through jc_ and ir_.
        jc_ = unionJc_.get();
        ir_ = unionIr_.get();
    }

    std::size_t n_;
    const krIndex* jc_;
    const krIndex* ir_;
    KrBuffer<krIndex> unionJc_, unionIr_;
};

// The reverse Cuthill-McKee ordering, one connected component at a time.
class ReverseCuthillMcKee {
public:
    // Degrees leave out the diagonal, so storing it does not change the ordering. g_ must stay
    // declared before n_ and the buffers, which take their size from it.
    explicit ReverseCuthillMcKee(const krArray* A)
        : g_(A), n_(g_.size()), degree_(n_), marked_(n_, true), levelNodes_(n_), levelStart_(n_ + 1),
          order_(n_) {
        for (std::size_t j = 0; j < n_; ++j)
            degree_[j] = static_cast<std::size_t>(std::count_if(g_.begin(j), g_.end(j), [j](krIndex i) { return i != j; }));
    }

    // The caller owns the returned array, which kfSymrcm adopts. Call this once per object, since
    // it uses up the marks and gives away order_.
    krIndex* run(int verbosity);

private:
    struct LevelStructure {
        std::size_t levels = 0;
        std::size_t nodes = 0;
    };
    LevelStructure rootls(std::size_t root, int verbosity);
    std::size_t pseudoPeripheral(std::size_t start, int verbosity, LevelStructure& levels);
    std::size_t cuthillMcKee(std::size_t root, std::size_t first);
    void printProfile(std::size_t components, std::size_t levelSum, int verbosity) const;

    SymmetricPattern g_;
    std::size_t n_;
    KrBuffer<std::size_t> degree_;
    // A lasting mark means that the node has its place in the order. rootls sets marks too, but
    // takes them back before it returns.
    KrBuffer<unsigned char> marked_;
    // These hold the latest rootls search: level l runs from levelStart_[l] up to levelStart_[l +
    // 1]. There can be n_ levels plus a closing bound, hence the extra entry.
    KrBuffer<std::size_t> levelNodes_, levelStart_;
    KrBuffer<krIndex> order_;
};

// Breadth-first levels over the unmarked nodes; the nodes are marked only
// for the search.
ReverseCuthillMcKee::LevelStructure ReverseCuthillMcKee::rootls(std::size_t root, int verbosity) {
    LevelStructure ls;
    levelNodes_[0] = root;
    marked_[root] = 1;
    std::size_t count = 1, levelBegin = 0;
    while (levelBegin < count) {
        // levelEnd fixes the end of the current level while count grows with the next one. A chain
        // 0-1-2 searched from 0 gives level starts 0, 1, 2, the closing bound 3 and three levels.
        const std::size_t levelEnd = count;
        levelStart_[ls.levels++] = levelBegin;
        for (std::size_t q = levelBegin; q < levelEnd; ++q)
            for (const krIndex* p = g_.begin(levelNodes_[q]); p != g_.end(levelNodes_[q]); ++p)
                if (!marked_[*p]) {
                    marked_[*p] = 1;
                    levelNodes_[count++] = *p;
                }
        levelBegin = levelEnd;
    }
    levelStart_[ls.levels] = count;
    ls.nodes = count;
    // Only nodes reached in this search are unmarked, so components ordered earlier keep their
    // marks. Without this step cuthillMcKee would find the whole component already visited.
    for (std::size_t q = 0; q < count; ++q) marked_[levelNodes_[q]] = 0;
    if (verbosity > 1) bkPrintf("rootls: %Iu levels\n", ls.levels);
    return ls;
}

// Looks for a root with a deep level structure by searching again from the far end until the depth
// stops growing. ls comes back describing the returned root, which run needs for its level sum.
std::size_t ReverseCuthillMcKee::pseudoPeripheral(std::size_t start, int verbosity, LevelStructure& ls) {
    std::size_t current = start;
    ls = rootls(current, verbosity);
    // One level is an isolated node, and as many levels as nodes is a chain entered at its end. No
    // other root can go deeper in either case.
    if (ls.levels == 1 || ls.levels == ls.nodes) return current;
    for (;;) {
        // The first node of the last level with the fewest unmarked neighbours.
        std::size_t best = kNone, fewest = kNone;
        for (std::size_t q = levelStart_[ls.levels - 1]; q < levelStart_[ls.levels]; ++q) {
            const std::size_t v = levelNodes_[q];
            const std::size_t d = static_cast<std::size_t>(
                std::count_if(g_.begin(v), g_.end(v), [&](krIndex i) { return i != v && !marked_[i]; }));
            if (d < fewest) {
                fewest = d;
                best = v;
            }
        }
        current = best;
        const LevelStructure next = rootls(current, verbosity);
        // Going on takes at least one more level each time, and levels cannot exceed nodes, so the
        // loop ends. Depths 4, 6, 6 stop at the third search, and the root of that search is
        // returned.
        const bool stop = next.levels <= ls.levels || next.levels == next.nodes;
        ls = next;
        if (stop) return current;
    }
}

// Orders root's component into order_[first...] and returns its size.
std::size_t ReverseCuthillMcKee::cuthillMcKee(std::size_t root, std::size_t first) {
    // order_ doubles as the search queue: head reads the nodes whose neighbours are still to be
    // added, and tail is the next free slot. The marks stay set, so run skips these nodes later.
    std::size_t tail = first;
    order_[tail++] = root;
    marked_[root] = 1;
    for (std::size_t head = first; head < tail; ++head) {
        const std::size_t v = order_[head];
        const std::size_t blockStart = tail;
        for (const krIndex* p = g_.begin(v); p != g_.end(v); ++p)
            if (!marked_[*p]) {
                marked_[*p] = 1;
                order_[tail++] = *p;
            }
        // Only the neighbours just added by v are sorted, lowest degree first. Equal degrees keep
        // their pattern order, so the result is repeatable.
        std::stable_sort(order_.get() + blockStart, order_.get() + tail,
                         [&](krIndex a, krIndex b) { return degree_[a] < degree_[b]; });
    }
    // Only this component is reversed, so components stay in the order in which run found them.
    std::reverse(order_.get() + first, order_.get() + tail);
    return tail - first;
}

void ReverseCuthillMcKee::printProfile(std::size_t components, std::size_t levelSum, int verbosity) const {
    KrBuffer<std::size_t> position(n_);
    KrBuffer<std::size_t> width(n_, true);
    for (std::size_t k = 0; k < n_; ++k) position[order_[k]] = k;
    for (std::size_t j = 0; j < n_; ++j)
        for (const krIndex* p = g_.begin(j); p != g_.end(j); ++p) {
            const std::size_t row = position[*p], col = position[j];
            // Only entries on or below the diagonal count, and the diagonal is included: new row 5
            // with its leftmost entry in column 2 has width 5 - 2 + 1 = 4. A row with no such
            // entry keeps width 0.
            if (col <= row) width[row] = std::max(width[row], row - col + 1);
        }
    std::ptrdiff_t bandwidth = 0, profile = 0;
    for (std::size_t r = 0; r < n_; ++r) {
        bandwidth = std::max(bandwidth, static_cast<std::ptrdiff_t>(width[r]));
        profile += static_cast<std::ptrdiff_t>(width[r]);
    }
    bkPrintf("components:     %Iu\n", components);
    bkPrintf("bandwidth:      %Id\n", bandwidth);
    bkPrintf("profile:        %Id\n", profile);
    // With no components levelSum is 0 and subtracting 1 would wrap around, so that case prints 0.
    if (verbosity > 1) bkPrintf("pseudodiameter: %Iu\n", components == 0 ? std::size_t{0} : levelSum - 1);
}

krIndex* ReverseCuthillMcKee::run(int verbosity) {
    std::size_t placed = 0, components = 0, levelSum = 0;
    for (std::size_t i = 0; i < n_; ++i) {
        if (marked_[i]) continue;
        LevelStructure ls;
        const std::size_t root = pseudoPeripheral(i, verbosity, ls);
        if (verbosity > 1) bkPrintf("spmlrcm: root = %Iu\n", root);
        const std::size_t size = cuthillMcKee(root, placed);
        if (verbosity > 1) bkPrintf("spmlrcm: component size = %Iu, levels = %Iu\n", size, ls.levels);
        placed += size;
        levelSum += ls.levels;
        ++components;
    }
    if (placed != n_) {
        bkPrintf("spmlrcm: this is a bug, dimension is n = %Iu ", n_);
        bkPrintf("but component sizes add to num = %Iu\n", placed);
    }
    if (verbosity > 0) printProfile(components, levelSum, verbosity);
    return order_.release();
}

// Owners of CSparse results, freed with CSparse's own calls.
struct CsFree {
    void operator()(SuiteSparse_long* p) const { cs_dl_free(p); }
    void operator()(cs_dld* d) const { cs_dl_dfree(d); }
};

}  // namespace

krIndex* spmlrcm(const krArray* A) {
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    ReverseCuthillMcKee rcm(A);
    return rcm.run(spumoni);
}

void kfSymrcm(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 1, 1);
    Converted A = mustBeSparse(prhs[0]);
    KrBuffer<krIndex> order = KrBuffer<krIndex>::adopt(spmlrcm(A.get()));
    plhs[0] = indexRowVector(order.get(), krGetN(A.get()), 1);
}

void dmpermOutputs(const krArray* A, int nlhs, krArray** plhs) {
    const std::size_t m = krGetM(A), n = krGetN(A);
    cs_dl pattern{};
    pattern.nzmax = static_cast<SuiteSparse_long>(krGetNzmax(A));
    pattern.m = static_cast<SuiteSparse_long>(m);
    pattern.n = static_cast<SuiteSparse_long>(n);
    pattern.p = toSuiteSparse(krGetJc(A));
    pattern.i = toSuiteSparse(krGetIr(A));
    pattern.x = nullptr;
    // In CSparse nz = -1 marks compressed columns, while zero or more means triplets. The struct
    // borrows A's arrays and needs no values, as both routines work on the pattern.
    pattern.nz = -1;
    if (nlhs <= 1) {
        std::unique_ptr<SuiteSparse_long, CsFree> match(cs_dl_maxtrans(&pattern, 0));
        if (!match) krErrMsg(18);
        // The result holds m row matches followed by n column matches. Skipping m entries gives
        // the row matched to each column, where CSparse stores -1 for an unmatched one.
        plhs[0] = indexRowVector(match.get() + m, n, 1);
        return;
    }
    std::unique_ptr<cs_dld, CsFree> d(cs_dl_dmperm(&pattern, 0));
    if (!d) krErrMsg(18);
    // nb blocks need nb + 1 boundaries in r and s, so three blocks take four entries. The coarse
    // bounds cc and rr have a fixed length of five.
    const std::size_t blocks = static_cast<std::size_t>(d->nb) + 1;
    const struct {
        const SuiteSparse_long* values;
        std::size_t count;
    } results[] = {{d->p, m}, {d->q, n}, {d->r, blocks}, {d->s, blocks}, {d->cc, 5}, {d->rr, 5}};
    for (int i = 0; i < nlhs && i < 6; ++i) plhs[i] = indexRowVector(results[i].values, results[i].count, 1);
}

void kfDmperm(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 6, nrhs, 1, 1);
    Converted A = mustBeSparse(prhs[0]);
    dmpermOutputs(A.get(), nlhs, plhs);
}

namespace {

// A numeric scalar field of the control structure, or the default.
double controlField(const krArray* control, const char* name, double fallback, bool logicalAllowed,
                    const char* nonNumericId, const char* nonNumericText, const char* scalarId,
                    const char* scalarText) {
    // A missing field gives the fallback, but a field that is present must be a numeric scalar, so
    // an empty one is an error.
    const krArray* f = krGetField_730(control, 0, name);
    if (!f) return fallback;
    if (!(krIsNumeric(f) || (logicalAllowed && krIsLogical(f)))) krErrMsgIdAndTxt(nonNumericId, "%s", nonNumericText);
    if (krGetNumberOfElements(f) != 1) krErrMsgIdAndTxt(scalarId, "%s", scalarText);
    return krGetScalar(f);
}

}  // namespace

void kfAmd(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 2, nrhs, 1, 2);
    // spumoni sets the default; the third entry of a numeric control vector overrides it either
    // way, and a structure leaves it alone.
    bool printing = spumoni > 0;
    const krArray* A = prhs[0];
    if (!krIsDouble(A) && !krIsLogical(A))
        krErrMsgIdAndTxt("KORVEL:amd:needDoubleOrLogical", "First argument must be double or logical.");
    if (krGetNumberOfDimensions_730(A) != 2)
        krErrMsgIdAndTxt("KORVEL:amd:needMatrix", "First argument must be a square matrix.");
    const std::size_t n = krGetN(A);
    if (krGetM(A) != n) krErrMsg(6);
    Converted S = mustBeSparse(A);

    double control[AMD_CONTROL];
    amd_l_defaults(control);
    if (nrhs == 2) {
        const krArray* options = prhs[1];
        if (krIsStruct(options) || krIsObject(options)) {
            control[AMD_DENSE] =
                controlField(options, "dense", 10, false, "KORVEL:amd:denseNonNumeric",
                             "Parameter dense must be numeric data.", "KORVEL:amd:denseScalar",
                             "Parameter dense must be a scalar.");
            control[AMD_AGGRESSIVE] =
                controlField(options, "aggressive", 1, true, "KORVEL:amd:aggressiveNonNumeric",
                             "Parameter aggressive must be numeric data.", "KORVEL:amd:aggressiveScalar",
                             "Parameter aggressive must be a scalar.");
        } else if (krIsDouble(options)) {
            Converted full(options, krMustBeFull(options));
            const double* v = krGetPr(full.get());
            const std::size_t count = krGetNumberOfElements(full.get());
            // Short vectors are filled up with defaults: [5] gives dense 5 and aggressive 1, and
            // an empty vector gives 10 and 1.
            control[AMD_DENSE] = count >= 1 ? v[0] : 10;
            control[AMD_AGGRESSIVE] = count >= 2 ? v[1] : 1;
            if (count >= 3) printing = v[2] > 0;
        } else {
            krErrMsgIdAndTxt("KORVEL:amd:invalidInput", "Second argument must be a control structure.");
        }
    }
    if (printing) amd_l_control(control);

    // The extra entry keeps the buffer non-empty for n = 0, as AMD rejects a null permutation
    // pointer.
    KrBuffer<SuiteSparse_long> permutation(n + 1);
    double info[AMD_INFO];
    const SuiteSparse_long status = amd_l_order(static_cast<SuiteSparse_long>(n), toSuiteSparse(krGetJc(S.get())),
                                                toSuiteSparse(krGetIr(S.get())), permutation.get(), control, info);
    // Only these two statuses are errors. AMD also has a success status for unsorted or duplicate
    // entries, which passes through here.
    if (status == AMD_OUT_OF_MEMORY) krErrMsg(18);
    if (status == AMD_INVALID) krErrMsgIdAndTxt("KORVEL:amd:invalidMatrix", "Input matrix A is corrupted.");
    if (printing) amd_l_info(info);

    plhs[0] = indexRowVector(permutation.get(), n, 1);
    if (nlhs == 2) {
        plhs[1] = krCreateDoubleMatrix_730(AMD_INFO, 1, krREAL);
        std::copy(info, info + AMD_INFO, krGetPr(plhs[1]));
    }
}

}  // namespace korvel::numfactor
