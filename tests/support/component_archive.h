#pragma once
// A component archive as the tests make it: the payload, then the standard
// 8192-byte block with the identifier.
#include <string>

namespace korvel::test {

inline std::string archiveBytes(const std::string& payload, const std::string& id) {
    std::string block(8192, '\0');
    block[0] = 0x00, block[1] = 0x20;  // 8192
    block.replace(36, 1, "7");
    block.replace(40, 2, "13");
    block.replace(44, id.size(), id);
    block[8188] = 0x00, block[8189] = 0x20;
    return payload + block;
}

}  // namespace korvel::test
