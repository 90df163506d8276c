// The wire form of arrays, read from messages a peer may have made up:
// dimensions or counts that claim more than the message holds are refused
// as a bad message before anything is made for them, and what a peer
// really sent still comes back whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libkr.h"
#include "libkr_host.h"
#include "serialize.h"
#include "test_support.h"

namespace {

using korvel::mpilayer::deserializeArray;
using korvel::mpilayer::serializeArray;

class Message {
public:
    template <class T>
    Message& number(T value) {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
        return *this;
    }
    // present, class, flags, dimensions
    Message& header(krClassID cls, std::uint8_t flags, std::vector<std::uint64_t> dims) {
        number<std::uint8_t>(1).number<std::uint8_t>(std::uint8_t(cls)).number<std::uint8_t>(flags);
        number<std::uint32_t>(std::uint32_t(dims.size()));
        for (std::uint64_t d : dims) number<std::uint64_t>(d);
        return *this;
    }
    Message& filler(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    std::vector<unsigned char> bytes;
};

// The error identifier reading the bytes raises, or "" when they read.
std::string readError(const std::vector<unsigned char>& bytes) {
    try {
        krArray* a = deserializeArray(bytes.data(), bytes.size());
        if (a) krDestroyArray(a);
        return "";
    } catch (const korvel::kr::Error& e) {
        return e.identifier();
    }
}

constexpr std::uint8_t kComplex = 1, kSparse = 2;

// Each claim runs in a child whose address space leaves room for the
// message but not for what it claims, so a reader that allocates first
// fails with an out-of-memory error instead of the bad message.
TEST(WireForm, ClaimsLargerThanTheMessageAreRefusedBeforeAnythingIsMade) {
    const std::uint64_t huge = std::uint64_t(1) << 40, gib = std::uint64_t(1) << 30;
    const struct {
        const char* label;
        Message message;
    } cases[] = {
        {"cell of 2^40 elements", Message().header(krCELL_CLASS, 0, {huge, 1}).filler(16)},
        {"cell of 2^27 elements", Message().header(krCELL_CLASS, 0, {std::uint64_t(1) << 27, 1}).filler(16)},
        {"structure of 2^30 elements",
         Message().header(krSTRUCT_CLASS, 0, {gib, 1}).number<std::uint32_t>(1).number<std::uint32_t>(1).number('a').filler(16)},
        {"double of 2^27 elements", Message().header(krDOUBLE_CLASS, 0, {std::uint64_t(1) << 27, 1}).filler(64)},
        {"complex int32 of 2^28 elements",
         Message().header(krINT32_CLASS, kComplex, {std::uint64_t(1) << 14, std::uint64_t(1) << 14}).filler(64)},
        {"char of 2^30 characters", Message().header(krCHAR_CLASS, 0, {1, gib}).filler(64)},
        {"sparse with 2^30 columns", Message().header(krDOUBLE_CLASS, kSparse, {1, gib}).number<std::uint64_t>(0).filler(64)},
        {"sparse with 2^30 nonzeros",
         Message().header(krLOGICAL_CLASS, kSparse, {gib, 1}).number<std::uint64_t>(gib).filler(64)},
        {"sparse with 2^62 nonzeros",
         Message().header(krDOUBLE_CLASS, kSparse, {1, 1}).number<std::uint64_t>(std::uint64_t(1) << 62).filler(64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = korvel::test::runInChild(
            [&] {
                korvel::test::limitAddressSpace(std::size_t(256) << 20);  // false under the sanitizer
                std::printf("%s", readError(c.message.bytes).c_str());
                return 0;
            });
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "mpi:layer:badMessage");
    }
}

TEST(WireForm, WhatAPeerSentComesBackWhole) {
    std::vector<krArray*> arrays;
    const std::size_t dims[2] = {300, 200};
    arrays.push_back(krCreateStructArray_730(2, dims, 0, nullptr));  // elements without fields take no bytes
    arrays.push_back(krCreateCellArray_730(2, dims));
    arrays.push_back(krCreateNumericArray_730(2, dims, krINT16_CLASS, krCOMPLEX));
    arrays.push_back(krCreateCharArray_730(2, dims));
    arrays.push_back(krCreateSparse_730(300, 200, 5, krCOMPLEX));
    arrays.push_back(krCreateSparseLogicalMatrix_730(300, 200, 0));
    for (krArray* a : arrays) {
        SCOPED_TRACE(krGetClassName(a));
        const auto bytes = serializeArray(a);
        krArray* back = nullptr;
        ASSERT_NO_THROW(back = deserializeArray(bytes.data(), bytes.size()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(krGetClassID(back), krGetClassID(a));
        EXPECT_EQ(krGetM(back), krGetM(a));
        EXPECT_EQ(krGetN(back), krGetN(a));
        EXPECT_EQ(krIsComplex(back), krIsComplex(a));
        EXPECT_EQ(serializeArray(back), bytes);
        // One byte short is a bad message, not a read past the end.
        EXPECT_EQ(readError(std::vector<unsigned char>(bytes.begin(), bytes.end() - 1)), "mpi:layer:badMessage");
        krDestroyArray(back);
        krDestroyArray(a);
    }
}

// The layer's limits hold on both sides: an array past them is refused
// before it is sent, naming the limit, and one just within them travels;
// a message claiming more is refused as a bad message that names it too.
TEST(WireForm, ArraysPastTheLayersLimitsAreRefusedBeforeTheyAreSent) {
    const std::size_t one[2] = {1, 1};
    auto nested = [&](int depth) {
        krArray* a = krCreateDoubleScalar(1);
        for (int i = 0; i < depth; ++i) {
            krArray* cell = krCreateCellArray_730(2, one);
            krSetCell_730(cell, 0, a);
            a = cell;
        }
        return a;
    };
    auto dimensions = [](std::size_t n) {
        // The last one 2: trailing dimensions of 1 are dropped.
        std::vector<std::size_t> dims(n, 1);
        dims.back() = 2;
        return krCreateNumericArray_730(n, dims.data(), krDOUBLE_CLASS, krREAL);
    };
    auto fields = [&](int n) {
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) names.push_back("f" + std::to_string(i));
        std::vector<const char*> pointers;
        for (const std::string& name : names) pointers.push_back(name.c_str());
        return krCreateStructArray_730(2, one, n, pointers.data());
    };
    struct Case {
        const char* label;
        krArray* within;
        krArray* past;
        const char* refusal;
        const char* arrival;
    };
    const Case cases[] = {
        {"nesting", nested(64), nested(65), "Arrays nested more than 64 deep in cells and structures cannot be sent.",
         "A message holds an array with cells and structures nested more than 64 deep, more than this layer sends."},
        {"dimensions", dimensions(64), dimensions(65), "Arrays of more than 64 dimensions cannot be sent.",
         "A message holds an array with more than 64 dimensions, more than this layer sends."},
        {"fields", fields(65535), fields(65536), "Structures of more than 65535 fields cannot be sent.",
         "A message holds an array with more than 65535 fields, more than this layer sends."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto bytes = serializeArray(c.within);
        krArray* back = deserializeArray(bytes.data(), bytes.size());
        EXPECT_EQ(serializeArray(back), bytes);
        krDestroyArray(back);
        try {
            serializeArray(c.past);
            ADD_FAILURE() << "sent";
        } catch (const korvel::kr::Error& e) {
            EXPECT_EQ(e.identifier(), "mpi:layer:unsupportedArray");
            EXPECT_EQ(std::string(e.what()), c.refusal);
        }
        krDestroyArray(c.past);
        krDestroyArray(c.within);
    }
    // The same claims arriving from a peer that does not keep the limits:
    // the innermost array one level deeper, a 65th dimension, a 65 536th
    // field.
    Message deep;
    for (int i = 0; i < 65; ++i) deep.header(krCELL_CLASS, 0, {1, 1});
    deep.header(krDOUBLE_CLASS, 0, {1, 1}).filler(8);
    Message wide;
    wide.header(krDOUBLE_CLASS, 0, std::vector<std::uint64_t>(65, 1)).filler(8);
    Message many;
    many.header(krSTRUCT_CLASS, 0, {1, 1}).number<std::uint32_t>(65536);
    for (const auto& [message, arrival] : {std::pair{&deep, cases[0].arrival}, std::pair{&wide, cases[1].arrival},
                                          std::pair{&many, cases[2].arrival}}) {
        try {
            krArray* a = deserializeArray(message->bytes.data(), message->bytes.size());
            krDestroyArray(a);
            ADD_FAILURE() << "read";
        } catch (const korvel::kr::Error& e) {
            EXPECT_EQ(e.identifier(), "mpi:layer:badMessage");
            EXPECT_EQ(std::string(e.what()), arrival);
        }
    }
}

}  // namespace
