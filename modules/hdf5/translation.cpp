/*
 * Converts enumeration values, flag words and sizes between the interface's numbering and the
 * library's. Enumerations share one table, searched in either direction; flags and sizes are
 * translated only towards the library. No state is kept between calls.
 */
#include "translation.h"

#include <hdf5.h>

namespace h5bridge {
namespace {

struct MovedValue {
    EnumType type;
    int32_t interfaceValue;
    int32_t libraryValue;
};

// One row serves both directions; a value without a row passes through unchanged.
constexpr MovedValue kMovedValues[] = {
    {EnumType::H5T_order_t, 3, H5T_ORDER_NONE},
    {EnumType::H5F_libver_t, 1, H5F_LIBVER_LATEST},
};

constexpr unsigned kInterfaceDebugFlag = 8;

struct LogBit {
    unsigned interfaceBit;
    unsigned long long libraryBit;
};

constexpr LogBit kLogBits[] = {
    {0x0001, H5FD_LOG_LOC_READ},  {0x0002, H5FD_LOG_LOC_WRITE},  {0x0004, H5FD_LOG_LOC_SEEK},
    {0x0008, H5FD_LOG_FILE_READ}, {0x0010, H5FD_LOG_FILE_WRITE}, {0x0020, H5FD_LOG_FLAVOR},
    {0x0040, H5FD_LOG_NUM_READ},  {0x0080, H5FD_LOG_NUM_WRITE},  {0x0100, H5FD_LOG_NUM_SEEK},
    {0x0200, H5FD_LOG_TIME_OPEN}, {0x0400, H5FD_LOG_TIME_READ},  {0x0800, H5FD_LOG_TIME_WRITE},
    {0x1000, H5FD_LOG_TIME_SEEK}, {0x2000, H5FD_LOG_TIME_CLOSE}, {0x4000, H5FD_LOG_ALLOC},
};

}  // namespace

int32_t enumToLibrary(EnumType type, int32_t value) {
    for (const MovedValue& m : kMovedValues) {
        if (m.type == type && m.interfaceValue == value) return m.libraryValue;
    }
    return value;
}

int32_t enumFromLibrary(EnumType type, int32_t value) {
    for (const MovedValue& m : kMovedValues) {
        if (m.type == type && m.libraryValue == value) return m.interfaceValue;
    }
    return value;
}

unsigned fileAccessFlagsToLibrary(unsigned flags) {
    // Bit 8 is cleared before the library's flag goes in, so 9 becomes 1 | H5F_ACC_DEBUG.
    if (flags & kInterfaceDebugFlag) flags = (flags & ~kInterfaceDebugFlag) | H5F_ACC_DEBUG;
    return flags;
}

unsigned long long logFlagsToLibrary(unsigned flags) {
    // Starting from zero drops unlisted bits: 0x8021 yields only H5FD_LOG_LOC_READ |
    // H5FD_LOG_FLAVOR.
    unsigned long long out = 0;
    for (const LogBit& b : kLogBits) {
        if (flags & b.interfaceBit) out |= b.libraryBit;
    }
    return out;
}

size_t sizeToLibrary(uint64_t size) {
    // The double holds 4294967295 exactly, so the cast allows an integer comparison; 4294967294 is
    // still an ordinary size.
    return size == static_cast<uint64_t>(kInterfaceVariableSize) ? H5T_VARIABLE : static_cast<size_t>(size);
}

}  // namespace h5bridge
