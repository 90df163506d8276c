#pragma once
// The ConstantTable (every HDF5 constant name the environment may give) and
// the EnumTables (the enumerations operations take as arguments). All are
// built when the module is loaded and only read afterwards.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libkr.h"

namespace h5bridge {

// The value of a constant name (exact, case-sensitive); an unknown name
// raises "KORVEL:h5bridge:get_constant_value".
double get_constant_value(const std::string& name);
// The same for a char array's text, looked up without making text of it
// where it is ASCII (as every constant name is).
double get_constant_value(const krArray* name);
// Every constant name once, in byte order.
std::vector<std::string_view> constantNames();

#define H5BRIDGE_ENUM(type, ...) type,
enum class EnumType {
#include "enums.def"
};
#undef H5BRIDGE_ENUM

// An enumeration argument: one of the table's names, or a real scalar
// number (logical or numeric) from 0 to the row count minus 1. Returns the
// value as the interface numbers it; enumToLibrary gives what the library
// in use expects for it.
int32_t hdf5_enum_get_value(EnumType type, const krArray* argument);

}  // namespace h5bridge
