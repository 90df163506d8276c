#pragma once
// How many records the library reads in a file's first variable: -1 when it
// cannot open the file.
#include <string>

#include "cdf.h"

namespace korvel::test::cdf {

inline long recordsIn(const std::string& path) {
    CDFid id = nullptr;
    if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return -1;
    long maxRec = -2;
    CDFlib(SELECT_, CDF_, id, zVAR_, 0L, GET_, zVAR_MAXREC_, &maxRec, NULL_);
    CDFcloseCDF(id);
    return maxRec + 1;
}

}  // namespace korvel::test::cdf
