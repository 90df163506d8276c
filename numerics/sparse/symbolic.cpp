// Symbolic analysis: elimination trees, postorders, column counts and the
// pattern of a Cholesky factor (of A or of A'A), without computing values.
#include <algorithm>
#include <vector>

#include "libbk.h"
#include "sparse_core.h"

namespace korvel::numfactor {

namespace {

constexpr krIndex kNone = static_cast<krIndex>(-1);

// first(r): the smallest column holding an entry in row r, n for an empty
// row. Rows of A'A meet in the column where their first entries lie.
KrBuffer<krIndex> firstColumns(const krArray* A) {
    const std::size_t m = krGetM(A), n = krGetN(A);
    const krIndex* jc = krGetJc(A);
    const krIndex* ir = krGetIr(A);
    KrBuffer<krIndex> first(m);
    std::fill(first.get(), first.get() + m, n);
    for (std::size_t c = n; c-- > 0;)
        for (krIndex k = jc[c]; k < jc[c + 1]; ++k) first[ir[k]] = c;
    return first;
}

// The union-find pass shared by both trees; rowOf maps a stored entry to the
// row it stands for (kNone to skip it).
template <class RowOf>
krIndex* etreeByUnionFind(std::size_t n, const krIndex* jc, RowOf rowOf) {
    KrBuffer<krIndex> parent(n);
    KrBuffer<krIndex> link(n);  // union-find forest over the columns
    KrBuffer<krIndex> root(n);  // for a representative: the tree root of its set
    for (std::size_t c = 0; c < n; ++c) {
        parent[c] = n;
        link[c] = c;
        root[c] = c;
        krIndex cur = c;
        for (krIndex k = jc[c]; k < jc[c + 1]; ++k) {
            const krIndex r = rowOf(k);
            if (r == kNone || r >= c) continue;
            krIndex s = r;
            while (link[s] != s) s = link[s];
            for (krIndex v = r; link[v] != s && v != s;) {  // compress the path
                const krIndex next = link[v];
                link[v] = s;
                v = next;
            }
            const krIndex t = root[s];
            if (t != c) {
                parent[t] = c;
                link[cur] = s;
                cur = s;
                root[s] = c;
            }
        }
    }
    return parent.release();
}

// One list node per stored entry of A and n + 1 heads; the merge pass moves
// nodes from list to list without allocating.
struct EliminationLists {
    std::size_t n;
    KrBuffer<krIndex> value;
    KrBuffer<krIndex> next;
    KrBuffer<krIndex> head;

    EliminationLists(const krArray* A, bool symmetric) : n(krGetN(A)) {
        const krIndex* jc = krGetJc(A);
        const krIndex* ir = krGetIr(A);
        const std::size_t nnz = jc[n];
        value = KrBuffer<krIndex>(nnz);
        next = KrBuffer<krIndex>(nnz);
        head = KrBuffer<krIndex>(n + 1);
        std::fill(head.get(), head.get() + n + 1, kNone);
        std::size_t used = 0;
        auto push = [&](krIndex list, krIndex v) {
            value[used] = v;
            next[used] = head[list];
            head[list] = used++;
        };
        if (symmetric) {
            for (std::size_t c = 0; c < n; ++c)
                for (krIndex k = jc[c]; k < jc[c + 1]; ++k)
                    if (ir[k] > c) push(c, ir[k]);
            return;
        }
        KrBuffer<krIndex> first = firstColumns(A);
        for (std::size_t c = 0; c < n; ++c)
            for (krIndex k = jc[c]; k < jc[c + 1]; ++k)
                if (first[ir[k]] < c) push(first[ir[k]], c);
    }

    krIndex smallestIn(krIndex list) const {
        krIndex smallest = n;
        for (krIndex node = head[list]; node != kNone; node = next[node]) smallest = std::min(smallest, value[node]);
        return smallest;
    }
};

// The merge pass: column j's list holds the rows of the factor's column j
// below its parent; counted rows move up to the parent's list. visit(j, p,
// rows, count) sees each column's new rows (p first when it is a row) and
// returns false to stop.
template <class Visit>
bool mergePass(EliminationLists& lists, krIndex* parent, Visit visit) {
    const std::size_t n = lists.n;
    KrBuffer<krIndex> marker(n);
    KrBuffer<krIndex> rows(n + 1);
    std::fill(marker.get(), marker.get() + n, kNone);
    for (std::size_t j = 0; j < n; ++j) parent[j] = lists.smallestIn(j);
    for (std::size_t j = 0; j < n; ++j) {
        marker[j] = j;
        const krIndex p = parent[j];
        std::size_t c = 0;
        if (p < n) {
            marker[p] = j;
            rows[c++] = p;
        }
        krIndex node = lists.head[j];
        lists.head[j] = kNone;
        while (node != kNone) {
            const krIndex following = lists.next[node];
            const krIndex k = lists.value[node];
            if (marker[k] == kNone || marker[k] < j) {
                marker[k] = j;
                rows[c++] = k;
                lists.next[node] = lists.head[p];
                lists.head[p] = node;
                parent[p] = std::min(parent[p], k);
            }
            node = following;
        }
        if (!visit(j, p, rows.get(), c)) return false;
    }
    return true;
}

// Sums without wrapping; a result beyond what an index can address is
// refused as too large for the sparse solvers.
void addChecked(std::size_t& sum, std::size_t term) {
    if (__builtin_add_overflow(sum, term, &sum) || sum > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double))
        krErrMsg(19);
}

// The factor's pattern, all ones, or null when the merge pass finds more
// entries than capacity (which the counting pass then got wrong).
krArray* buildFactorPattern(EliminationLists& lists, std::size_t capacity) {
    const std::size_t n = lists.n;
    OwnedArray L(krCreateSparse_730(n, n, capacity, krREAL));
    SparseAccumulator w(n, false);
    KrBuffer<krIndex> parent(n);
    double* pr = krGetPr(L.get());
    krIndex* ir = krGetIr(L.get());
    krIndex* jc = krGetJc(L.get());
    jc[0] = 0;
    const bool fitted = mergePass(lists, parent.get(), [&](std::size_t j, krIndex, const krIndex* rows, std::size_t c) {
        w.clear();
        w.set(j, 1.0, 0.0);
        for (std::size_t i = 0; i < c; ++i) w.set(rows[i], 1.0, 0.0);
        if (jc[j] + w.count() > capacity) {
            bkPrintf("bug in analyze:  didn't predict enough storage\n");
            return false;
        }
        jc[j + 1] = jc[j] + w.gatherSorted(pr + jc[j], nullptr, ir + jc[j]);
        return true;
    });
    return fitted ? L.release() : nullptr;
}

}  // namespace

krIndex* symmetricEtree(const krArray* A) {
    const std::size_t n = krGetN(A);
    if (krGetM(A) != n) krErrMsg(6);
    const krIndex* ir = krGetIr(A);
    return etreeByUnionFind(n, krGetJc(A), [&](krIndex k) { return ir[k]; });
}

krIndex* columnEtree(const krArray* A) {
    const std::size_t n = krGetN(A);
    const krIndex* ir = krGetIr(A);
    KrBuffer<krIndex> first = firstColumns(A);
    return etreeByUnionFind(n, krGetJc(A), [&](krIndex k) { return first[ir[k]]; });
}

krIndex* etreePostorder(std::size_t n, const krIndex* parent) {
    KrBuffer<krIndex> head(n + 1);
    KrBuffer<krIndex> next(n);
    KrBuffer<krIndex> stack(n + 1);
    KrBuffer<krIndex> post(n);
    std::fill(head.get(), head.get() + n + 1, kNone);
    for (std::size_t j = n; j-- > 0;) {
        next[j] = head[parent[j]];
        head[parent[j]] = j;
    }
    std::size_t top = 0, emitted = 0;
    stack[0] = n;
    for (;;) {
        const krIndex p = stack[top];
        const krIndex child = head[p];
        if (child != kNone) {
            head[p] = next[child];
            stack[++top] = child;
            continue;
        }
        if (p == n) break;
        post[emitted++] = p;
        --top;
    }
    return post.release();
}

std::size_t symbolicAnalysis(const krArray* A, bool symmetric, int nOut, SymbolicOutputs& out) {
    const std::size_t n = krGetN(A);
    if (symmetric && krGetM(A) != n) krErrMsg(6);
    Converted sparseA = mustBeSparse(A);
    const krArray* S = sparseA.get();

    EliminationLists lists(S, symmetric);
    KrBuffer<krIndex> parent(n);
    KrBuffer<krIndex> counts(n);
    KrBuffer<std::size_t> height(n + 1, true);
    std::size_t nonzeros = 0, flops = 0, front = 0;
    mergePass(lists, parent.get(), [&](std::size_t j, krIndex p, const krIndex*, std::size_t c) {
        height[p] = std::max(height[p], height[j] + 1);
        counts[j] = c + 1;
        addChecked(nonzeros, c + 1);
        std::size_t square = 0;
        if (__builtin_mul_overflow(c + 1, c + 1, &square)) krErrMsg(19);
        addChecked(flops, square);
        front = std::max(front, c + 1);
        return true;
    });

    if (spumoni != 0) {
        bkPrintf("predicted nonzeros:    %Iu\n", nonzeros);
        if (symmetric) bkPrintf("predicted flops:       %Iu\n", flops);
        bkPrintf("predicted height:      %Iu\n", height[n]);
        bkPrintf("predicted front size:  %Iu\n", front);
    }
    if (nOut >= 5) {
        EliminationLists again(S, symmetric);
        out.pattern = buildFactorPattern(again, nonzeros);
        // A pattern that does not fit its predicted storage is a fault of
        // this analysis, never a result.
        if (!out.pattern)
            krErrMsgIdAndTxt("KORVEL:symbolicAnalysis:internalError",
                             "Symbolic analysis predicted less storage than the factor needs.");
    }
    if (nOut >= 4) out.post = etreePostorder(n, parent.get());
    if (nOut >= 3) out.parent = parent.release();
    if (nOut >= 2) out.height = height[n];
    if (nOut >= 1) out.counts = counts.release();
    return nonzeros;
}

}  // namespace korvel::numfactor
