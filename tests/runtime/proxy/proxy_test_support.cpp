/*
 * Lays out installation trees for the proxy's tests and reads back the text they compare.
 * Environment defaults are put in place during static initialisation, so probes() finds its folder
 * even when no runner has set it. install() builds a tree through copyInto(), and tableRows()
 * turns an entry table into name and family pairs in file order.
 */
#include "proxy_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvel::test::proxy {

namespace {
// Settings the test runner normally provides; a value already set wins.
const bool g_defaults = [] {
    ::setenv("KORVEL_STAGE", KORVEL_PROXY_TEST_STAGE, 0);
    ::setenv("KORVEL_SOURCE", KORVEL_PROXY_TEST_SOURCE, 0);
    ::setenv("KORVEL_BUILD", KORVEL_PROXY_TEST_BUILD, 0);
    ::setenv("KORVEL_PROXY_PROBES", KORVEL_PROXY_TEST_PROBES, 0);
    return true;
}();
}  // namespace

fs::path probes() {
    const char* p = std::getenv("KORVEL_PROXY_PROBES");
    return p ? fs::path(p) : fs::path();
}

void copyInto(const fs::path& file, const fs::path& folder, const std::string& as) {
    fs::create_directories(folder);
    fs::copy_file(file, folder / (as.empty() ? file.filename().string() : as),
                  fs::copy_options::overwrite_existing);
}

void install(const fs::path& root, bool withLibraries, const fs::path& core) {
    const fs::path runtime = root / "runtime" / "win32";
    copyInto(stageRuntime() / "vdpksnrt713.dll", runtime);
    copyInto(probes() / "proxy_linked_probe.exe", runtime);
    if (!withLibraries) return;
    const fs::path bin = root / "bin" / "win32";
    for (const char* lib : {"libkr.dll", "libdfx.dll", "vdpksnstate.dll"}) copyInto(stageBin() / lib, bin);
    // A substitute core is renamed on copying, so the tree holds it as vdpksn.dll whatever its own
    // file name.
    copyInto(core.empty() ? stageBin() / "vdpksn.dll" : core, bin, "vdpksn.dll");
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<TableRow> tableRows(const std::string& def) {
    std::vector<TableRow> rows;
    std::ifstream in(sourceDir() / "common/entries" / def);
    // Rows look like KORVEL_<LIB>_ENTRY(name, family, ...).
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("KORVEL_", 0) != 0) continue;
        auto open = line.find("_ENTRY(");
        if (open == std::string::npos) continue;
        // For KORVEL_X_ENTRY(abc, OWN, 0), open is 8, start 15 and the commas 18 and 23: the name
        // is abc, and the family is OWN once its leading space is gone.
        auto start = open + 7, comma = line.find(',', start);
        auto comma2 = line.find(',', comma + 1);
        // With no first comma, comma + 1 wraps to 0 and the second search starts over; this check
        // drops such a row before either value is used.
        if (comma == std::string::npos || comma2 == std::string::npos) continue;
        std::string family = line.substr(comma + 1, comma2 - comma - 1);
        family.erase(0, family.find_first_not_of(' '));
        rows.push_back({line.substr(start, comma - start), family});
    }
    return rows;
}

}  // namespace korvel::test::proxy
