#pragma once
// The sparse symmetric indefinite solver of the environment (libovma57.dll):
// LDL' with threshold pivoting (1-by-1 and 2-by-2 pivots, delayed pivots)
// after an AMD ordering, with the classic calling sequences: every argument,
// scalars included, by address; every array belongs to the caller; integer
// arguments are 32-bit. Array entries are numbered from 1 in the comments,
// as the calling sequences number them.
//
// Records: ICNTL[20] and CNTL[5] (controls, filled by ma57id), INFO[40] and
// RINFO[20] (information), KEEP[LKEEP] (the analysis, for the later phases),
// FACT[LFACT] and IFACT[LIFACT] (the factors).
//
// Controls read:
//   ICNTL(6)  ordering: 1 = the caller's pivot order in KEEP(1..N), else AMD
//   ICNTL(8)  not 0: a factor array that is too small gives INFO(1) = 10
//             (FACT) or 11 (IFACT) instead of -3 / -4, so the caller may grow it
//   ICNTL(9)  most iterative refinement steps of ma57dd (default 10)
//   ICNTL(10) not 0: ma57dd estimates the condition number into RINFO(11)
//   ICNTL(15) 1: scale the matrix symmetrically before factoring (default 1)
//   CNTL(1)   pivot threshold u, 0 <= u <= 0.5 (default 0.01)
//   CNTL(2)   zero pivot tolerance (default 1e-20); pivots below 64*N*eps
//             times the largest entry of the (scaled) matrix count as zero
//             as well
//
// INFO(1): 0 success; warnings 1 (entries with an index out of range were
// ignored), 4 (the matrix is rank deficient), 10 / 11 (see ICNTL(8));
// errors -1 (N < 1), -2 (NE < 0), -3 (LFACT too small, INFO(17) needed),
// -4 (LIFACT too small, INFO(18) needed), -9 (JOB out of range),
// -10 (out of memory), -15 (LKEEP too small), -16 (KEEP or the factors do
// not hold this library's analysis / factorization).
#include "korvel_export.h"

#define KORVEL_MA57_ICNTL 20
#define KORVEL_MA57_CNTL 5
#define KORVEL_MA57_INFO 40
#define KORVEL_MA57_RINFO 20

// Default controls.
KORVEL_API void ma57id(double* CNTL, int* ICNTL);

// Analysis of the pattern of a symmetric matrix given by NE triplets
// (IRN(k), JCN(k)); either triangle, duplicates summed, entries with an index
// outside 1..N ignored. IWORK holds 5N integers. Fills KEEP for ma57bd and
// INFO(1), INFO(3) (entries ignored), INFO(5..13), RINFO(1..2); INFO(11) and
// INFO(12) forecast LFACT and LIFACT when no pivot is delayed, INFO(9) and
// INFO(10) with room for delayed pivots.
KORVEL_API void ma57ad(const int* N, const int* NE, const int* IRN, const int* JCN, const int* LKEEP, int* KEEP,
                       int* IWORK, const int* ICNTL, int* INFO, double* RINFO);

// Numeric factorization of the values A(1..NE) in the triplet order of the
// analysis. Fills INFO(14..35) (INFO(17), INFO(18) the lengths needed,
// INFO(22) 2-by-2 pivots, INFO(23) delayed pivots, INFO(24) negative
// eigenvalues, INFO(25) rank), RINFO(3..4), RINFO(16..18).
KORVEL_API void ma57bd(const int* N, const int* NE, const double* A, double* FACT, const int* LFACT, int* IFACT,
                       const int* LIFACT, const int* LKEEP, const int* KEEP, int* IWORK, const int* ICNTL,
                       const double* CNTL, int* INFO, double* RINFO);

// Solves A*X = RHS with the factors and iterative refinement against the
// matrix (A, IRN, JCN as given to the analysis). JOB 0 or 1: X is computed
// from nothing; JOB 2: X holds a first estimate. RESID receives the last
// residual RHS - A*X, W is 4N doubles of work, IW N integers. RINFO(9) the
// backward error, RINFO(11) the 1-norm condition estimate (ICNTL(10) not 0;
// +Inf for a rank-deficient factorization), INFO(30) the refinement steps.
KORVEL_API void ma57dd(const int* JOB, const int* N, const int* NE, const double* A, const int* IRN, const int* JCN,
                       const double* FACT, const int* LFACT, const int* IFACT, const int* LIFACT, const double* RHS,
                       double* X, double* RESID, double* W, int* IW, const int* ICNTL, const double* CNTL, int* INFO,
                       double* RINFO);

// Copies the factorization's real data (IC 0: FACT into NEWFAC of LNEW) or
// integer data (IC 1: IFACT into NEWIFC of LINEW) into a larger array; the
// lengths of the array not copied are not read. Only INFO(1) is written:
// 0, or -7 when the new array is shorter than the old.
KORVEL_API void ma57ed(const int* N, const int* IC, int* KEEP, const double* FACT, const int* LFACT, double* NEWFAC,
                       const int* LNEW, const int* IFACT, const int* LIFACT, int* NEWIFC, const int* LINEW,
                       int* INFO);

// Extracts the factors: P'*S*A*S*P = L*D*L' with L unit lower triangular and
// D block diagonal (1-by-1 and 2-by-2 blocks), both written in compressed
// columns with 1-based column starts (N + 1 = NP1 entries) and row indices:
// L into LROW/LVAL/LCOL (capacity LFACT, count LNZ), D into DROW/DVAL/DCOL
// (capacity LD, count DNZ). PERM2(i) is the variable eliminated i-th
// (1-based), PERM1 its inverse; SCALE receives S's diagonal when the
// factorization was scaled. IWL (LFACT), IWD (LD), IWN (NP1), IW1 and IW2
// (N each) are work arrays. Only INFO(1) is written.
KORVEL_API void ma57lf(const int* N, const double* FACT, const int* LFACT, const int* IFACT, const int* LIFACT,
                       int* IWL, int* LROW, double* LVAL, int* LNZ, int* DROW, int* IWD, double* DVAL, int* DNZ,
                       int* PERM1, int* PERM2, double* SCALE, int* INFO, const int* ICNTL, int* IW1, int* LCOL,
                       int* DCOL, int* IWN, int* IW2, const int* NP1, const int* LD);
