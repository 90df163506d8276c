#pragma once
// Helpers shared by the starter tests: the fixture programs, records they
// leave, archives with a data block, and installations laid out in a
// temporary folder.
#include "test_support.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace korvel::test {

inline const std::string kRecorder = STARTER_RECORDER;
inline const std::string kOccupant = STARTER_OCCUPANT;

// The recorder's file, read as one map per program run ("argN", "PATH", ...).
using Record = std::map<std::string, std::string>;
inline std::vector<Record> readRecords(const std::filesystem::path& file) {
    std::vector<Record> runs;
    if (!std::filesystem::exists(file)) return runs;
    std::string text = readFile(file);
    Record current;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        if (line == "end") {
            runs.push_back(current);
            current.clear();
            continue;
        }
        size_t eq = line.find('=');
        size_t sp = line.find(' ');
        if (sp != std::string::npos && (eq == std::string::npos || sp < eq)) current[line.substr(0, sp)] = "<unset>";
        else if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return runs;
}

// An archive: some payload bytes and the 8192-byte block with the version
// texts and the messages.
inline void writeArchive(const std::filesystem::path& p, const std::string& major, const std::string& minor,
                         const std::string& startMessage = "", const std::string& completeMessage = "",
                         const std::string& payload = "payload bytes\n", const std::string& versionText = "7.13") {
    std::string block(8192, '\0');
    auto put32 = [&](size_t at, std::int32_t v) {
        for (int i = 0; i < 4; ++i) block[at + size_t(i)] = char((std::uint32_t(v) >> (8 * i)) & 0xff);
    };
    put32(0, 8192);
    std::memcpy(&block[4], versionText.data(), std::min<size_t>(versionText.size(), 32));
    std::memcpy(&block[36], major.data(), std::min<size_t>(major.size(), 4));
    std::memcpy(&block[40], minor.data(), std::min<size_t>(minor.size(), 4));
    std::memcpy(&block[44], "fixture-archive", 15);
    size_t at = 1024;
    if (!completeMessage.empty()) {
        put32(228, std::int32_t(at));
        std::memcpy(&block[at], completeMessage.data(), completeMessage.size());
        at += completeMessage.size() + 16;
    }
    if (!startMessage.empty()) {
        put32(224, std::int32_t(at));
        std::memcpy(&block[at], startMessage.data(), startMessage.size());
    }
    put32(8188, 8192);
    writeFile(p, payload + block);
}

// An installation <root>/{runtime/win32, bin/win32, bin}; programs are copied
// in (the starter finds its folder from its own file, so no links).
inline void makeInstall(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "runtime" / "win32");
    std::filesystem::create_directories(root / "bin" / "win32");
}

inline void installProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

}  // namespace korvel::test
