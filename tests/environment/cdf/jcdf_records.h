#pragma once
// The peer's reading of a variable (JcdfRecords.java run on JCDF, compiled
// with the build): the record count and a hash of the records named, as the
// tests compare it with what they wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace korvel::test::cdf {

// h * 31 + value over the values, as the peer hashes what it reads.
template <class Value>
int64_t valuesHash(const std::vector<Value>& values, int64_t h = 0) {
    for (Value v : values) h = int64_t(uint64_t(h) * 31 + uint64_t(int64_t(v)));
    return h;
}

// "records N" and a hash line for each record named (one of all of them,
// when none is), of the variable ("bytes" unless named).
inline std::string jcdfRecords(const std::string& path, const std::vector<long>& records = {},
                               const std::string& variable = "bytes") {
    std::vector<std::string> args = {"/usr/bin/java", "-cp", "/usr/share/java/jcdf.jar:" KORVEL_JCDF_CLASSES,
                                     "JcdfRecords", path, variable};
    for (long r : records) args.push_back(std::to_string(r));
    const auto p = runProcess(args);
    EXPECT_EQ(p.exitCode, 0) << p.err;
    return p.out;
}

}  // namespace korvel::test::cdf
