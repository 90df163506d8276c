// rpkxpack: writes a component archive: the payload bytes followed by the
// 8192-byte data block that the launchers and the archive starter read.
//
//   rpkxpack -o <archive> --payload <file> --id <identifier>
//            [--runtime <major>.<minor>] [--version-text <text>]
//            [--start <message>] [--complete <message>]
//
// The runtime version defaults to 7.13 and the version text to the runtime
// version. The complete message is stored in front of the start message,
// both inside the block's message area.
#include "runtime/launchers/datablock.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using korvel::RPK_DataBlock;

void putInt32LE(std::vector<char>& block, std::size_t at, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

bool putText(std::vector<char>& block, std::size_t at, std::size_t width, const std::string& text,
             const char* what) {
    // A field keeps a NUL after its text so readers find where it ends.
    if (text.size() >= width || text.find('\0') != std::string::npos) {
        std::cerr << "rpkxpack: " << what << " must be shorter than " << width << " bytes\n";
        return false;
    }
    std::memcpy(block.data() + at, text.data(), text.size());
    return true;
}

int usage() {
    std::cerr << "usage: rpkxpack -o <archive> --payload <file> --id <identifier>\n"
                 "                [--runtime <major>.<minor>] [--version-text <text>]\n"
                 "                [--start <message>] [--complete <message>]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opts;
    static const char* const known[] = {"-o", "--payload", "--id", "--runtime", "--version-text", "--start",
                                        "--complete"};
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        bool ok = false;
        for (const char* k : known) ok = ok || name == k;
        if (!ok || i + 1 >= argc) return usage();
        opts[name] = argv[++i];
    }
    if (!opts.count("-o") || !opts.count("--payload") || !opts.count("--id")) return usage();

    const std::string runtime = opts.count("--runtime") ? opts["--runtime"] : "7.13";
    const auto dot = runtime.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == runtime.size()) {
        std::cerr << "rpkxpack: runtime version must look like <major>.<minor>\n";
        return 2;
    }
    const std::string versionText = opts.count("--version-text") ? opts["--version-text"] : runtime;

    std::ifstream payloadIn(opts["--payload"], std::ios::binary);
    if (!payloadIn) {
        std::cerr << "rpkxpack: cannot read " << opts["--payload"] << "\n";
        return 1;
    }
    const std::vector<char> payload((std::istreambuf_iterator<char>(payloadIn)), std::istreambuf_iterator<char>());

    std::vector<char> block(RPK_DataBlock::kBlockSize, '\0');
    putInt32LE(block, 0, static_cast<int32_t>(RPK_DataBlock::kBlockSize));
    if (!putText(block, RPK_DataBlock::kVersionTextOffset, RPK_DataBlock::kVersionTextWidth, versionText,
                 "the version text") ||
        !putText(block, RPK_DataBlock::kMajorOffset, RPK_DataBlock::kMajorWidth, runtime.substr(0, dot),
                 "the major version") ||
        !putText(block, RPK_DataBlock::kMinorOffset, RPK_DataBlock::kMinorWidth, runtime.substr(dot + 1),
                 "the minor version") ||
        !putText(block, RPK_DataBlock::kUuidOffset, RPK_DataBlock::kUuidWidth, opts["--id"], "the identifier"))
        return 2;

    // Complete message first, start message after it: the complete message's
    // extent ends where the start message begins.
    std::size_t at = RPK_DataBlock::kHeaderSize;
    for (const char* which : {"--complete", "--start"}) {
        if (!opts.count(which) || opts[which].empty()) continue;
        const std::string& text = opts[which];
        if (text.find('\0') != std::string::npos ||
            at + text.size() + 1 > RPK_DataBlock::kMessageEnd) {
            std::cerr << "rpkxpack: the messages do not fit in the data block\n";
            return 2;
        }
        putInt32LE(block,
                   std::strcmp(which, "--start") == 0 ? RPK_DataBlock::kStartOffsetField
                                                      : RPK_DataBlock::kCompleteOffsetField,
                   static_cast<int32_t>(at));
        std::memcpy(block.data() + at, text.data(), text.size());
        at += text.size() + 1;
    }
    putInt32LE(block, RPK_DataBlock::kMessageEnd, static_cast<int32_t>(RPK_DataBlock::kBlockSize));

    std::ofstream out(opts["-o"], std::ios::binary | std::ios::trunc);
    out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    if (!out) {
        std::cerr << "rpkxpack: cannot write " << opts["-o"] << "\n";
        return 1;
    }
    return 0;
}
