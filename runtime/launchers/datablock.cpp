#include "datablock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file.h"

namespace korvel {
namespace {

int32_t readInt32LE(const unsigned char* p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return static_cast<int32_t>(v);
}

std::string bytes(const unsigned char* block, std::size_t from, std::size_t to) {
    if (to <= from) return {};
    return std::string(reinterpret_cast<const char*>(block) + from, to - from);
}

void writeLine(const std::string& label, const std::string& value) {
    const std::string shown = terminalSafe(value, STDOUT_FILENO);
    std::fwrite(label.data(), 1, label.size(), stdout);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

namespace {

// Reads exactly size bytes at offset, or fails.
bool readAt(int fd, unsigned char* into, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

RPK_DataBlock::RPK_DataBlock(const std::string& archivePath) {
    // The archive is named by whoever starts us: only a regular file is
    // read, and of it only the block at its end, so no size bound applies.
    const int fd = platform::openOutsideFile(archivePath, UINT64_MAX, nullptr);
    if (fd < 0) return;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);

    unsigned char word[4];
    if (fileSize < sizeof word || !readAt(fd, word, sizeof word, fileSize - sizeof word)) return;
    const int32_t length = readInt32LE(word);
    // A stored length that would put the block outside the file, or make it
    // shorter than its header, is not a block at all.
    if (length < static_cast<int32_t>(kHeaderSize) || static_cast<uint64_t>(length) > fileSize) return;

    // Nothing past the message area is ever read, so a block longer than
    // the standard size only costs us its first kBlockSize bytes.
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(length), kBlockSize);
    std::vector<unsigned char> block(wanted);
    if (!readAt(fd, block.data(), wanted, fileSize - static_cast<std::uint64_t>(length))) return;
    parse(block.data(), static_cast<std::size_t>(length));
}

void RPK_DataBlock::parse(const unsigned char* block, std::size_t length) {
    // The messages end where the length word begins; in a block shorter than
    // the standard size that is earlier than kMessageEnd.
    const std::size_t messageEnd = std::min(kMessageEnd, length - 4);
    const int32_t start = readInt32LE(block + kStartOffsetField);
    const int32_t complete = readInt32LE(block + kCompleteOffsetField);
    auto inMessageArea = [&](int32_t off) {
        return off == 0 ||
               (off >= static_cast<int32_t>(kHeaderSize) && static_cast<std::size_t>(off) <= messageEnd);
    };
    if (!inMessageArea(start) || !inMessageArea(complete)) return;
    if (start != 0 && complete > start) return;

    size = readInt32LE(block);
    versionText = bytes(block, kVersionTextOffset, kVersionTextOffset + kVersionTextWidth);
    runtimeMajor = bytes(block, kMajorOffset, kMajorOffset + kMajorWidth);
    runtimeMinor = bytes(block, kMinorOffset, kMinorOffset + kMinorWidth);
    uuid = bytes(block, kUuidOffset, kUuidOffset + kUuidWidth);
    std::size_t limit = messageEnd;
    if (start != 0) {
        startMessage = bytes(block, static_cast<std::size_t>(start), messageEnd);
        limit = static_cast<std::size_t>(start);
    }
    if (complete != 0) completeMessage = bytes(block, static_cast<std::size_t>(complete), limit);
    valid_ = true;

    if (std::getenv("RPKX_VERBOSE")) trace();
}

void RPK_DataBlock::trace() const {
    std::fputs("RPK_DataBlock:\n", stdout);
    writeLine("Data block size = ", std::to_string(size) + " bytes");
    writeLine("version str=", versionText);
    writeLine("KSN Major Version:", runtimeMajor);
    writeLine("KSN Minor Version:", runtimeMinor);
    writeLine("UUID:", uuid);
    writeLine("Start message:", startMessage);
    writeLine("Complete message:", completeMessage);
    std::fflush(stdout);
}

std::string RPK_DataBlock::text(const std::string& field) {
    return field.substr(0, field.find('\0'));
}

std::string terminalSafe(const std::string& bytes, int fd) {
    const int savedErrno = errno;  // a stream that is no terminal sets it
    const bool terminal = ::isatty(fd) == 1;
    errno = savedErrno;
    if (!terminal) return bytes;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xf];
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace korvel
