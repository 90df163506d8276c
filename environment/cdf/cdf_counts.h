#ifndef KORVEL_CDF_COUNTS_H
#define KORVEL_CDF_COUNTS_H
// Counts of our CDF library's own work, for tests that show what a call
// costs by the work it does rather than by the clock. Not part of the
// library's published interface (cdf.h).
#include "cdf.h"
#include "korvel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The look-ups of a variable's stored records (a search of its runs) made
// so far in the process.
KORVEL_EXPORT long korvelCdfRunLookups(void);

// The chunks of a variable's list of stored runs moved to new room as the
// list grew, so far in the process.
KORVEL_EXPORT long korvelCdfRunChunksMoved(void);

// The variables whose share of the library's bound was counted afresh (one
// by one, as a walk of a file's variables does) so far in the process.
KORVEL_EXPORT long korvelCdfVariablesCharged(void);

// What a file takes of the library's bound as the library keeps it
// (`kept`, which every change is judged by) and counted afresh from every
// variable and attribute entry (`counted`).
KORVEL_EXPORT CDFstatus korvelCdfCharge(CDFid id, unsigned long long* kept, unsigned long long* counted);

#ifdef __cplusplus
}
#endif

#endif
