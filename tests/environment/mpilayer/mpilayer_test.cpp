// The message-passing layer across real processes: mpirun starts 2 and 4
// workers on this machine (shared memory and loopback only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

using ::testing::HasSubstr;

// Marks this test's workers, so that other jobs running beside it are not
// counted as ours.
std::string token(const std::string& scenario) { return scenario + "-" + std::to_string(getpid()); }

korvel::test::ProcessResult mpirun(int workers, const std::string& scenario) {
    return korvel::test::runProcess(
        {"/usr/bin/timeout", "-k", "5", std::to_string(korvel::test::kHangSeconds), "/usr/bin/mpirun", "--allow-run-as-root", "--oversubscribe", "-np",
         std::to_string(workers), "--mca", "btl", "self,vader", "--mca", "oob_tcp_if_include", "lo", "--mca",
         "btl_tcp_if_include", "lo", MPI_WORKER, scenario, token(scenario)},
        {"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1", "OMPI_MCA_plm_rsh_agent=",
         "OMPI_MCA_rmaps_base_oversubscribe=1"});
}

// Whether workers of the scenario are still running well after
// their job ended (the launcher may still be taking them down).
bool workersLeft(const std::string& scenario) {
    const std::string pattern = std::string(MPI_WORKER) + " " + scenario + " " + token(scenario);
    const auto deadline = std::chrono::steady_clock::now() + korvel::test::hangLimit();
    while (korvel::test::runProcess({"/usr/bin/pgrep", "-f", pattern}).exitCode == 0) {
        if (std::chrono::steady_clock::now() > deadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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
    EXPECT_FALSE(workersLeft("all"));
}

TEST(MpiLayer, AWorkerThatRaisesDoesNotHangTheJob) {
    const auto r = mpirun(2, "raise");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.exitCode, 124) << "the job hung until the time limit";
    EXPECT_THAT(r.out, HasSubstr("worker 2 raised mpi:layer:badArgument"));
    EXPECT_FALSE(workersLeft("raise"));
}

}  // namespace
