#pragma once
// A CDF file's bytes as the tests read and patch them without the library:
// big-endian fields, the list of variable descriptors, and the data blocks
// a variable's index names.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace korvel::test::cdf {

inline std::vector<uint8_t> readBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A four-byte field is signed, an eight-byte one an offset or a size.
inline int64_t getBE(const uint8_t* b, uint64_t at, int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | b[at + uint64_t(k)];
    return bytes == 4 ? int64_t(int32_t(uint32_t(v))) : int64_t(v);
}
inline int64_t getBE(const std::vector<uint8_t>& b, uint64_t at, int bytes) { return getBE(b.data(), at, bytes); }

inline void putBE(std::vector<uint8_t>& b, uint64_t at, int64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b[at + uint64_t(k)] = uint8_t(uint64_t(v) >> (8 * (bytes - 1 - k)));
}

// A field of a file set to a value: the damage, or the claim, of a case.
struct Patch {
    long at;
    int64_t value;
    int bytes;
};
inline std::vector<uint8_t> patched(std::vector<uint8_t> b, const std::vector<Patch>& patches) {
    for (const Patch& p : patches) putBE(b, uint64_t(p.at), p.value, p.bytes);
    return b;
}

constexpr uint64_t kGdrField = 8 + 12;

// The offsets of the zVariable descriptors, in the order of their list.
inline std::vector<uint64_t> variableDescriptors(const uint8_t* b) {
    std::vector<uint64_t> out;
    const uint64_t gdr = uint64_t(getBE(b, kGdrField, 8));
    for (uint64_t at = uint64_t(getBE(b, gdr + 20, 8)); at != 0; at = uint64_t(getBE(b, at + 12, 8))) out.push_back(at);
    return out;
}

struct Block {
    long first, last;
    int type;        // 7 plain, 13 compressed
    uint64_t bytes;  // its records' bytes (plain) or its whole size (compressed)
    bool operator==(const Block&) const = default;
};

// The data blocks the index of the variable whose descriptor is at `vdr`
// names, in the order of the index (indexes below an index included).
inline std::vector<Block> blocksOf(const uint8_t* b, uint64_t vdr) {
    std::vector<Block> out;
    std::vector<uint64_t> chains = {uint64_t(getBE(b, vdr + 28, 8))};
    while (!chains.empty()) {
        const uint64_t head = chains.back();
        chains.pop_back();
        for (uint64_t vxr = head; vxr != 0; vxr = uint64_t(getBE(b, vxr + 12, 8))) {
            const uint64_t n = uint64_t(getBE(b, vxr + 20, 4)), used = uint64_t(getBE(b, vxr + 24, 4));
            for (uint64_t i = 0; i < used; ++i) {
                const uint64_t at = uint64_t(getBE(b, vxr + 28 + 8 * n + 8 * i, 8));
                const int type = int(getBE(b, at + 8, 4));
                if (type == 6) {
                    chains.push_back(at);
                    continue;
                }
                const uint64_t size = uint64_t(getBE(b, at, 8));
                out.push_back({long(getBE(b, vxr + 28 + 4 * i, 4)), long(getBE(b, vxr + 28 + 4 * (n + i), 4)), type,
                               type == 7 ? size - 12 : size});
            }
        }
    }
    return out;
}

}  // namespace korvel::test::cdf
