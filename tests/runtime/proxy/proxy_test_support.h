#pragma once
// Installation layouts in temporary folders for the proxy's tests.
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace korvel::test::proxy {

namespace fs = std::filesystem;

// Where the test build put the probe programs and libraries.
fs::path probes();

// Copies a file, creating the target's folder.
void copyInto(const fs::path& file, const fs::path& folder, const std::string& as = "");

// The proxy and the linked probe in <root>/runtime/win32 and, when
// withLibraries, the runtime core libraries in <root>/bin/win32 (vdpksn.dll
// being `core` when given).
void install(const fs::path& root, bool withLibraries, const fs::path& core = {});

// The rows of an entry table (common/entries/<def>), in order.
struct TableRow {
    std::string name, family;
};
std::vector<TableRow> tableRows(const std::string& def);

// Lines of a text.
std::vector<std::string> lines(const std::string& text);

}  // namespace korvel::test::proxy
