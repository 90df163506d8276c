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

// One reading of the peer: the variable of a file, and the records whose
// hashes it prints (one of all of them, when none is named).
struct PeerRead {
    std::string path;
    std::vector<long> records;
    std::string variable = "bytes";
};

// What the peer prints for each reading, "records N" and a hash line for
// each record, in one run of it: the JVM's start is most of a small file's
// reading.
inline std::vector<std::string> jcdfRecordsOfEach(const std::vector<PeerRead>& reads) {
    std::vector<std::string> args = {"/usr/bin/java", "-cp", "/usr/share/java/jcdf.jar:" KORVEL_JCDF_CLASSES,
                                     "JcdfRecords"};
    for (const PeerRead& read : reads) {
        if (&read != &reads.front()) args.push_back("--");
        args.push_back(read.path);
        args.push_back(read.variable);
        for (long r : read.records) args.push_back(std::to_string(r));
    }
    const auto p = runProcess(args);
    EXPECT_EQ(p.exitCode, 0) << p.err;
    // Each reading's lines begin at its "records" line.
    std::vector<std::string> printed;
    std::size_t at = 0;
    while (at < p.out.size()) {
        const std::size_t next = p.out.find("\nrecords ", at);
        const std::size_t end = next == std::string::npos ? p.out.size() : next + 1;
        printed.push_back(p.out.substr(at, end - at));
        at = end;
    }
    printed.resize(reads.size());
    return printed;
}

// "records N" and a hash line for each record named (one of all of them,
// when none is), of the variable ("bytes" unless named).
inline std::string jcdfRecords(const std::string& path, const std::vector<long>& records = {},
                               const std::string& variable = "bytes") {
    return jcdfRecordsOfEach({{path, records, variable}}).front();
}

}  // namespace korvel::test::cdf
