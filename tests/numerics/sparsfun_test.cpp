// sparsfun: the settings keywords with their ranges, the storage keywords,
// the argument checks and the refusals, each keyword exactly as spelled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sparse_test_support.h"

namespace korvel::test::num {
namespace {

// A settings keyword: returns the value before the call.
std::vector<double> setting(const char* keyword, const Matrix* value = nullptr) {
    // The call asks for 0 results, yet output(0) is read: a settings keyword hands back its
    // earlier value even when no result is requested.
    Array k = text(keyword);
    // v is declared outside the condition because args keeps only raw pointers, which must stay
    // valid until the call returns.
    Array v = value ? toArray(*value) : Array();
    std::vector<const krArray*> args{k.get()};
    if (value) args.push_back(v.get());
    CallResult r = call(kSparsfun, 0, args);
    // This throws instead of using ASSERT_TRUE, which works only in functions that return void.
    if (!r.ok()) throw std::runtime_error(std::string(keyword) + " raised " + errorId(r));
    return rowValues(r.output(0));
}

// This overload lets a test pass a temporary such as real(1, 1, {0}), while the form without a
// value only reads the setting.
std::vector<double> setting(const char* keyword, const Matrix& value) { return setting(keyword, &value); }

// Settings persist from one call to the next, so the order of these lines matters: each
// expectation sees what the previous call stored, and each keyword is set back to its starting
// values before the next is tried.
TEST(Sparsfun, SettingsKeywordsTakeValuesInRange) {
    const std::vector<double> slashDefaults{1, 1, 0.1, 0.5, 1, 0.001, 0.01, 1, 1, 1};
    const std::vector<double> mmdDefaults{1.1, 1, 0, 3, 3, 0.5};
    // The call returns the values from before it. Entries of -1 leave their setting alone, 0.2 and
    // the final 0 are taken, and 0.6 is out of range for the seventh setting, so the next line
    // still finds 0.01 there, with no error raised.
    EXPECT_EQ(setting("slashset", real(1, 10, {-1, -1, 0.2, -1, -1, -1, 0.6, -1, -1, 0})), slashDefaults);
    EXPECT_EQ(setting("slashset"), (std::vector<double>{1, 1, 0.2, 0.5, 1, 0.001, 0.01, 1, 1, 0}));
    // 0.5 passes the test >= 0 and is stored truncated: CHOLMOD off. A
    // sparse column of values works like a full row.
    Matrix cholmodOff = real(10, 1, {-1, -1, -1, -1, -1, -1, -1, 0.5, -1, -1});
    Array sparseValues = sparse(cholmodOff);
    Array k = text("slashset");
    ASSERT_TRUE(call(kSparsfun, 1, {k.get(), sparseValues.get()}).ok());
    EXPECT_EQ(setting("slashset")[7], 0);
    // Every setting is written explicitly, because -1 would keep the changed third, eighth and
    // tenth values.
    setting("slashset", real(1, 10, {1, 1, 0.1, 0.5, 1, 0.001, 0.01, 1, 1, 1}));
    EXPECT_EQ(setting("slashset"), slashDefaults);

    // Each call reveals what the one before it stored: 2.7 comes back as 2 and -1.5 as -1, so
    // values are truncated toward zero and negatives are accepted. The last call puts 0 back.
    EXPECT_EQ(setting("spumoni", real(1, 1, {2.7})), std::vector<double>{0});
    EXPECT_EQ(setting("spumoni", real(1, 1, {-1.5})), std::vector<double>{2});
    EXPECT_EQ(setting("spumoni", real(1, 1, {0})), std::vector<double>{-1});

    // The first setting refuses 0.5 and stays 1.1, while the fourth accepts 0. The next call reads
    // both outcomes and restores the fourth to 3.
    EXPECT_EQ(setting("mmdset", real(1, 6, {0.5, -1, -1, 0, -1, -1})), mmdDefaults);
    EXPECT_EQ(setting("mmdset", real(1, 6, {-1, -1, -1, 3, -1, -1})),
              (std::vector<double>{1.1, 1, 0, 0, 3, 0.5}));
    EXPECT_EQ(setting("mmdset"), mmdDefaults);

    EXPECT_EQ(setting("chmodsp", real(1, 1, {0})), std::vector<double>{1});
    // Extra arguments are ignored by the settings keywords.
    Array c = text("chmodsp");
    Array one = scalar(1);
    // Three results and two surplus arguments are passed. The first value still takes effect: the
    // call returns the 0 stored above, and the read that follows finds 1.
    CallResult extra = call(kSparsfun, 3, {c.get(), one.get(), one.get(), one.get()});
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(krGetScalar(extra.output(0)), 0);
    EXPECT_EQ(setting("chmodsp"), std::vector<double>{1});
}

TEST(Sparsfun, StorageKeywords) {
    // Values are listed row by row, so the nonzeros are 1 and 2 in row 0, 3 in row 1 and 4 in row
    // 2. Column order, used for nzvals below, makes that 1, 3, 2, 4.
    Array full = toArray(real(3, 4, {1, 0, 0, 2, 0, 0, 3, 0, 0, 0, 0, 4}));
    const Matrix c = cplxm(3, 2, {{1, 2}, 0, 0, {0, -3}, 4, 0});
    Array sc = sparse(c);
    // Room for 5 entries but only one stored, at row 1 of column 0, so that nzmax (5) and nnz (1)
    // cannot be confused. The column starts become 0, 1, 1.
    Array logical(krCreateSparseLogicalMatrix_730(2, 2, 5));
    krGetIr(logical.get())[0] = 1;
    krGetLogicals(logical.get())[0] = true;
    krGetJc(logical.get())[1] = 1;
    krGetJc(logical.get())[2] = 1;
    auto ask = [](const char* keyword, const krArray* a) {
        Array k = text(keyword);
        CallResult r = call(kSparsfun, 1, {k.get(), a});
        if (!r.ok()) throw std::runtime_error(std::string(keyword) + " raised " + errorId(r));
        return toMatrix(r.output(0));
    };
    EXPECT_EQ(ask("issparse", full.get()).v[0], cplx(0));
    EXPECT_EQ(ask("issparse", sc.get()).v[0], cplx(1));
    // A full array counts all 3·4 elements as its storage, zeros included.
    EXPECT_EQ(ask("nzmax", full.get()).v[0], cplx(12));
    EXPECT_EQ(ask("nzmax", logical.get()).v[0], cplx(5));
    EXPECT_EQ(ask("nnz", full.get()).v[0], cplx(4));
    EXPECT_EQ(ask("nnz", logical.get()).v[0], cplx(1));
    EXPECT_TRUE(near(ask("nzvals", sc.get()), cplxm(3, 1, {{1, 2}, 4, {0, -3}}), 0));
    // The values of a logical matrix keep their class instead of turning into doubles.
    const Matrix lv = ask("nzvals", logical.get());
    EXPECT_EQ(lv.cls, krLOGICAL_CLASS);
    EXPECT_EQ(lv.rows, 1u);
    EXPECT_TRUE(near(ask("nzvals", full.get()), real(4, 1, {1, 3, 2, 4}), 0));  // column order
    // A diagonal matrix has no off-diagonal entries to link its columns, so every node is a root
    // with parent 0.
    EXPECT_TRUE(near(ask("symetree", sparse(eye(4)).get()), zeros(1, 4), 0));
    Array k = text("symetree");
    Array diagonal = sparse(eye(4));
    CallResult both = call(kSparsfun, 2, {k.get(), diagonal.get()});
    ASSERT_TRUE(both.ok());
    // The second result is the postorder, and four separate roots come out in their natural order.
    EXPECT_EQ(rowValues(both.output(1)), (std::vector<double>{1, 2, 3, 4}));
}

TEST(Sparsfun, ArgumentChecksAndRefusals) {
    Array A = sparse(eye(3));
    Array empty = sparse(zeros(0, 3));
    Array number = scalar(1);
    Array spumoni = text("spumoni");
    Array slashset = text("slashset");
    Array mmdset = text("mmdset");
    Array chmodsp = text("chmodsp");
    Array nnz = text("nnz");
    Array unknown = text("nonesuch");
    Array upper = text("NNZ");
    // One value fewer than the ten slashset takes.
    Array shortVector = toArray(real(1, 9, {1, 1, 1, 1, 1, 1, 1, 1, 1}));
    Array complexValue = toArray(cplxm(1, 1, {{1, 1}}));
    Array emptyValue = toArray(zeros(0, 0));
    // Six characters match the six values mmdset takes, so the length is right and the class is
    // the reason for the refusal.
    Array charValue = text("abcdef");
    Array logicalValue = logicalScalar(true);
    // Each row gives a label, the table entry, the number of results wanted, the arguments and the
    // expected error. The arguments are raw pointers, so the arrays above are named variables that
    // outlive the table.
    expectErrorIds({
        {"keyword not char", kSparsfun, 1, {number.get(), A.get()}, numbered(15)},
        {"slashset short", kSparsfun, 1, {slashset.get(), shortVector.get()}, numbered(15)},
        {"mmdset text", kSparsfun, 1, {mmdset.get(), charValue.get()}, numbered(15)},
        {"spumoni empty", kSparsfun, 1, {spumoni.get(), emptyValue.get()}, numbered(15)},
        {"chmodsp complex", kSparsfun, 1, {chmodsp.get(), complexValue.get()}, numbered(15)},
        {"spumoni logical", kSparsfun, 1, {spumoni.get(), logicalValue.get()}, numbered(15)},
        {"seven results", kSparsfun, 7, {nnz.get(), A.get()}, numbered(3)},
        {"three arguments", kSparsfun, 1, {nnz.get(), A.get(), A.get()}, numbered(1)},
        {"no operand", kSparsfun, 1, {nnz.get()}, numbered(2)},
        {"unknown keyword", kSparsfun, 1, {unknown.get(), A.get()}, numbered(15)},
        {"keywords keep their case", kSparsfun, 1, {upper.get(), A.get()}, numbered(15)},
    });
    // A refused value changes nothing.
    EXPECT_EQ(setting("slashset")[0], 1);
    // No argument: nothing happens; an unknown keyword on an empty operand
    // gives empty outputs.
    CallResult none = call(kSparsfun, 1, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.outputs.empty() || none.outputs[0] == nullptr);
    CallResult emptyOut = call(kSparsfun, 2, {unknown.get(), empty.get()});
    ASSERT_TRUE(emptyOut.ok()) << errorId(emptyOut);
    // Both outputs are 0-by-0, although the operand is 0-by-3.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(krGetM(emptyOut.output(i)), 0u);
        EXPECT_EQ(krGetN(emptyOut.output(i)), 0u);
    }
}

}  // namespace
}  // namespace korvel::test::num
