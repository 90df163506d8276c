// The sparse libraries' hooks: installed when libovnumfactor loads, whatever
// SuiteSparse_config held before, and left alone by a later initialiser call.
#include <gtest/gtest.h>

#include "SuiteSparse_config.h"
#include "libbk.h"
#include "mathutil.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {

// Clears the function pointers in SuiteSparse_config, loads the factor library through numfactor()
// and checks that the pointers are filled in. The clearing has to come before the load, because
// the load is what installs them. Each initialiser adds one to static_ref_okay, both on loading
// and when called again, but a repeated call must leave the pointers alone.
TEST(SparseHooks, LoadingInstallsEveryHookAndAgainChangesNothing) {
    SuiteSparse_config.malloc_func = nullptr;
    SuiteSparse_config.free_func = nullptr;
    SuiteSparse_config.calloc_func = nullptr;
    SuiteSparse_config.realloc_func = nullptr;
    SuiteSparse_config.printf_func = nullptr;
    SuiteSparse_config.hypot_func = nullptr;
    SuiteSparse_config.divcomplex_func = nullptr;
    const int refsBefore = static_ref_okay;
    numfactor();
    EXPECT_EQ(static_ref_okay, refsBefore + 2);
    EXPECT_EQ(SuiteSparse_config.malloc_func, &krMallocEx);
    EXPECT_EQ(SuiteSparse_config.free_func, &krFreeEx);
    EXPECT_EQ(SuiteSparse_config.calloc_func, &krCallocEx);
    EXPECT_EQ(SuiteSparse_config.realloc_func, &krReallocEx);
    EXPECT_EQ(SuiteSparse_config.printf_func, &bkPrintf);
    EXPECT_EQ(SuiteSparse_config.divcomplex_func, &DivideComplex);
    ASSERT_NE(SuiteSparse_config.hypot_func, nullptr);
    EXPECT_EQ(SuiteSparse_config.hypot_func(3, 4), 5);
    double re = 0, im = 0;
    // (1 + 2i)/(3 + 4i) = (1 + 2i)(3 - 4i)/25 = (11 + 2i)/25, returned through re and im; the
    // return value 0 becomes 1 for a zero divisor.
    EXPECT_EQ(SuiteSparse_config.divcomplex_func(1, 2, 3, 4, &re, &im), 0);
    EXPECT_DOUBLE_EQ(re, 11.0 / 25);
    EXPECT_DOUBLE_EQ(im, 2.0 / 25);
    EXPECT_EQ(SuiteSparse_config.divcomplex_func(1, 2, 0, 0, &re, &im), 1);

    // The exported objects and initialisers; a second call only counts.
    EXPECT_NE(numfactor().symbol("bootstrapUMFPACK"), nullptr);
    EXPECT_NE(numfactor().symbol("bootstrapCSparse"), nullptr);
    auto initCSparse = reinterpret_cast<bool (*)(int)>(numfactor().symbol("_Z21init_bootstrapCSparsei"));
    auto initUmfpack = reinterpret_cast<bool (*)(int)>(numfactor().symbol("_Z21init_bootstrapUMFPACKi"));
    ASSERT_NE(initCSparse, nullptr);
    ASSERT_NE(initUmfpack, nullptr);
    // The null serves as a marker: an initialiser that installed its hooks again would overwrite
    // it.
    SuiteSparse_config.malloc_func = nullptr;
    EXPECT_TRUE(initCSparse(0));
    EXPECT_TRUE(initUmfpack(0));
    EXPECT_EQ(SuiteSparse_config.malloc_func, nullptr);
    EXPECT_EQ(static_ref_okay, refsBefore + 4);
    // Puts the allocator back, since the configuration is global and outlives this test.
    SuiteSparse_config.malloc_func = krMallocEx;
}

}  // namespace
}  // namespace korvel::test::num
