// Weak fallbacks of the services the sparse subsystems provide; each raises
// "KORVEL:numfactor:notAvailable" until the subsystem's definition replaces it.
#include "sparse_services.h"

#include <cmath>

#include "handlers.h"

namespace korvel::numfactor {

// A weak definition gives way at link time to an ordinary one of the same signature, without a
// duplicate symbol error.
#define KV_WEAK __attribute__((weak))

// There is no return statement, so raiseNotAvailable must not return to here.
KV_WEAK krArray* spbackslash(const krArray*, const krArray*) { raiseNotAvailable("spbackslash"); }
KV_WEAK void splu(const krArray*, const krArray*, int, krArray**, krArray**, krArray**, double*, double*, bool, int,
                  int) {
    raiseNotAvailable("splu");
}
KV_WEAK void spluUMFPACK(const krArray*, const krArray*, krArray**, krArray**, krArray**, krArray**, krArray**,
                         bool) {
    raiseNotAvailable("spluUMFPACK");
}
KV_WEAK void ldlMA57(const krArray*, int, krArray**, bool, bool, double) { raiseNotAvailable("ldlMA57"); }
KV_WEAK void spqrReal(int, krArray**, const krArray*, const krArray*, bool) { raiseNotAvailable("spqrReal"); }
KV_WEAK void spqrComplex(int, krArray**, const krArray*, const krArray*, bool) { raiseNotAvailable("spqrComplex"); }
KV_WEAK void qrSparseOld(int, krArray**, const krArray*, const krArray*, bool) { raiseNotAvailable("qrSparseOld"); }
KV_WEAK void sparsfun(int, krArray**, int, krArray**) { raiseNotAvailable("sparsfun"); }
// Does not raise: NaN is the only value unequal to itself. Compiler options that assume no NaN
// would break this test.
KV_WEAK bool isNaN(double x) { return x != x; }
// Also returns normally. The value 1 sends kfQrSparse to spqrReal or spqrComplex; a replacement
// returning 0 selects qrSparseOld.
KV_WEAK int sparseQrUsesSuiteSparse() { return 1; }

}  // namespace korvel::numfactor
