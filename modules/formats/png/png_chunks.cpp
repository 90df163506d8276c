// The walk over a file's chunks that the reading commands make before
// libpng reads the file. A file may hold millions of chunks of a few bytes,
// so the walk reads the file front to back through one buffer, whatever the
// chunks are: a chunk costs no system call of its own, nor an inflater of
// its own, nor anything kept.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include <zlib.h>

#include "png_module.h"

namespace korvel::png {

namespace {

// Bytes a fill of the buffer asks for: the walk's system calls come to
// one for every this many bytes of the file, or for a chunk this long.
constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

// A file read from the start up to a fixed end through one buffer. It
// reads at its own position (pread), so passing over a chunk's data costs
// nothing until the buffer runs dry, and the descriptor's offset, which
// the stream libpng reads through shares, is left where it was.
class FileReader {
public:
    FileReader(int fd, std::uint64_t end) : fd_(fd), end_(end), buffer_(new unsigned char[kBufferBytes]) {}

    std::uint64_t position() const { return start_ + at_; }

    // Up to `most` bytes from the position on, taken; empty at the end or
    // where the file cannot be read.
    std::span<const unsigned char> take(std::size_t most) {
        if (at_ == size_ && !fill()) return {};
        const std::size_t n = std::min(most, size_ - at_);
        const std::span<const unsigned char> bytes(buffer_.get() + at_, n);
        at_ += n;
        return bytes;
    }

    // Exactly n bytes into `into`.
    bool read(unsigned char* into, std::size_t n) {
        while (n > 0) {
            const auto bytes = take(n);
            if (bytes.empty()) return false;
            std::memcpy(into, bytes.data(), bytes.size());
            into += bytes.size();
            n -= bytes.size();
        }
        return true;
    }

    // On to `offset` (never back).
    void passTo(std::uint64_t offset) {
        if (offset <= position()) return;
        if (offset - start_ <= size_) {
            at_ = static_cast<std::size_t>(offset - start_);
        } else {
            start_ = offset;
            at_ = size_ = 0;
        }
    }

private:
    bool fill() {
        start_ += at_;
        at_ = size_ = 0;
        if (start_ >= end_) return false;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, end_ - start_));
        ssize_t got;
        do {
            got = ::pread(fd_, buffer_.get(), want, static_cast<off_t>(start_));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        size_ = static_cast<std::size_t>(got);
        return true;
    }

    int fd_;
    std::uint64_t end_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::uint64_t start_ = 0;  // the file offset of the buffer's first byte
    std::size_t at_ = 0, size_ = 0;
};

// Whether the four bytes can name a chunk: libpng refuses any other name,
// so the file ends there for it.
bool isChunkName(const unsigned char* name) {
    return std::all_of(name, name + 4, [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// libpng's limit for what one chunk may take, its decompressed text
// included.
constexpr std::uint64_t kLibpngChunkLimit = PNG_USER_CHUNK_MALLOC_MAX;

// The fields before a text chunk's text, byte by byte.
enum class TextField { upToNul, compressionFlag, method };
constexpr TextField kZtxtFields[] = {TextField::upToNul, TextField::method};
// Keyword, compression flag, method, language tag, translated keyword.
constexpr TextField kItxtFields[] = {TextField::upToNul, TextField::compressionFlag, TextField::method,
                                     TextField::upToNul, TextField::upToNul};

// Measures what compressed texts inflate to, with one inflater reset for
// each text: setting one up costs far more than a small text's inflating.
class TextInflater {
public:
    TextInflater() = default;
    ~TextInflater() {
        if (ready_) inflateEnd(&z_);
    }
    TextInflater(const TextInflater&) = delete;
    TextInflater& operator=(const TextInflater&) = delete;

    // The bytes the text of the compressed-text chunk whose data begins at
    // the reader's position inflates to, up to `limit`; the reader is left
    // somewhere in the chunk's `length` bytes of data.
    std::uint64_t inflatedBytes(FileReader& reader, bool international, std::uint32_t length, std::uint64_t limit) {
        const std::span<const TextField> fields = international ? std::span<const TextField>(kItxtFields)
                                                                : std::span<const TextField>(kZtxtFields);
        std::size_t field = 0;
        bool compressed = !international, begun = false;
        std::uint64_t left = length, inflated = 0;
        bool ended = false;
        while (left > 0 && !ended && inflated < limit) {
            const auto piece = reader.take(static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferBytes)));
            if (piece.empty()) break;
            left -= piece.size();
            std::size_t i = 0;
            for (; field < fields.size() && i < piece.size(); ++i) {
                switch (fields[field]) {
                    case TextField::upToNul:
                        if (piece[i] == 0) ++field;
                        break;
                    case TextField::compressionFlag:
                        compressed = piece[i] != 0;
                        ++field;
                        break;
                    case TextField::method:
                        ++field;
                        break;
                }
            }
            if (field < fields.size()) continue;
            if (!compressed) break;
            if (!begun && !(begun = begin())) break;
            z_.next_in = const_cast<Bytef*>(piece.data() + i);
            z_.avail_in = static_cast<uInt>(piece.size() - i);
            while (z_.avail_in > 0 && inflated < limit) {
                z_.next_out = out_.data();
                z_.avail_out = static_cast<uInt>(out_.size());
                const int status = inflate(&z_, Z_NO_FLUSH);
                inflated += out_.size() - z_.avail_out;
                if (status != Z_OK) {
                    ended = true;  // the stream's end, or damage libpng reports itself
                    break;
                }
            }
        }
        return std::min(inflated, limit);
    }

private:
    // Readies the inflater for another text: set up the first time, reset
    // after.
    bool begin() {
        if (ready_) return inflateReset(&z_) == Z_OK;
        ready_ = inflateInit(&z_) == Z_OK;
        return ready_;
    }

    z_stream z_{};
    bool ready_ = false;
    std::array<unsigned char, 16384> out_{};
};

}  // namespace

ChunkSurvey surveyChunks(FILE* file, Texts texts, std::uint64_t textLimit) {
    ChunkSurvey survey;
    // Only as far as the file was when this began: a file that keeps
    // growing is not chased.
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || st.st_size < 0) return survey;
    const auto fileBytes = static_cast<std::uint64_t>(st.st_size);
    FileReader reader(fileno(file), fileBytes);
    unsigned char signature[8];
    const bool isPng = reader.read(signature, 8) && png_sig_cmp(signature, 0, 8) == 0;
    reader.passTo(8);  // whatever the first eight bytes are: libpng judges the signature itself

    TextInflater inflater;
    bool textsWithinLimit = texts == Texts::inflated;
    std::uint64_t offset = 8;  // of the chunk's length field
    unsigned char header[8];
    while (offset + 8 <= fileBytes && reader.read(header, 8) && isChunkName(header + 4)) {
        const std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                     std::uint32_t{header[2]} << 8 | header[3];
        const unsigned char* type = header + 4;
        const auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
        survey.hasGamma = survey.hasGamma || is("gAMA");
        survey.hasChromaticities = survey.hasChromaticities || is("cHRM");
        // libpng allocates and clears what an ancillary chunk's length
        // claims before it reads the chunk, and only then runs out of file.
        const bool ancillary = (type[0] & 0x20) != 0;
        if (isPng && ancillary && length <= 0x7fffffffU && offset + 12 + length > fileBytes) {
            survey.ancillaryRunsPastTheEnd = true;
            break;
        }
        if (textsWithinLimit && (is("zTXt") || is("iTXt"))) {
            survey.inflatedTextBytes += inflater.inflatedBytes(
                reader, is("iTXt"), length, std::min(kLibpngChunkLimit, textLimit - survey.inflatedTextBytes + 1));
            textsWithinLimit = survey.inflatedTextBytes <= textLimit;
        }
        if (is("IEND") || length > 0x7fffffffU) break;
        offset += 12 + std::uint64_t{length};
        reader.passTo(offset);
    }
    return survey;
}

}  // namespace korvel::png
