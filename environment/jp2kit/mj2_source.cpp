// Motion JPEG 2000 files: the movie box's tracks with their sample tables,
// and each frame's codestream served from the file.
#include "mj2_source.h"

#include <climits>

#include "kit_internal.h"

namespace {

constexpr kdu_uint32 fourcc(const char (&name)[5]) {
    return kdu_uint32(kdu_byte(name[0])) << 24 | kdu_uint32(kdu_byte(name[1])) << 16 |
           kdu_uint32(kdu_byte(name[2])) << 8 | kdu_byte(name[3]);
}

[[noreturn]] void damaged(const char* what) {
    jp2kit::raiseError(std::string("The Motion JPEG 2000 file is damaged: ") + what + ".");
}

// A box's contents read field by field, big-endian; reading past the end
// is a damaged box.
class Fields {
public:
    Fields(jp2_input_box& box, const char* name) : bytes_(box.read_all()), name_(name) {}
    kdu_uint32 u32() { return kdu_uint32(take(4)); }
    kdu_long u64() { return kdu_long(take(8)); }
    unsigned u16() { return unsigned(take(2)); }
    void skip(size_t n) {
        if (n > left()) damaged(name_);
        at_ += n;
    }
    size_t left() const { return bytes_.size() - at_; }
    // Checks that a table of count entries of entry_bytes each is there.
    void expectTable(kdu_long count, size_t entry_bytes) {
        if (count < 0 || kdu_long(left() / entry_bytes) < count) damaged(name_);
    }

private:
    std::uint64_t take(size_t n) {
        if (n > left()) damaged(name_);
        std::uint64_t v = 0;
        for (size_t k = 0; k < n; ++k) v = v << 8 | bytes_[at_ + k];
        at_ += n;
        return v;
    }
    std::vector<kdu_byte> bytes_;
    size_t at_ = 0;
    const char* name_;
};

// The first sub-box of the given type; false when there is none.
bool openChild(jp2_input_box& parent, kdu_uint32 type, jp2_input_box& child) {
    if (!child.open(&parent)) return false;
    do {
        if (child.get_box_type() == type) return true;
    } while (child.open_next());
    return false;
}

// A sample table: its entries after the version, flags and entry count,
// the count checked against the box.
struct Table {
    Fields fields;
    kdu_long count;
};

Table readTable(jp2_input_box& box, const char* name, size_t entry_bytes) {
    Fields f(box, name);
    f.u32();
    const kdu_long count = f.u32();
    f.expectTable(count, entry_bytes);
    return {std::move(f), count};
}

jp2_input_box requiredChild(jp2_input_box& parent, kdu_uint32 type, const char* name) {
    jp2_input_box child;
    if (!openChild(parent, type, child)) damaged(name);
    return child;
}

}  // namespace

// The sample tables of a video track, read and checked before use.
struct mj2_video_source::Tables {
    std::vector<kdu_long> sizes, chunkOffsets;
    std::vector<kdu_uint32> firstChunk, perChunk;  // sample-to-chunk runs
    std::vector<kdu_uint32> timeCounts, timeDeltas;

    // framesBefore: the frames of the movie's tracks read before this one.
    void readSizes(jp2_input_box& stbl, kdu_long fileLength, kdu_long framesBefore) {
        jp2_input_box box = requiredChild(stbl, fourcc("stsz"), "missing sample size table");
        Fields f(box, "sample size table");
        f.u32();
        const kdu_uint32 common = f.u32();
        const kdu_long count = f.u32();
        // Every sample takes at least one byte of the file.
        if (count > fileLength || count > INT_MAX) damaged("sample size table");
        if (common == 0) f.expectTable(count, 4);
        if (count > mj2_video_source::most_frames - framesBefore)
            jp2kit::raiseError("The Motion JPEG 2000 movie has " + std::to_string(framesBefore + count) +
                               " frames in its video tracks; the kit reads movies of at most " +
                               std::to_string(mj2_video_source::most_frames) + " frames.");
        sizes.resize(size_t(count));
        for (kdu_long& size : sizes) size = common ? common : f.u32();
    }

    void readChunkOffsets(jp2_input_box& stbl) {
        jp2_input_box box;
        const bool wide = !openChild(stbl, fourcc("stco"), box);
        if (wide && !openChild(stbl, fourcc("co64"), box)) damaged("missing chunk offset table");
        auto [f, count] = readTable(box, "chunk offset table", wide ? 8 : 4);
        chunkOffsets.resize(size_t(count));
        for (kdu_long& offset : chunkOffsets) offset = wide ? f.u64() : kdu_long(f.u32());
    }

    void readSampleToChunk(jp2_input_box& stbl) {
        jp2_input_box box = requiredChild(stbl, fourcc("stsc"), "missing sample-to-chunk table");
        auto [f, count] = readTable(box, "sample-to-chunk table", 12);
        for (kdu_long k = 0; k < count; ++k) {
            const kdu_uint32 first = f.u32(), samples = f.u32();
            f.u32();
            // Runs start at chunk 1 and go forward.
            if ((k == 0 && first != 1) || (k > 0 && first <= firstChunk.back()) || samples == 0)
                damaged("sample-to-chunk table");
            firstChunk.push_back(first);
            perChunk.push_back(samples);
        }
    }

    void readTimes(jp2_input_box& stbl) {
        jp2_input_box box = requiredChild(stbl, fourcc("stts"), "missing time-to-sample table");
        auto [f, count] = readTable(box, "time-to-sample table", 8);
        kdu_long total = 0;
        for (kdu_long k = 0; k < count; ++k) {
            timeCounts.push_back(f.u32());
            timeDeltas.push_back(f.u32());
            total += timeCounts.back();
        }
        if (total != kdu_long(sizes.size())) damaged("time-to-sample table");
    }

    // Each sample's place in the file, from its chunk and the samples
    // before it in that chunk.
    void placeSamples(mj2_video_source& track, kdu_long fileLength) const {
        if (!sizes.empty() && firstChunk.empty()) damaged("sample-to-chunk table");
        track.sampleOffsets_.reserve(sizes.size());
        track.sampleSizes_.reserve(sizes.size());
        track.periods_.reserve(sizes.size());
        size_t sample = 0;
        for (size_t chunk = 0, run = 0; chunk < chunkOffsets.size() && sample < sizes.size(); ++chunk) {
            while (run + 1 < firstChunk.size() && firstChunk[run + 1] <= chunk + 1) ++run;
            kdu_long at = chunkOffsets[chunk];
            for (kdu_uint32 k = 0; k < perChunk[run] && sample < sizes.size(); ++k, ++sample) {
                if (at < 0 || at > fileLength || sizes[sample] > fileLength - at) damaged("sample outside the file");
                track.sampleOffsets_.push_back(at);
                track.sampleSizes_.push_back(sizes[sample]);
                at += sizes[sample];
            }
        }
        if (sample != sizes.size()) damaged("samples without a chunk");
        for (size_t run = 0; run < timeCounts.size(); ++run)
            track.periods_.insert(track.periods_.end(), timeCounts[run], kdu_long(timeDeltas[run]));
    }
};

kdu_long mj2_video_source::get_frame_period() const {
    return current_ >= 0 && size_t(current_) < periods_.size() ? periods_[size_t(current_)] : 0;
}

bool mj2_video_source::seek_to_frame(int frame_idx) {
    if (frame_idx < 0 || frame_idx >= get_num_frames()) return false;
    close_image();
    current_ = frame_idx;
    return true;
}

// A sample holds the frame's codestream in a contiguous codestream box;
// a sample without that box is taken as the codestream itself.
int mj2_video_source::open_image() {
    if (imageOpen_ || current_ < 0 || current_ >= get_num_frames()) return -1;
    const kdu_long start = sampleOffsets_[size_t(current_)], size = sampleSizes_[size_t(current_)];
    csStart_ = start;
    csEnd_ = start + size;
    kdu_byte header[16];
    if (size >= 8 && src_->read_at(start, header, 8) == 8 &&
        (kdu_uint32(header[4]) << 24 | kdu_uint32(header[5]) << 16 | kdu_uint32(header[6]) << 8 | header[7]) ==
            jp2_codestream_4cc) {
        kdu_long length = kdu_long(header[0]) << 24 | kdu_long(header[1]) << 16 | kdu_long(header[2]) << 8 | header[3];
        kdu_long headerBytes = 8;
        if (length == 1) {
            if (size < 16 || src_->read_at(start + 8, header + 8, 8) != 8) damaged("codestream box");
            length = 0;
            for (int k = 8; k < 16; ++k) length = length << 8 | header[k];
            headerBytes = 16;
        } else if (length == 0) {
            length = size;
        }
        if (length < headerBytes || length > size) damaged("codestream box");
        csStart_ = start + headerBytes;
        csEnd_ = start + length;
    }
    csPos_ = csStart_;
    imageOpen_ = true;
    return current_;
}

void mj2_video_source::close_image() {
    if (!imageOpen_) return;
    imageOpen_ = false;
    ++current_;
}

int mj2_video_source::read(kdu_byte* buf, int num_bytes) {
    if (!imageOpen_ || num_bytes <= 0) return 0;
    const kdu_long left = csEnd_ - csPos_;
    const int n = src_->read_at(csPos_, buf, int(num_bytes < left ? num_bytes : left));
    csPos_ += n;
    return n;
}

bool mj2_video_source::seek(kdu_long offset) {
    if (!imageOpen_ || offset < 0 || offset > csEnd_ - csStart_) return false;
    csPos_ = csStart_ + offset;
    return true;
}

kdu_long mj2_video_source::get_pos() { return imageOpen_ ? csPos_ - csStart_ : -1; }
kdu_long mj2_video_source::get_length() { return imageOpen_ ? csEnd_ - csStart_ : -1; }

// ------------------------------------------------------------- the movie
mj2_source::mj2_source() = default;
mj2_source::~mj2_source() = default;

namespace {

// A Motion JPEG 2000 file names "mjp2" as its brand or among its compatible ones.
bool hasMotionBrand(jp2_family_src* src) {
    jp2_input_box box;
    if (!box.open(src) || box.get_box_type() != jp2_signature_4cc) return false;
    if (!box.open_next() || box.get_box_type() != jp2_file_type_4cc) return false;
    const std::vector<kdu_byte> ftyp = box.read_all();
    for (size_t i = 0; i + 4 <= ftyp.size(); i += 4)
        if (i != 4 && (kdu_uint32(ftyp[i]) << 24 | kdu_uint32(ftyp[i + 1]) << 16 | kdu_uint32(ftyp[i + 2]) << 8 |
                       ftyp[i + 3]) == fourcc("mjp2"))
            return true;
    return false;
}

// The track's time scale and duration (media header version 0 or 1).
void readMediaHeader(jp2_input_box& mdia, kdu_uint32& timescale, kdu_long& duration) {
    jp2_input_box box = requiredChild(mdia, fourcc("mdhd"), "missing media header");
    Fields f(box, "media header");
    const bool wide = f.u32() >> 24 == 1;
    f.skip(wide ? 16 : 8);
    timescale = f.u32();
    duration = wide ? f.u64() : kdu_long(f.u32());
    if (timescale == 0 || duration < 0) damaged("media header");
}

kdu_uint32 readHandler(jp2_input_box& mdia) {
    jp2_input_box box = requiredChild(mdia, fourcc("hdlr"), "missing handler");
    Fields f(box, "handler");
    f.skip(8);
    return f.u32();
}

// The first sample description of a video track: a Motion JPEG 2000 entry
// carries the JP2 header of its frames after the visual entry's fields.
bool readSampleDescription(jp2_input_box& stbl, mj2_video_source& track) {
    jp2_input_box stsd = requiredChild(stbl, fourcc("stsd"), "missing sample description");
    kdu_byte fields[8];
    if (stsd.read(fields, 8) != 8) damaged("sample description");
    jp2_input_box entry;
    if (!entry.open(&stsd)) damaged("sample description");
    if (entry.get_box_type() != fourcc("mjp2")) return false;
    kdu_byte visual[78];
    if (entry.read(visual, 78) != 78) damaged("sample description");
    jp2_input_box header;
    if (!entry.get_remaining_bytes() || !header.open(&entry)) damaged("missing JP2 header");
    while (header.get_box_type() != jp2_header_4cc)
        if (!header.open_next()) damaged("missing JP2 header");
    if (!jp2kit::readHeaderBox(header, track.access_dimensions(), track.access_colour(), track.access_palette(),
                               track.access_channels()))
        damaged("JP2 header");
    return true;
}

}  // namespace

int mj2_source::open(jp2_family_src* src, bool) {
    close();
    if (!src || !src->exists() || !hasMotionBrand(src)) return -1;
    jp2_input_box moov;
    if (!moov.open(src)) damaged("missing movie box");
    while (moov.get_box_type() != fourcc("moov"))
        if (!moov.open_next()) damaged("missing movie box");
    jp2_input_box trak;
    if (!openChild(moov, fourcc("trak"), trak)) return 1;
    kdu_long frames = 0;  // of the video tracks read so far: their tables are kept together
    do {
        if (trak.get_box_type() != fourcc("trak")) continue;
        Track track;
        jp2_input_box mdia = requiredChild(trak, fourcc("mdia"), "missing media box");
        auto video = std::make_unique<mj2_video_source>();
        readMediaHeader(mdia, video->timescale_, video->duration_);
        if (readHandler(mdia) == fourcc("vide")) {
            jp2_input_box minf = requiredChild(mdia, fourcc("minf"), "missing media information");
            jp2_input_box stbl = requiredChild(minf, fourcc("stbl"), "missing sample table");
            if (readSampleDescription(stbl, *video)) {
                mj2_video_source::Tables tables;
                tables.readSizes(stbl, src->length(), frames);
                tables.readChunkOffsets(stbl);
                tables.readSampleToChunk(stbl);
                tables.readTimes(stbl);
                tables.placeSamples(*video, src->length());
                video->src_ = src;
                video->trackIdx_ = kdu_uint32(tracks_.size() + 1);
                frames += video->get_num_frames();
                track.type = MJ2_TRACK_IS_VIDEO;
                track.video = std::move(video);
            }
        }
        tracks_.push_back(std::move(track));
    } while (trak.open_next());
    return 1;
}

kdu_uint32 mj2_source::get_next_track(kdu_uint32 prev_track_idx) const {
    return prev_track_idx < tracks_.size() ? prev_track_idx + 1 : 0;
}

int mj2_source::get_track_type(kdu_uint32 track_idx) const {
    return track_idx >= 1 && track_idx <= tracks_.size() ? tracks_[track_idx - 1].type : MJ2_TRACK_NON_EXISTENT;
}

mj2_video_source* mj2_source::access_video_track(kdu_uint32 track_idx) {
    return get_track_type(track_idx) == MJ2_TRACK_IS_VIDEO ? tracks_[track_idx - 1].video.get() : nullptr;
}

void mj2_source::close() { tracks_.clear(); }
