// The stand-ins' C entries are defined through the entry guard: memory that
// runs out inside one is its contract's failure (no path, no extension, no
// folder, no Java array) with errno ENOMEM, and the caller goes on. Each case runs in a
// child of its own, with the library's first allocation failing.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "failing_allocation.h"
#include "libkr.h"
#include "pathsvc.h"
#include "pxo.h"
#include "platform/library.h"
#include "services.h"
#include "test_support.h"

namespace {

TEST(StandInEntries, MemoryThatRunsOutInsideIsTheEntrysFailure) {
    struct Case {
        const char* entry;
        const void* inLibrary;
        std::function<bool()> failedAsItsContractSays;
    } cases[] = {
        {"pvCombinePathName", reinterpret_cast<const void*>(&pvCombinePathName),
         [] {
             char out[PV_PATH_BUFFER] = "x";
             return !pvCombinePathName(out, "/a/folder", "name.ext") && out[0] == '\0';
         }},
        {"pvFindFileExt", reinterpret_cast<const void*>(&pvFindFileExt),
         [] { return pvFindFileExt("/a/folder/name.ext") == -2; }},
        {"svGetBinArchDir", reinterpret_cast<const void*>(&svGetBinArchDir),
         [] { return svGetBinArchDir() == nullptr; }},
        // The elements are copied before Java is asked for its array, so
        // an environment that is never reached stands in for the VM's.
        {"jCreateKVArrayRef", reinterpret_cast<const void*>(&jCreateKVArrayRef),
         [] {
             krArray* array = krCreateDoubleMatrix_730(3, 2, krREAL);
             int notAnEnvironment = 0;
             const bool failed = jCreateKVArrayRef(reinterpret_cast<JNIEnv*>(&notAnEnvironment), array) == nullptr;
             krDestroyArray(array);
             return failed;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto library = korvel::platform::moduleFileName(c.inLibrary);
        ASSERT_TRUE(library);
        const auto r = korvel::test::runWithFirstAllocationFailing(*library, c.failedAsItsContractSays);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // Unfailed, the same calls answer.
    char out[PV_PATH_BUFFER];
    ASSERT_TRUE(pvCombinePathName(out, "/a/folder", "name.ext"));
    EXPECT_STREQ(out, "/a/folder/name.ext");
    EXPECT_EQ(pvFindFileExt("/a/folder/name.ext"), 14);
    EXPECT_NE(svGetBinArchDir(), nullptr);
}

}  // namespace
