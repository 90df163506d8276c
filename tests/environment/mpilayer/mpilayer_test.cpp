// The message-passing layer across real processes: mpirun starts 2 and 4
// workers on this machine (shared memory and loopback only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support.h"

namespace {

using ::testing::HasSubstr;

korvel::test::ProcessResult mpirun(int workers, const std::string& scenario) {
    return korvel::test::runProcess(
        {"/usr/bin/timeout", "-k", "5", "60", "/usr/bin/mpirun", "--allow-run-as-root", "--oversubscribe", "-np",
         std::to_string(workers), "--mca", "btl", "self,vader", "--mca", "oob_tcp_if_include", "lo", "--mca",
         "btl_tcp_if_include", "lo", MPI_WORKER, scenario},
        {"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1", "OMPI_MCA_plm_rsh_agent=",
         "OMPI_MCA_rmaps_base_oversubscribe=1"});
}

bool workersLeft() {
    return korvel::test::runProcess({"/usr/bin/pgrep", "-f", MPI_WORKER}).exitCode == 0;
}

TEST(MpiLayer, ArraysOfEveryClassTravelBetweenWorkers) {
    for (int workers : {2, 4}) {
        const auto r = mpirun(workers, "all");
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        for (int w = 1; w <= workers; ++w) {
            EXPECT_THAT(r.out, HasSubstr("worker " + std::to_string(w) + " ok")) << r.out << r.err;
        }
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("FAILED")));
    }
    EXPECT_FALSE(workersLeft());
}

TEST(MpiLayer, AWorkerThatRaisesDoesNotHangTheJob) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = mpirun(2, "raise");
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.exitCode, 124) << "the job hung until the time limit";
    EXPECT_LT(seconds, 50);
    EXPECT_THAT(r.out, HasSubstr("worker 2 raised mpi:layer:badArgument"));
    EXPECT_FALSE(workersLeft());
}

}  // namespace
