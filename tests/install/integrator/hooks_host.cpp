// A caller of the parallel hooks with no message-passing layer installed:
// one worker, and the parallel-loop depth kept between calls.
#include <cstdio>

#include "parhooks.h"

int main() {
    const int before = mpiSetParforDepth(3);
    std::printf("workers %d index %d initialized %d depth %d then %d\n", mpiNumTeps(), mpiTepIndex(),
                int(mpiInitialized()), before, mpiGetParforDepth());
    return 0;
}
