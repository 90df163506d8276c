#pragma once
// The message-passing layer that parallel jobs run on: the nine entry points
// of the parallel hooks (parhooks.h) implemented over MPI, between the
// processes of MPI_COMM_WORLD. Worker indices count from 1 (rank + 1).
//
// Argument conventions of the entry points (arguments are arrays; numbers
// are real numeric scalars with integer values):
//   send          (destination worker, tag, data)                 no result;
//                 a standard-mode send: a small message is buffered and
//                 the call returns at once, but a large one (beyond the
//                 transport's eager limit, a few kilobytes between
//                 processes of one machine) blocks until the destination
//                 has begun the matching receive. So, as with any
//                 message-passing layer, a ring in which every worker sends
//                 (say 8 MB) before it receives deadlocks; exchange with
//                 send-receive, or let the workers of one parity send first.
//   receive       (source worker or 0 for any, tag or -1 for any)
//                 -> data, source worker, tag
//   send-receive  (destination worker, source worker or 0, tag, data)
//                 -> the data received, its source worker, its tag
//   probe         (source worker or 0 for any, tag or -1 for any)
//                 -> logical: a message is waiting (never blocks),
//                    its source worker and tag (0 and -1 when none)
//   broadcast     (root worker, data; the data counts at the root only)
//                 -> the root's data, on every worker
//   barrier       no arguments, no result
//   gateway       (command text, ...): "rank" -> this worker's index,
//                 "size" -> the number of workers, "wtime" -> MPI_Wtime,
//                 "version" -> the MPI library's version text
// Tags are 0 to 32767. Data of every array class travel: numeric, logical
// and char (full or sparse, real or complex), cell and structure arrays,
// nested, in the layer's own byte form (serialize.h among its sources).
//
// Errors: a bad argument raises "mpi:layer:badArgument"; a failing MPI call
// raises "mpi:<error class name>" (MPI_ERR_RANK, MPI_ERR_TAG, ...) with
// MPI's own text. MPI_COMM_WORLD returns errors instead of aborting the job.
#include <stdbool.h>

#include "korvel_export.h"

// Initialises MPI (unless already done), registers the nine entry points with
// the parallel hooks and sets their initialised flag. False when MPI cannot
// be started.
KORVEL_API bool mpiLayerInitialize(void);
// Puts the defaults back, clears the flag and finalises MPI.
KORVEL_API void mpiLayerFinalize(void);
