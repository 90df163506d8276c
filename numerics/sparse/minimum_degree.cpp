// Multiple minimum degree on cliques: colmmd orders the columns of A by the
// pattern of A'A (its rows are the cliques), symmmd a symmetric matrix (each
// strictly lower entry is a clique of its two columns). One engine serves
// both, with mass elimination, row reduction and supernode amalgamation,
// steered by the process-wide minimum degree settings.
#include <algorithm>
#include <cmath>

#include "libbk.h"
#include "sparse_core.h"

namespace korvel::numfactor {

namespace {

// Larger than any row or column index in use, so it can mean no child, the end of a bucket list, a
// dropped row or an unused mark.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// One run of the engine. Column c's current rows lie in rows_[start_[c],
// end_[c]); its slot has room for one more entry (the end marker).
class MinimumDegree {
public:
    // The engine works in the caller's arrays and overwrites rows and end. Columns must lie in
    // rows in order, because end[n - 1] + 1 is taken as enough room for all entries. Lists and m_
    // only shrink afterwards, so the buffers stay large enough.
    MinimumDegree(std::size_t m, std::size_t n, krIndex* rows, const krIndex* start, krIndex* end, int verbosity)
        : m_(m),
          n_(n),
          rows_(rows),
          start_(start),
          end_(end),
          verbosity_(verbosity),
          next_(n + 1, true),
          prev_(n + 1, true),
          weight_(n, true),
          degree_(n, true),
          child_(n, true),
          sibling_(n, true),
          order_(n, true),
          stack_(n, true),
          incidence_(n == 0 ? 0 : end[n - 1] + 1, true),
          rowStart_(m + 2, true),
          rowSize_(m + 1, true),
          rowMark_(m + 1, true),
          colMark_(n + 1, true),
          map_(std::max(n, m) + 1, true),
          bucketNext_(n, true),
          position_(n, true),
          selected_(n, true) {
        // The live list starts as 0, 1, ..., n - 1, with n as its head.
        for (std::size_t c = 0; c <= n; ++c) {
            // A circular list with n as sentinel needs no special case at its ends. For n = 3,
            // next_ is {1, 2, 3, 0} and prev_ is {3, 0, 1, 2}; for n = 0 the sentinel points to
            // itself and the list is empty.
            next_[c] = (c + 1) % (n + 1);
            prev_[c] = (c + n) % (n + 1);
        }
        for (std::size_t c = 0; c < n; ++c) {
            weight_[c] = 1;
            child_[c] = kNone;
            sibling_[c] = kNone;
        }
    }

    krIndex* run();

private:
    // The flags tell a pass that ran and removed nothing from one that did not run, so the trace
    // can print a zero count.
    struct StageCounts {
        std::size_t reduced = 0;
        std::size_t amalgamated = 0;
        bool didReduce = false;
        bool didAmalgamate = false;
    };

    std::size_t length(std::size_t c) const { return end_[c] - start_[c]; }
    template <class F>
    void forLive(F f) {
        for (std::size_t c = next_[n_]; c != n_;) {
            const std::size_t following = next_[c];  // f may unlink c
            f(c);
            c = following;
        }
    }
    void unlink(std::size_t c) {
        next_[prev_[c]] = next_[c];
        prev_[next_[c]] = prev_[c];
    }

    void buildIncidence();
    void exactDegrees();
    void approximateDegrees();
    std::size_t select(std::size_t& threshold);
    void merge(std::size_t selectedCount);
    std::size_t removeEliminated();
    void sortListsWithMarker();
    std::size_t reduceRows();
    std::size_t amalgamate();
    void traceRestructuring(const StageCounts& counts) const;

    std::size_t m_, n_;
    krIndex* rows_;
    const krIndex* start_;
    krIndex* end_;
    int verbosity_;
    // True while incidence_ and rowStart_ do not match the column lists. merge, reduceRows and
    // amalgamate set it; removeEliminated need not, as it runs right after merge.
    bool stale_ = true;
    std::size_t ordered_ = 0;

    // weight_ is the number of original columns a live column stands for. child_ and sibling_ link
    // the absorbed ones into a tree under it, with child_ naming the first child.
    KrBuffer<std::size_t> next_, prev_, weight_, degree_, child_, sibling_, order_, stack_;
    KrBuffer<std::size_t> incidence_, rowStart_, rowSize_, rowMark_, colMark_, map_, bucketNext_, position_;
    KrBuffer<std::size_t> selected_;
};

// Row r's live columns are incidence_[rowStart_[r], rowStart_[r + 1]).
void MinimumDegree::buildIncidence() {
    if (!stale_) return;
    // A counting sort with the counts stored two places ahead. After the running sum, rowStart_[r
    // + 1] is where row r begins, and filling moves it to where row r ends. With two entries in
    // row 0 and one in row 1, rowStart_ goes from {0, 0, 2, 1} to {0, 0, 2, 3} and ends as {0, 2,
    // 3, 3}.
    std::fill(rowStart_.get(), rowStart_.get() + m_ + 2, std::size_t{0});
    forLive([&](std::size_t c) {
        for (std::size_t k = start_[c]; k < end_[c]; ++k) ++rowStart_[rows_[k] + 2];
    });
    for (std::size_t r = 0; r < m_; ++r) rowStart_[r + 2] += rowStart_[r + 1];
    forLive([&](std::size_t c) {
        for (std::size_t k = start_[c]; k < end_[c]; ++k) incidence_[rowStart_[rows_[k] + 1]++] = c;
    });
    stale_ = false;
}

// The degree of c is the summed weight of the distinct other columns that share a row with it.
// Marking with c's own number counts each column once without clearing marks between columns. The
// reset at the top is needed because numbers left from an earlier stage would look current.
void MinimumDegree::exactDegrees() {
    buildIncidence();
    forLive([&](std::size_t c) { colMark_[c] = kNone; });
    forLive([&](std::size_t c) {
        colMark_[c] = c;
        std::size_t sum = 0;
        for (std::size_t k = start_[c]; k < end_[c]; ++k) {
            const std::size_t r = rows_[k];
            for (std::size_t q = rowStart_[r]; q < rowStart_[r + 1]; ++q) {
                const std::size_t d = incidence_[q];
                if (colMark_[d] == c) continue;
                sum += weight_[d];
                colMark_[d] = c;
            }
        }
        degree_[c] = sum;
    });
}

// Sums row weights without looking at the columns behind them, so a column sharing several rows
// with c counts once per row. The result is at least the exact degree: two unit columns sharing
// two rows get 2 where exactDegrees gives 1.
void MinimumDegree::approximateDegrees() {
    std::fill(rowSize_.get(), rowSize_.get() + m_, std::size_t{0});
    forLive([&](std::size_t c) {
        for (std::size_t k = start_[c]; k < end_[c]; ++k) rowSize_[rows_[k]] += weight_[c];
    });
    forLive([&](std::size_t c) {
        std::size_t sum = 0;
        for (std::size_t k = start_[c]; k < end_[c]; ++k) sum += rowSize_[rows_[k]] - weight_[c];
        degree_[c] = sum;
    });
}

// Columns of degree up to the threshold that share no row with a column
// selected before them; the first eligible one always qualifies.
std::size_t MinimumDegree::select(std::size_t& threshold) {
    std::size_t minimum = kNone;
    forLive([&](std::size_t c) { minimum = std::min(minimum, degree_[c]); });
    const MinimumDegreeSettingsRecord& s = MinimumDegreeSettings;
    // With multiplier 1.5, addend 1 and a minimum of 3 this is 5.5, and the cast below cuts it to
    // 5.
    const double t = s.thresholdMultiplier * static_cast<double>(minimum) + s.thresholdAddend;
    // Past the index range the threshold saturates, which keeps every
    // column of minimum degree eligible.
    threshold = t >= 18446744073709551615.0 ? kNone : static_cast<std::size_t>(t);
    // The limit may not fall below the minimum, so at least one live column stays eligible and the
    // stage makes progress.
    threshold = std::max(threshold, minimum);
    std::fill(rowMark_.get(), rowMark_.get() + m_, std::size_t{0});
    std::size_t count = 0;
    // Greedy pass in list order. A column is taken if none of its rows is marked, and then marks
    // them all, so the selected columns have disjoint rows and can be merged independently.
    forLive([&](std::size_t c) {
        if (degree_[c] > threshold) return;
        for (std::size_t k = start_[c]; k < end_[c]; ++k)
            if (rowMark_[rows_[k]]) return;
        for (std::size_t k = start_[c]; k < end_[c]; ++k) rowMark_[rows_[k]] = 1;
        selected_[count++] = c;
    });
    return count;
}

// Each selected column's rows become one (its first); every live list is
// rewritten through that map without repeats, keeping first occurrences.
void MinimumDegree::merge(std::size_t selectedCount) {
    // Since selected columns share no rows, one lookup in the map is enough. If a selected column
    // has rows 2, 5, 7, another list 1, 5, 7 becomes 1, 2, and the selected one shrinks to row 2
    // alone, which lets removeEliminated take it.
    for (std::size_t r = 0; r < m_; ++r) map_[r] = r;
    for (std::size_t i = 0; i < selectedCount; ++i) {
        const std::size_t c = selected_[i];
        for (std::size_t k = start_[c]; k < end_[c]; ++k) map_[rows_[k]] = rows_[start_[c]];
    }
    std::fill(rowMark_.get(), rowMark_.get() + m_, std::size_t{0});
    forLive([&](std::size_t c) {
        std::size_t out = start_[c];
        for (std::size_t k = start_[c]; k < end_[c]; ++k) {
            const std::size_t r = map_[rows_[k]];
            if (rowMark_[r]) continue;
            rowMark_[r] = 1;
            rows_[out++] = r;
        }
        end_[c] = out;
        for (std::size_t k = start_[c]; k < out; ++k) rowMark_[rows_[k]] = 0;
    });
    stale_ = true;
}

// Every live column left with at most one row leaves, followed by the
// columns of its supernode (preorder, children in sibling order).
std::size_t MinimumDegree::removeEliminated() {
    const std::size_t before = ordered_;
    forLive([&](std::size_t c) {
        // Besides the selected columns, this catches unselected ones whose rows all fell into one
        // clique; they are eliminated in the same stage. Empty lists leave here too.
        if (length(c) > 1) return;
        unlink(c);
        std::size_t top = 0;
        stack_[top++] = c;
        while (top > 0) {
            const std::size_t v = stack_[--top];
            order_[ordered_++] = v;
            // Push the children so that the first child is taken first.
            std::size_t count = 0;
            for (std::size_t ch = child_[v]; ch != kNone; ch = sibling_[ch]) ++count;
            // The children fill their slots from the top down, so the first child lies on top of
            // the stack and is popped next.
            std::size_t slot = top + count;
            for (std::size_t ch = child_[v]; ch != kNone; ch = sibling_[ch]) stack_[--slot] = ch;
            top += count;
        }
    });
    return ordered_ - before;
}

// Lists in increasing row order (through the row-wise incidence) with the
// end marker m_ appended.
void MinimumDegree::sortListsWithMarker() {
    // The incidence must be built before the ends are reset, since it is read from the old lists.
    // Walking the rows upward then appends them to each column in increasing order.
    buildIncidence();
    forLive([&](std::size_t c) { end_[c] = start_[c]; });
    for (std::size_t r = 0; r < m_; ++r)
        for (std::size_t q = rowStart_[r]; q < rowStart_[r + 1]; ++q) {
            const std::size_t c = incidence_[q];
            rows_[end_[c]++] = r;
        }
    // m_ is greater than any row, so scans over a list stop here without a bounds test. The marker
    // sits at end_[c] and is not counted in the length.
    forLive([&](std::size_t c) { rows_[end_[c]] = m_; });
}

// Removes every row contained in another (the lower of two equal rows, and
// rows without columns); the kept rows are renumbered in order.
std::size_t MinimumDegree::reduceRows() {
    sortListsWithMarker();
    std::fill(rowMark_.get(), rowMark_.get() + m_, std::size_t{0});  // 1: removed
    // Row i is contained in another row when that row appears in the list of every column of i.
    // Dropping i loses nothing, as the larger clique already joins those columns. Of two equal
    // rows the lower is tested first and goes; the higher then finds its twin marked and stays.
    for (std::size_t i = 0; i < m_; ++i) {
        const std::size_t first = rowStart_[i], last = rowStart_[i + 1];
        if (first == last) {
            rowMark_[i] = 1;
            continue;
        }
        for (std::size_t q = first; q < last; ++q) position_[incidence_[q]] = start_[incidence_[q]];
        // Intersect the sorted lists, looking for a row other than i that
        // has not been removed.
        for (;;) {
            // A common row cannot be smaller than the largest cursor value, so the search jumps
            // there. Reaching m_ means one list is used up and no further common row exists.
            std::size_t candidate = 0;
            for (std::size_t q = first; q < last; ++q) candidate = std::max(candidate, rows_[position_[incidence_[q]]]);
            if (candidate == m_) break;
            bool everywhere = true;
            for (std::size_t q = first; q < last; ++q) {
                std::size_t& p = position_[incidence_[q]];
                while (rows_[p] < candidate) ++p;
                if (rows_[p] != candidate) everywhere = false;
            }
            if (!everywhere) continue;
            if (candidate != i && !rowMark_[candidate]) {
                rowMark_[i] = 1;
                break;
            }
            // The common row was i itself or a removed one, so step past it. With row 0 in columns
            // 1 and 2 and row 1 in columns 1, 2 and 3, the first round for row 0 finds row 0
            // itself, and the second finds row 1 and removes row 0.
            for (std::size_t q = first; q < last; ++q) ++position_[incidence_[q]];
        }
    }
    std::size_t kept = 0;
    // New numbers rise in row order, so the lists stay sorted. If row 1 of three is removed, the
    // map is 0, kNone, 1.
    for (std::size_t r = 0; r < m_; ++r) map_[r] = rowMark_[r] ? kNone : kept++;
    forLive([&](std::size_t c) {
        std::size_t out = start_[c];
        for (std::size_t k = start_[c]; k < end_[c]; ++k)
            if (map_[rows_[k]] != kNone) rows_[out++] = map_[rows_[k]];
        end_[c] = out;
    });
    const std::size_t removed = m_ - kept;
    m_ = kept;
    stale_ = true;
    return removed;
}

// Folds columns with identical lists into one supernode of summed weight.
std::size_t MinimumDegree::amalgamate() {
    sortListsWithMarker();
    // Bucket by rows, one list position at a time, so equal lists end next
    // to each other in the bucket of the end marker.
    KrBuffer<std::size_t>& head = map_;
    std::fill(head.get(), head.get() + m_ + 1, kNone);
    auto pushFront = [&](std::size_t bucket, std::size_t c) {
        bucketNext_[c] = head[bucket];
        head[bucket] = c;
    };
    forLive([&](std::size_t c) {
        position_[c] = start_[c];
        pushFront(rows_[start_[c]], c);
    });
    // Sorted lists send a column to a higher bucket at each move, so one upward sweep brings them
    // all to bucket m_. An empty list starts there, its first entry being the marker.
    for (std::size_t b = 0; b < m_; ++b) {
        std::size_t c = head[b];
        head[b] = kNone;
        while (c != kNone) {
            const std::size_t following = bucketNext_[c];
            pushFront(rows_[++position_[c]], c);
            c = following;
        }
    }
    std::size_t absorbed = 0;
    for (std::size_t b = head[m_]; b != kNone;) {
        std::size_t a = bucketNext_[b];
        const std::size_t len = length(b);
        while (a != kNone && length(a) == len &&
               std::equal(rows_ + start_[a], rows_ + end_[a], rows_ + start_[b])) {
            // a becomes the first child of b and keeps its own children, so a supernode formed
            // earlier stays whole. Weights 2 and 1 become 3 and 0, and the zero marks a for
            // unlinking below.
            sibling_[a] = child_[b];
            child_[b] = a;
            weight_[b] += weight_[a];
            weight_[a] = 0;
            ++absorbed;
            a = bucketNext_[a];
        }
        b = a;
    }
    forLive([&](std::size_t c) {
        if (weight_[c] == 0) unlink(c);
    });
    stale_ = true;
    return absorbed;
}

void MinimumDegree::traceRestructuring(const StageCounts& counts) const {
    if (counts.didReduce) {
        bkPrintf("reduced ");
        bkPrintf("%Iu  ", counts.reduced);
    }
    if (counts.didAmalgamate) {
        bkPrintf("amalgamated ");
        bkPrintf("%d  ", static_cast<int>(counts.amalgamated));
    }
    bkPrintf("\n");
}

// The main loop ends because select yields at least one column, merge cuts it to at most one row
// and removeEliminated takes it, so ordered_ grows at every stage. The initial passes run before
// the first degrees are computed and are traced as stage 0.
krIndex* MinimumDegree::run() {
    const MinimumDegreeSettingsRecord& s = MinimumDegreeSettings;
    const bool trace = verbosity_ >= 2;
    if (s.rowReductionSwitch || s.amalgamationSwitch) {
        StageCounts counts;
        if (s.rowReductionSwitch) {
            counts.reduced = reduceRows();
            counts.didReduce = true;
        }
        if (s.amalgamationSwitch) {
            counts.amalgamated = amalgamate();
            counts.didAmalgamate = true;
        }
        if (trace) {
            bkPrintf("stage 0:  ");
            traceRestructuring(counts);
        }
    }
    int stage = 0;
    while (ordered_ < n_) {
        ++stage;
        if (s.exactDegrees)
            exactDegrees();
        else
            approximateDegrees();
        std::size_t threshold = 0;
        const std::size_t selectedCount = select(threshold);
        merge(selectedCount);
        const std::size_t eliminated = removeEliminated();
        StageCounts counts;
        // Testing the period first avoids a remainder by zero and lets zero or less turn the pass
        // off. A period of 3 runs it at stages 3, 6, 9.
        if (s.rowReductionPeriod > 0 && stage % s.rowReductionPeriod == 0) {
            counts.reduced = reduceRows();
            counts.didReduce = true;
        }
        if (s.amalgamationPeriod > 0 && stage % s.amalgamationPeriod == 0) {
            counts.amalgamated = amalgamate();
            counts.didAmalgamate = true;
        }
        if (trace) {
            bkPrintf("stage %d:  ", stage);
            bkPrintf("threshold %Iu  ", threshold);
            bkPrintf("selected ");
            bkPrintf("%Iu  ", selectedCount);
            bkPrintf("eliminated ");
            bkPrintf("%Iu  ", eliminated);
            traceRestructuring(counts);
        }
    }
    if (verbosity_ != 0) bkPrintf("mmd: %d stages.\n", stage);
    // The caller receives ownership of this array, which lists zero-based column numbers in
    // elimination order.
    KrBuffer<krIndex> order(n_, true);
    std::copy(order_.get(), order_.get() + n_, order.get());
    return order.release();
}

}  // namespace

// rows and end serve as workspace and come back changed. Each column needs one free place after
// its entries for the end marker.
krIndex* mmd(std::size_t m, std::size_t n, krIndex* rows, const krIndex* start, krIndex* end) {
    MinimumDegree engine(m, n, rows, start, end, spumoni);
    return engine.run();
}

void printMinimumDegreeSettings() {
    const MinimumDegreeSettingsRecord& s = MinimumDegreeSettings;
    bkPrintf("mmd:  threshold = %.2f * mindegree + %d;\n", s.thresholdMultiplier, s.thresholdAddend);
    bkPrintf(s.exactDegrees ? "      using exact degrees in A'*A;\n" : "      using approximate degrees in A'*A;\n");
    struct PassTexts {
        const char* initiallyAndEvery;
        const char* initiallyOnly;
        const char* afterEvery;
        const char* none;
    };
    auto printPass = [](int on, int period, const PassTexts& t) {
        if (on && period > 0)
            bkPrintf(t.initiallyAndEvery, period);
        else if (on)
            bkPrintf(t.initiallyOnly);
        else if (period > 0)
            bkPrintf(t.afterEvery, period);
        else
            bkPrintf(t.none);
    };
    printPass(s.amalgamationSwitch, s.amalgamationPeriod,
              {"      supernode amalgamation initially and every %d stages;\n",
               "      supernode amalgamation initially only;\n", "      supernode amalgamation after every %d stages;\n",
               "      no supernode amalgamation;\n"});
    printPass(s.rowReductionSwitch, s.rowReductionPeriod,
              {"      row reduction initially and every %d stages;\n", "      row reduction initially only;\n",
               "      row reduction after every %d stages;\n", "      no row reduction;\n"});
    if (s.denseRowFraction > 0 && s.denseRowFraction <= 1)
        bkPrintf("      withhold rows at least %.1f%% dense in colmmd;\n", 100 * s.denseRowFraction);
    else
        bkPrintf("      no row withholding in colmmd;\n");
}

krIndex* colmmd(const krArray* A) {
    const int verbosity = spumoni;
    Converted sparseA = mustBeSparse(A);
    const krArray* S = sparseA.get();
    const std::size_t m = krGetM(S), n = krGetN(S);
    const krIndex* jc = krGetJc(S);
    const krIndex* ir = krGetIr(S);
    if (verbosity >= 2) printMinimumDegreeSettings();

    KrBuffer<std::size_t> rowCount(m, true);
    for (krIndex k = 0; k < jc[n]; ++k) ++rowCount[ir[k]];
    const double fraction = MinimumDegreeSettings.denseRowFraction;
    // No count of distinct columns reaches n + 1, so this limit withholds nothing. A fraction of
    // 0.5 with n = 7 gives floor(3.5) = 3, and rows with 3 or more entries are left out of the
    // lists.
    std::size_t limit = n + 1;
    if (fraction > 0) {
        const double scaled = std::floor(fraction * static_cast<double>(n));
        limit = scaled >= static_cast<double>(n + 1) ? n + 1 : static_cast<std::size_t>(scaled);
    }
    std::size_t dense = 0;
    for (std::size_t r = 0; r < m; ++r) dense += rowCount[r] >= limit;
    if (verbosity != 0) bkPrintf("colmmd: withholding %d dense rows.\n", static_cast<int>(dense));

    KrBuffer<krIndex> rows(jc[n] + n, true);
    KrBuffer<krIndex> start(n, true);
    KrBuffer<krIndex> end(n, true);
    for (std::size_t j = 0; j < n; ++j) {
        // Each earlier column has one extra place for its end marker, hence the offset j. For jc =
        // {0, 2, 3} the columns start at 0 and 3.
        start[j] = end[j] = j + jc[j];
        for (krIndex k = jc[j]; k < jc[j + 1]; ++k)
            if (rowCount[ir[k]] < limit) rows[end[j]++] = ir[k];
    }
    return mmd(m, n, rows.get(), start.get(), end.get());
}

krIndex* symmmd(const krArray* A) {
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    const int verbosity = spumoni;
    Converted sparseA = mustBeSparse(A);
    const krArray* S = sparseA.get();
    const std::size_t n = krGetN(S);
    const krIndex* jc = krGetJc(S);
    const krIndex* ir = krGetIr(S);

    MinimumDegreeSettingsRecord& s = MinimumDegreeSettings;
    const int savedAmalgamation = s.amalgamationSwitch, savedReduction = s.rowReductionSwitch;
    // The engine reads these shared settings while it runs, so the initial passes are switched off
    // here and restore puts them back on return, after mmd has finished. The periodic passes stay
    // as set.
    s.amalgamationSwitch = 0;
    s.rowReductionSwitch = 0;
    struct Restore {
        MinimumDegreeSettingsRecord& s;
        int amalgamation, reduction;
        ~Restore() {
            s.amalgamationSwitch = amalgamation;
            s.rowReductionSwitch = reduction;
        }
    } restore{s, savedAmalgamation, savedReduction};
    if (verbosity >= 2) printMinimumDegreeSettings();

    KrBuffer<krIndex> start(n, true);
    KrBuffer<krIndex> end(n, true);
    std::size_t total = 0;
    KrBuffer<std::size_t> slot(n, true);
    // A slot starts with the place for the end marker and gains one for each strictly lower entry
    // that touches its column. Entries (1, 0) and (2, 0) of a matrix of order 3 give slots 3, 2,
    // 2, starts 0, 3, 5 and a total of 7.
    for (std::size_t j = 0; j < n; ++j) slot[j] = 1;
    for (std::size_t j = 0; j < n; ++j)
        for (krIndex k = jc[j]; k < jc[j + 1]; ++k)
            if (ir[k] > j) {
                ++slot[ir[k]];
                ++slot[j];
            }
    for (std::size_t j = 0; j < n; ++j) {
        start[j] = end[j] = total;
        total += slot[j];
    }
    KrBuffer<krIndex> rows(total, true);
    std::size_t m = 0;
    for (std::size_t j = 0; j < n; ++j)
        for (krIndex k = jc[j]; k < jc[j + 1]; ++k)
            if (ir[k] > j) {
                // Each entry becomes one row shared by its two columns, so columns share a row
                // when A joins them. Rows are numbered upward as they are found, which leaves the
                // lists ascending.
                rows[end[ir[k]]++] = m;
                rows[end[j]++] = m;
                ++m;
            }
    return mmd(m, n, rows.get(), start.get(), end.get());
}

}  // namespace korvel::numfactor
