#pragma once
// The trailer at the end of a component archive (.rpkx): runtime version,
// archive identifier, and the start and complete messages shown to the user.
//
// Layout (offsets from the block's first byte, integers signed 32-bit
// little-endian):
//     0   size            block size as the writer recorded it
//     4   versionText     32 bytes, NUL-padded
//    36   runtimeMajor     4 bytes, e.g. "7"
//    40   runtimeMinor     4 bytes, e.g. "13"
//    44   uuid           128 bytes
//   224   startOffset     0 = no start message
//   228   completeOffset  0 = no complete message
//  1024   message area (up to 8188)
//  8188   length of the block (the archive's last four bytes)
//
// The start message runs from startOffset to the end of the message area; the
// complete message from completeOffset to startOffset (or to the end of the
// area when there is no start message).
//
// Usage:
//     korvel::RPK_DataBlock block(path);
//     std::string msg = korvel::RPK_DataBlock::text(block.completeMessage);
//
// The constructor never fails: an archive that cannot be read, or whose block
// is malformed (length or offsets out of bounds), leaves every field empty.
// With RPKX_VERBOSE set, a block that was decoded is traced on standard output
// (through terminalSafe).
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel {

class RPK_DataBlock {
public:
    // Fixed geometry of the block.
    static constexpr std::size_t kBlockSize = 8192;
    static constexpr std::size_t kHeaderSize = 1024;
    static constexpr std::size_t kMessageEnd = 8188;
    static constexpr std::size_t kVersionTextOffset = 4, kVersionTextWidth = 32;
    static constexpr std::size_t kMajorOffset = 36, kMajorWidth = 4;
    static constexpr std::size_t kMinorOffset = 40, kMinorWidth = 4;
    static constexpr std::size_t kUuidOffset = 44, kUuidWidth = 128;
    static constexpr std::size_t kStartOffsetField = 224;
    static constexpr std::size_t kCompleteOffsetField = 228;

    explicit RPK_DataBlock(const std::string& archivePath);

    // Each field keeps the whole width of its slot, NUL padding included;
    // read it through text() unless the padding matters.
    int32_t size = 0;
    std::string versionText;
    std::string runtimeMajor;
    std::string runtimeMinor;
    std::string uuid;
    std::string startMessage;
    std::string completeMessage;

    // True when a block was decoded.
    bool valid() const { return valid_; }

    // A field's text: its bytes up to the first NUL.
    static std::string text(const std::string& field);

private:
    void parse(const unsigned char* block, std::size_t length);
    void trace() const;
    bool valid_ = false;
};

// Archive bytes as they may be written to the stream fd: where fd is a
// terminal, control characters other than tab and line end (and DEL) become
// \xNN, so an archive cannot drive the user's terminal; a file or a pipe
// gets the bytes unchanged.
std::string terminalSafe(const std::string& bytes, int fd);

}  // namespace korvel
