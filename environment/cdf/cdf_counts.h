#ifndef KORVEL_CDF_COUNTS_H
#define KORVEL_CDF_COUNTS_H
// Counts of our CDF library's own work, for tests that show what a call
// costs by the work it does rather than by the clock. Not part of the
// library's published interface (cdf.h).
#include "korvel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The look-ups of a variable's stored records (a search of its runs) made
// so far in the process.
KORVEL_EXPORT long korvelCdfRunLookups(void);

#ifdef __cplusplus
}
#endif

#endif
