// JP2 files box by box: the family source and target, the header boxes
// (image header, bit depths, colour, palette, component mapping, channel
// definition) read and written exactly, and the plain codestream files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "kit_internal.h"
#include "platform/failure_cause.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

kdu_uint32 big32(const kdu_byte* p) { return kdu_uint32(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
unsigned big16(const kdu_byte* p) { return unsigned(p[0]) << 8 | p[1]; }

class BoxWriter {
public:
    void u8(unsigned v) { bytes.push_back(kdu_byte(v)); }
    void u16(unsigned v) { u8(v >> 8), u8(v); }
    void u32(kdu_uint32 v) { u16(v >> 16), u16(v & 0xFFFF); }
    // A whole box around contents.
    void box(kdu_uint32 type, const std::vector<kdu_byte>& contents) {
        u32(kdu_uint32(contents.size() + 8));
        u32(type);
        bytes.insert(bytes.end(), contents.begin(), contents.end());
    }
    // The header of a box around `contents` bytes written after it; one too
    // long for 32 bits takes the 64-bit length.
    void head(kdu_uint32 type, std::uint64_t contents) {
        if (contents + 8 <= 0xFFFFFFFFu) {
            u32(kdu_uint32(contents + 8));
            u32(type);
        } else {
            u32(1);
            u32(type);
            u32(kdu_uint32((contents + 16) >> 32));
            u32(kdu_uint32((contents + 16) & 0xFFFFFFFFu));
        }
    }
    std::vector<kdu_byte> bytes;
};

// A regular file opened by name, without waiting: a pipe nobody writes, a
// device or a folder is refused at once.
int openForReading(const char* fname, const char* what) {
    std::string why;
    const int fd = fname ? korvel::platform::openOutsideFile(fname, std::numeric_limits<std::uint64_t>::max(), &why) : -1;
    if (fd < 0) {
        const std::string reason = why.empty() ? "" : " (" + why + ")";
        jp2kit::raiseError(std::string(what) + ": \"" + (fname ? fname : "") + "\"" + reason + ".");
    }
    return fd;
}

// The kit's own duplicate of a caller's descriptor.
int duplicateForReading(int descriptor, const char* name, const char* what) {
    const int fd = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) jp2kit::raiseError(std::string(what) + ": \"" + (name ? name : "") + "\".");
    return fd;
}

// The length of the file as it is now: what it is read up to.
kdu_long fileLength(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? kdu_long(st.st_size) : -1;
}

// Reads at a position, within the length the file had when opened.
int readWithin(int fd, kdu_long length, kdu_long pos, kdu_byte* buf, int num_bytes) {
    if (fd < 0 || num_bytes <= 0 || pos < 0 || pos >= length) return 0;
    const size_t want = size_t(std::min<kdu_long>(num_bytes, length - pos));
    size_t done = 0;
    while (done < want) {
        const ssize_t got = ::pread(fd, buf + done, want - done, off_t(pos) + off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
    }
    return int(done);
}

FILE* adoptForWriting(int descriptor, const char* name, const char* what) {
    FILE* f = descriptor >= 0 ? ::fdopen(descriptor, "wb") : nullptr;
    if (!f) {
        if (descriptor >= 0) ::close(descriptor);
        jp2kit::raiseError(std::string(what) + ": \"" + (name ? name : "") + "\".");
    }
    return f;
}

// A file named for writing: what is written goes to a new file that takes
// the name only when the target is closed, so a target destroyed unclosed
// (a failed write) leaves an existing file as it was.
FILE* openReplacement(const char* fname, std::unique_ptr<korvel::platform::ReplacementFile>& replacement,
                      const char* what) {
    replacement = fname ? std::make_unique<korvel::platform::ReplacementFile>(fname) : nullptr;
    if (!replacement || replacement->descriptor() < 0) {
        const std::string reason = replacement ? " (" + replacement->failure() + ")" : "";
        const int cause = replacement ? korvel::platform::failureCauseIn(replacement->failure()) : 0;
        replacement.reset();
        jp2kit::raiseError(korvel::platform::withFailureCause(
            std::string(what) + ": \"" + (fname ? fname : "") + "\"" + reason + ".", cause));
    }
    return adoptForWriting(replacement->duplicate(), fname, what);
}

// Closes the stream and puts a file opened by name in place: false when
// either fails (the new file is then removed).
bool closeTarget(FILE*& file, std::unique_ptr<korvel::platform::ReplacementFile>& replacement) {
    const bool closed = !file || std::fclose(file) == 0;
    file = nullptr;
    const auto made = std::move(replacement);
    return closed && (!made || made->commit(nullptr));
}

}  // namespace

// ----------------------------------------------------------- plain files
kdu_compressed_source::~kdu_compressed_source() = default;
bool kdu_compressed_source::seek(kdu_long) { return false; }
kdu_long kdu_compressed_source::get_pos() { return -1; }
kdu_long kdu_compressed_source::get_length() { return -1; }
bool kdu_compressed_source::close() { return true; }

kdu_simple_file_source::~kdu_simple_file_source() { close(); }

void kdu_simple_file_source::open(const char* fname, bool allow_seeks) {
    close();
    fd_ = openForReading(fname, "Unable to open compressed data file");
    seekable_ = allow_seeks;
    length_ = fileLength(fd_);
    pos_ = 0;
}

void kdu_simple_file_source::open(int descriptor, const char* name, bool allow_seeks) {
    close();
    fd_ = duplicateForReading(descriptor, name, "Unable to open compressed data file");
    seekable_ = allow_seeks;
    length_ = fileLength(fd_);
    pos_ = 0;
}

int kdu_simple_file_source::read(kdu_byte* buf, int num_bytes) {
    const int n = readWithin(fd_, length_, pos_, buf, num_bytes);
    pos_ += n;
    return n;
}

bool kdu_simple_file_source::seek(kdu_long offset) {
    if (fd_ < 0 || !seekable_ || offset < 0) return false;
    pos_ = offset;
    return true;
}

kdu_long kdu_simple_file_source::get_pos() { return fd_ >= 0 ? pos_ : -1; }

bool kdu_simple_file_source::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return true;
}

kdu_compressed_target::~kdu_compressed_target() = default;
bool kdu_compressed_target::close() { return true; }

kdu_simple_file_target::kdu_simple_file_target() = default;

kdu_simple_file_target::~kdu_simple_file_target() {
    replacement_.reset();
    close();
}

void kdu_simple_file_target::open(const char* fname) {
    close();
    file_ = openReplacement(fname, replacement_, "Unable to open compressed data file");
}

void kdu_simple_file_target::open(int descriptor, const char* name) {
    close();
    file_ = adoptForWriting(descriptor, name, "Unable to open compressed data file");
}

bool kdu_simple_file_target::write(const kdu_byte* buf, int num_bytes) {
    return file_ && std::fwrite(buf, 1, size_t(num_bytes), file_) == size_t(num_bytes);
}

bool kdu_simple_file_target::close() { return closeTarget(file_, replacement_); }

// ----------------------------------------------------------- family source
jp2_family_src::~jp2_family_src() { close(); }

void jp2_family_src::open(const char* fname, bool allow_seeks) {
    close();
    fd_ = openForReading(fname, "Unable to open input file");
    seekable_ = allow_seeks;
    length_ = std::max<kdu_long>(fileLength(fd_), 0);
}

void jp2_family_src::open(int descriptor, const char* name, bool allow_seeks) {
    close();
    fd_ = duplicateForReading(descriptor, name, "Unable to open input file");
    seekable_ = allow_seeks;
    length_ = std::max<kdu_long>(fileLength(fd_), 0);
}

int jp2_family_src::read_at(kdu_long pos, kdu_byte* buf, int num_bytes) {
    // A read as large as the window gains nothing from it.
    constexpr int windowCapacity = 1 << 16;
    if (num_bytes <= 0 || pos < 0 || num_bytes >= windowCapacity) return readWithin(fd_, length_, pos, buf, num_bytes);
    std::lock_guard lock(windowLock_);
    // Measured from the window's start: a position may be as large as a
    // 64-bit value goes.
    if (pos < windowStart_ || pos - windowStart_ > windowBytes_ - num_bytes) {
        if (!window_) window_ = std::make_unique<kdu_byte[]>(size_t(windowCapacity));
        windowStart_ = pos;
        windowBytes_ = readWithin(fd_, length_, pos, window_.get(), windowCapacity);
    }
    const int n = int(std::clamp<kdu_long>(windowStart_ + windowBytes_ - pos, 0, num_bytes));
    if (n > 0) std::memcpy(buf, window_.get() + (pos - windowStart_), size_t(n));
    return n;
}

void jp2_family_src::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(windowLock_);
    window_.reset();
    windowStart_ = 0;
    windowBytes_ = 0;
}

// --------------------------------------------------------------- input box
bool jp2_input_box::openAt(kdu_long start, kdu_long containerEnd) {
    open_ = false;
    kdu_byte header[16];
    if (!src_ || start + 8 > containerEnd || src_->read_at(start, header, 8) != 8) return false;
    // Unsigned throughout: a 64-bit length of 2^63 or more is as large as
    // any other past the room left, not a negative one.
    std::uint64_t length = big32(header);
    std::uint64_t headerBytes = 8;
    if (length == 1) {
        if (start + 16 > containerEnd || src_->read_at(start + 8, header + 8, 8) != 8) return false;
        length = std::uint64_t(big32(header + 8)) << 32 | big32(header + 12);
        headerBytes = 16;
    } else if (length == 0) {
        length = std::uint64_t(containerEnd - start);
    }
    type_ = big32(header + 4);
    // A length is measured against the room left, never added to the
    // start: a 64-bit length goes up to the largest position there is.
    const std::uint64_t room = std::uint64_t(containerEnd - start);
    // A codestream box cut short by the end of the file (an interrupted
    // copy) is read up to there: what is missing is the codestream
    // reader's to judge.
    if (type_ == jp2_codestream_4cc && containerEnd == src_->length() && length > room) length = room;
    if (length < headerBytes || length > room) return false;
    start_ = start;
    contentStart_ = pos_ = start + kdu_long(headerBytes);
    contentEnd_ = start + kdu_long(length);
    containerEnd_ = containerEnd;
    open_ = true;
    return true;
}

bool jp2_input_box::open(jp2_family_src* src) {
    src_ = src;
    return src && src->exists() && openAt(0, src->length());
}

bool jp2_input_box::open(jp2_input_box* super_box) {
    src_ = super_box->src_;
    return super_box->open_ && openAt(super_box->pos_, super_box->contentEnd_);
}

bool jp2_input_box::open_next() { return open_ && openAt(contentEnd_, containerEnd_); }

int jp2_input_box::read(kdu_byte* buf, int num_bytes) {
    if (!open_) return 0;
    const kdu_long left = contentEnd_ - pos_;
    const int n = src_->read_at(pos_, buf, int(num_bytes < left ? num_bytes : left));
    pos_ += n;
    return n;
}

std::vector<kdu_byte> jp2_input_box::read_all() {
    const kdu_long remaining = std::max<kdu_long>(get_remaining_bytes(), 0);
    if (std::uint64_t(remaining) > korvel::platform::memoryRoomFor((long double)remaining).bytes) throw std::bad_alloc();
    std::vector<kdu_byte> bytes(static_cast<size_t>(remaining));
    // In pieces: one read counts its bytes in an int.
    size_t done = 0;
    while (done < bytes.size()) {
        const int got = read(bytes.data() + done, int(std::min<size_t>(bytes.size() - done, size_t(1) << 30)));
        if (got <= 0) break;
        done += size_t(got);
    }
    bytes.resize(done);
    return bytes;
}

bool jp2_input_box::read_exactly(kdu_byte* buf, kdu_long count) {
    if (count < 0 || count > get_remaining_bytes()) return false;
    for (kdu_long done = 0; done < count;) {
        const int got = read(buf + done, int(std::min<kdu_long>(count - done, kdu_long(1) << 30)));
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

bool jp2_input_box::seek(kdu_long offset) {
    if (!open_ || offset < 0 || offset > contentEnd_ - contentStart_) return false;
    pos_ = contentStart_ + offset;
    return true;
}

// ---------------------------------------------------------- descriptions
void jp2_dimensions::init(kdu_coords size_, int num_components, bool unknown, int) {
    size = size_;
    precision.assign(size_t(num_components), 8);
    is_signed.assign(size_t(num_components), false);
    unknown_space = unknown;
}

void jp2_dimensions::init(siz_params* siz, bool unknown) {
    int rows = 0, cols = 0, components = 0, precision0 = 8;
    bool signed0 = false;
    siz->get("Sdims", 0, 0, rows);
    siz->get("Sdims", 0, 1, cols);
    siz->get("Scomponents", 0, 0, components);
    siz->get("Sprecision", 0, 0, precision0);
    siz->get("Ssigned", 0, 0, signed0);
    init(kdu_coords(cols, rows), components, unknown);
    for (int c = 0; c < components; ++c) {
        int p = precision0;
        bool s = signed0;
        siz->get("Sprecision", c, 0, p);
        siz->get("Ssigned", c, 0, s);
        precision[size_t(c)] = p;
        is_signed[size_t(c)] = s;
    }
}

void jp2_dimensions::finalize_compatibility(kdu_params*) {}

void jp2_colour::init(jp2_colour_space space) {
    method = 1;
    enumerated = space;
    icc.clear();
}

jp2_colour_space jp2_colour::get_space() const {
    switch (enumerated) {
        case JP2_sRGB_SPACE: return JP2_sRGB_SPACE;
        case JP2_sLUM_SPACE: return JP2_sLUM_SPACE;
        case JP2_sYCC_SPACE: return JP2_sYCC_SPACE;
        default: return JP2_UNKNOWN_SPACE;
    }
}

// Greyscale has one colour, be it enumerated or a profile's data colour
// space (at byte 16 of its header); everything else is taken as three.
int jp2_colour::get_num_colours() const {
    const bool greyProfile = method != 1 && icc.size() >= 20 && big32(icc.data() + 16) == 0x47524159;  // "GRAY"
    return enumerated == JP2_sLUM_SPACE || greyProfile ? 1 : 3;
}

// ---------------------------------------------------------------- jp2_source
namespace {

// A bit depth byte: the precision less one and the sign bit. Depths beyond
// 38 bits are no JPEG 2000 depth; rendering would shift by them.
bool readDepth(kdu_byte depth, int& precision, bool& isSigned) {
    precision = (depth & 0x7F) + 1;
    isSigned = (depth & 0x80) != 0;
    return precision <= 38;
}

// The most bytes each header box the format bounds can hold; a larger one
// is a damaged header, refused before anything is read for it. Only a
// colour box's profile is bounded by nothing but its box.
constexpr kdu_long imageHeaderBytes = 14;
// 1024 entries of 255 columns, 38 bits (5 bytes) at most each, after the
// entry and column counts and a depth per column.
constexpr kdu_long mostPaletteBytes = 3 + 255 + 1024 * 255 * 5;
// Channels are numbered in 16 bits by the channel definition: 4 bytes of
// mapping a channel, and 6 of definition after a count.
constexpr kdu_long mostMappingBytes = 4 * 65535;
constexpr kdu_long mostDefinitionBytes = 2 + 6 * 65535;

// The box's contents when the format lets them be that long.
bool readBounded(jp2_input_box& box, kdu_long most, std::vector<kdu_byte>& contents) {
    if (box.get_remaining_bytes() > most) return false;
    contents = box.read_all();
    return kdu_long(contents.size()) <= most;
}

bool readImageHeader(jp2_input_box& box, jp2_dimensions& dims) {
    kdu_byte b[imageHeaderBytes];
    if (box.get_remaining_bytes() != imageHeaderBytes || !box.read_exactly(b, imageHeaderBytes)) return false;
    const int components = int(big16(b + 8));
    if (components < 1) return false;
    dims.init(kdu_coords(int(big32(b + 4)), int(big32(b))), components, b[12] != 0);
    dims.ipr = b[13] != 0;
    if (b[10] != 0xFF) {
        int precision = 0;
        bool isSigned = false;
        if (!readDepth(b[10], precision, isSigned)) return false;
        dims.precision.assign(size_t(components), precision);
        dims.is_signed.assign(size_t(components), isSigned);
    }
    return true;
}

// One depth byte a component.
bool readBitDepths(jp2_input_box& box, jp2_dimensions& dims) {
    std::vector<kdu_byte> b(dims.precision.size());
    const kdu_long count = kdu_long(b.size());
    if (box.get_remaining_bytes() != count || !box.read_exactly(b.data(), count)) return false;
    for (size_t c = 0; c < b.size(); ++c) {
        bool isSigned = false;
        if (!readDepth(b[c], dims.precision[c], isSigned)) return false;
        dims.is_signed[c] = isSigned;
    }
    return true;
}

// A profile goes straight from the file into the description, so it is
// held once.
bool readColour(jp2_input_box& box, jp2_colour& colour) {
    if (colour.exists()) return true;  // the first colour description rules
    kdu_byte b[7];
    if (!box.read_exactly(b, 3)) return false;
    colour.method = b[0];
    colour.precedence = b[1];
    colour.approximation = b[2];
    if (colour.method == 1) {
        if (box.get_remaining_bytes() != 4 || !box.read_exactly(b + 3, 4)) return false;
        colour.enumerated = int(big32(b + 3));
    } else {
        colour.icc = box.read_all();
    }
    return true;
}

// An entry fills whole bytes, but only its declared depth is its value: the
// bits above it are padding, whatever a writer left there, and a signed
// entry's sign is its top declared bit. Kept wider, an entry would not fit
// the array class its depth chooses (a 1-bit palette holding 240 in a
// logical array).
std::int64_t entryOfDepth(std::uint64_t stored, int precision, bool isSigned) {
    const std::uint64_t value = stored & ((std::uint64_t(1) << precision) - 1);
    const std::uint64_t sign = std::uint64_t(1) << (precision - 1);
    return isSigned ? std::int64_t(value ^ sign) - std::int64_t(sign) : std::int64_t(value);
}

bool readPalette(const std::vector<kdu_byte>& b, jp2_palette& palette) {
    if (b.size() < 3) return false;
    const int entries = int(big16(b.data())), luts = b[2];
    if (entries < 1 || entries > 1024 || luts < 1 || b.size() < size_t(3 + luts)) return false;
    palette.num_entries = entries;
    palette.lut_precision.clear();
    palette.lut_signed.clear();
    size_t rowBytes = 0;
    for (int l = 0; l < luts; ++l) {
        int precision = 0;
        bool isSigned = false;
        if (!readDepth(b[size_t(3 + l)], precision, isSigned)) return false;
        palette.lut_precision.push_back(precision);
        palette.lut_signed.push_back(isSigned);
        rowBytes += (size_t(palette.lut_precision.back()) + 7) / 8;
    }
    if (b.size() != size_t(3 + luts) + rowBytes * size_t(entries)) return false;
    palette.lut.assign(size_t(luts), std::vector<kdu_int32>(size_t(entries)));
    const kdu_byte* p = b.data() + 3 + luts;
    for (int e = 0; e < entries; ++e)
        for (int l = 0; l < luts; ++l) {
            const int precision = palette.lut_precision[size_t(l)];
            std::uint64_t stored = 0;
            for (int k = 0; k < (precision + 7) / 8; ++k) stored = stored << 8 | *p++;
            palette.lut[size_t(l)][size_t(e)] = kdu_int32(entryOfDepth(stored, precision, palette.lut_signed[size_t(l)]));
        }
    return true;
}

}  // namespace

bool jp2_source::open(jp2_family_src* src) {
    src_ = src;
    headerRead_ = false;
    dims_ = {};
    colour_ = {};
    palette_ = {};
    channels_ = {};
    jp2_input_box box;
    // The signature box holds its four bytes and nothing else.
    kdu_byte signature[4];
    if (!box.open(src) || box.get_box_type() != jp2_signature_4cc || box.get_remaining_bytes() != 4 ||
        !box.read_exactly(signature, 4) || big32(signature) != 0x0D0A870A)
        return false;
    return box.open_next() && box.get_box_type() == jp2_file_type_4cc;
}

bool jp2_source::read_header() {
    jp2_input_box box;
    if (!box.open(src_)) return false;
    bool haveHeader = false;
    do {
        if (box.get_box_type() == jp2_header_4cc && !haveHeader) {
            if (!jp2kit::readHeaderBox(box, dims_, colour_, palette_, channels_)) return false;
            haveHeader = true;
        } else if (box.get_box_type() == jp2_codestream_4cc) {
            if (!haveHeader) return false;
            codestream_ = box;
            break;
        }
    } while (box.open_next());
    if (!codestream_.exists()) return false;
    headerRead_ = true;
    return true;
}

// The JP2 header's boxes; Motion JPEG 2000 tracks carry the same header in
// their sample descriptions.
bool jp2kit::readHeaderBox(jp2_input_box& header, jp2_dimensions& dims, jp2_colour& colour, jp2_palette& palette,
                           jp2_channels& channels) {
    std::vector<kdu_byte> mapping, definition, table;
    jp2_input_box sub;
    if (!sub.open(&header) || sub.get_box_type() != jp2_image_header_4cc || !readImageHeader(sub, dims))
        return false;
    while (sub.open_next()) {
        bool ok = true;
        switch (sub.get_box_type()) {
            case jp2_bits_per_component_4cc: ok = readBitDepths(sub, dims); break;
            case jp2_colour_4cc: ok = readColour(sub, colour); break;
            case jp2_palette_4cc: ok = readBounded(sub, mostPaletteBytes, table) && readPalette(table, palette); break;
            case jp2_component_mapping_4cc:
                ok = readBounded(sub, mostMappingBytes, mapping);
                channels.has_mapping = true;
                break;
            case jp2_channel_definition_4cc:
                ok = readBounded(sub, mostDefinitionBytes, definition);
                channels.has_definition = true;
                break;
            default: break;
        }
        if (!ok) return false;
    }
    if (!colour.exists()) return false;
    // The channels: from the component mapping (palette images) or one per
    // component, then typed and associated by the channel definition.
    const int components = dims.get_num_components();
    if (channels.has_mapping) {
        if (mapping.size() % 4 != 0 || mapping.empty()) return false;
        for (size_t i = 0; i < mapping.size(); i += 4) {
            jp2_channels::channel ch;
            ch.component = int(big16(&mapping[i]));
            ch.lut = mapping[i + 2] == 1 ? mapping[i + 3] : -1;
            if (ch.component >= components || (ch.lut >= 0 && ch.lut >= palette.get_num_luts())) return false;
            channels.channels.push_back(ch);
        }
    } else {
        if (palette.exists()) return false;
        for (int c = 0; c < components; ++c) channels.channels.push_back({c, -1, 0, 0});
    }
    const int colours = colour.get_num_colours();
    for (size_t i = 0; i < channels.channels.size(); ++i)
        channels.channels[i].association = int(i) < colours ? int(i) + 1 : -1;
    if (channels.has_definition) {
        if (definition.size() < 2) return false;
        const size_t n = big16(definition.data());
        if (definition.size() != 2 + 6 * n) return false;
        for (auto& ch : channels.channels) ch.association = -1;
        for (size_t k = 0; k < n; ++k) {
            const kdu_byte* d = definition.data() + 2 + 6 * k;
            const unsigned index = big16(d);
            if (index >= channels.channels.size()) return false;
            channels.channels[index].type = int(big16(d + 2));
            const unsigned association = big16(d + 4);
            channels.channels[index].association = association == 0xFFFF ? -1 : int(association);
        }
    }
    channels.num_colours = colours;
    return true;
}

int jp2_source::read(kdu_byte* buf, int num_bytes) { return headerRead_ ? codestream_.read(buf, num_bytes) : 0; }
bool jp2_source::seek(kdu_long offset) { return headerRead_ && src_->seekable() && codestream_.seek(offset); }
kdu_long jp2_source::get_pos() { return headerRead_ ? codestream_.get_pos() : -1; }
kdu_long jp2_source::get_length() { return headerRead_ ? codestream_.get_pos() + codestream_.get_remaining_bytes() : -1; }
bool jp2_source::close() {
    codestream_.close();
    headerRead_ = false;
    return true;
}

// ------------------------------------------------------------- jp2_target
jp2_family_tgt::jp2_family_tgt() = default;

jp2_family_tgt::~jp2_family_tgt() {
    replacement_.reset();
    close();
}

void jp2_family_tgt::open(const char* fname) {
    close();
    file_ = openReplacement(fname, replacement_, "Unable to open output file");
}

void jp2_family_tgt::open(int descriptor, const char* name) {
    close();
    file_ = adoptForWriting(descriptor, name, "Unable to open output file");
}

bool jp2_family_tgt::close() { return closeTarget(file_, replacement_); }

void jp2_target::open(jp2_family_tgt* tgt) {
    tgt_ = tgt;
    codestreamBox_ = -1;
}

void jp2_target::write_header() {
    const int components = dims_.get_num_components();
    if (!tgt_ || !tgt_->exists() || components < 1 || !colour_.exists())
        jp2kit::raiseError("The JP2 header needs its dimensions and colour description before it is written.");
    BoxWriter file, header, part;
    file.box(jp2_signature_4cc, {0x0D, 0x0A, 0x87, 0x0A});
    part.u32(0x6A703220);  // brand "jp2 "
    part.u32(0);
    part.u32(0x6A703220);
    file.box(jp2_file_type_4cc, part.bytes);
    bool uniform = true;
    for (int c = 1; c < components; ++c)
        uniform = uniform && dims_.precision[size_t(c)] == dims_.precision[0] && dims_.is_signed[size_t(c)] == dims_.is_signed[0];
    const auto depthByte = [this](int c) { return unsigned(dims_.precision[size_t(c)] - 1) | (dims_.is_signed[size_t(c)] ? 0x80u : 0u); };
    part = {};
    part.u32(kdu_uint32(dims_.size.y));
    part.u32(kdu_uint32(dims_.size.x));
    part.u16(unsigned(components));
    part.u8(uniform ? depthByte(0) : 0xFF);
    part.u8(7);
    part.u8(dims_.unknown_space ? 1 : 0);
    part.u8(dims_.ipr ? 1 : 0);
    header.box(jp2_image_header_4cc, part.bytes);
    if (!uniform) {
        part = {};
        for (int c = 0; c < components; ++c) part.u8(depthByte(c));
        header.box(jp2_bits_per_component_4cc, part.bytes);
    }
    part = {};
    part.u8(unsigned(colour_.method));
    part.u8(unsigned(colour_.precedence));
    part.u8(unsigned(colour_.approximation));
    // A profile is written from the description itself, after the boxes
    // before it, so the writer never holds a copy of it.
    const std::vector<kdu_byte>* profile = colour_.method == 1 ? nullptr : &colour_.icc;
    if (!profile) part.u32(kdu_uint32(colour_.enumerated));
    const std::uint64_t profileBytes = profile ? profile->size() : 0;
    BoxWriter colourHead, after;
    colourHead.head(jp2_colour_4cc, part.bytes.size() + profileBytes);
    colourHead.bytes.insert(colourHead.bytes.end(), part.bytes.begin(), part.bytes.end());
    if (palette_.exists()) {
        part = {};
        part.u16(unsigned(palette_.num_entries));
        part.u8(unsigned(palette_.get_num_luts()));
        for (int l = 0; l < palette_.get_num_luts(); ++l)
            part.u8(unsigned(palette_.lut_precision[size_t(l)] - 1) | (palette_.lut_signed[size_t(l)] ? 0x80u : 0u));
        for (int e = 0; e < palette_.num_entries; ++e)
            for (int l = 0; l < palette_.get_num_luts(); ++l) {
                const int bytes = (palette_.lut_precision[size_t(l)] + 7) / 8;
                for (int k = bytes - 1; k >= 0; --k) part.u8(unsigned(palette_.lut[size_t(l)][size_t(e)] >> (8 * k)) & 0xFF);
            }
        after.box(jp2_palette_4cc, part.bytes);
        part = {};
        for (const auto& ch : channels_.channels) {
            part.u16(unsigned(ch.component));
            part.u8(ch.lut >= 0 ? 1 : 0);
            part.u8(ch.lut >= 0 ? unsigned(ch.lut) : 0);
        }
        after.box(jp2_component_mapping_4cc, part.bytes);
    }
    if (channels_.has_definition) {
        part = {};
        part.u16(unsigned(channels_.channels.size()));
        for (size_t i = 0; i < channels_.channels.size(); ++i) {
            part.u16(unsigned(i));
            part.u16(unsigned(channels_.channels[i].type));
            part.u16(channels_.channels[i].association < 0 ? 0xFFFF : unsigned(channels_.channels[i].association));
        }
        after.box(jp2_channel_definition_4cc, part.bytes);
    }
    file.head(jp2_header_4cc, header.bytes.size() + colourHead.bytes.size() + profileBytes + after.bytes.size());
    const auto put = [this](const kdu_byte* bytes, size_t count) {
        errno = 0;
        if (count && std::fwrite(bytes, 1, count, tgt_->file()) != count)
            jp2kit::raiseError(korvel::platform::withFailureCause("Unable to write the JP2 header.", errno));
    };
    for (const BoxWriter* w : {&file, &header, &colourHead}) put(w->bytes.data(), w->bytes.size());
    if (profile) put(profile->data(), profile->size());
    put(after.bytes.data(), after.bytes.size());
}

void jp2_target::open_codestream(bool) {
    codestreamBox_ = std::ftell(tgt_->file());
    const kdu_byte header[8] = {0, 0, 0, 0, 0x6A, 0x70, 0x32, 0x63};
    errno = 0;
    if (codestreamBox_ < 0 || std::fwrite(header, 1, 8, tgt_->file()) != 8)
        jp2kit::raiseError(korvel::platform::withFailureCause("Unable to write the JP2 codestream box.", errno));
}

bool jp2_target::write(const kdu_byte* buf, int num_bytes) {
    return codestreamBox_ >= 0 && std::fwrite(buf, 1, size_t(num_bytes), tgt_->file()) == size_t(num_bytes);
}

// Writes the codestream box's length now that it is known (a box too long
// for 32 bits keeps length 0: it runs to the end of the file).
bool jp2_target::close() {
    if (codestreamBox_ < 0 || !tgt_->exists()) return true;
    FILE* f = tgt_->file();
    const long end = std::ftell(f);
    const kdu_long length = end - codestreamBox_;
    bool ok = end >= 0;
    if (ok && length <= 0xFFFFFFFFll) {
        const kdu_byte bytes[4] = {kdu_byte(length >> 24), kdu_byte(length >> 16), kdu_byte(length >> 8), kdu_byte(length)};
        ok = std::fseek(f, codestreamBox_, SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, f) == 4 && std::fseek(f, end, SEEK_SET) == 0;
    }
    codestreamBox_ = -1;
    return ok;
}
