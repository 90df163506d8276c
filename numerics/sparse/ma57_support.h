#pragma once
// What every caller of the sparse symmetric indefinite solver (libovma57)
// shares: the controls it sets, its reports under spumoni, and the sizes of
// the records, refused with numbered message 19 when they leave the 32-bit
// integers the solver takes.
#include <cstddef>
#include <cstdint>

#include "libkr.h"
#include "ma57.h"

namespace korvel::numfactor {

// Records of one call, entries numbered from 1 as the solver numbers them.
struct Ma57Records {
    int icntl[KORVEL_MA57_ICNTL] = {};
    double cntl[KORVEL_MA57_CNTL] = {};
    int info[KORVEL_MA57_INFO] = {};
    double rinfo[KORVEL_MA57_RINFO] = {};
    int& ICNTL(int k) { return icntl[k - 1]; }
    double& CNTL(int k) { return cntl[k - 1]; }
    int& INFO(int k) { return info[k - 1]; }
    double& RINFO(int k) { return rinfo[k - 1]; }
};

// ICNTL(5) 0, ICNTL(6) 0 (AMD), ICNTL(8) 1 (restartable factorization),
// ICNTL(10) 1 (condition estimates), ICNTL(15) scaling on or off.
void setMa57Controls(int* icntl, bool scaling);

// The reports printed when spumoni > 1.
void reportMa57Controls(const int* icntl, const double* cntl);
void reportMa57Analysis(const int* info, const double* rinfo);
void reportMa57Factorization(const int* info, const double* rinfo);

// The solver's sizes of a problem of order n with nz stored entries; each
// call raises numbered message 19 when the exact value does not fit a
// signed 32-bit integer.
struct Ma57Sizes {
    int n;
    int nz;
    int lkeep;   // 7(n + 6) + max(n, nz) + nz
    int liwork;  // 5n
};
Ma57Sizes ma57Sizes(std::size_t n, std::size_t nz);
// A length the caller hands over (LFACT, LIFACT, a grown array): at most
// 2147483647, else numbered message 19.
int ma57Length(std::int64_t length);

}  // namespace korvel::numfactor
