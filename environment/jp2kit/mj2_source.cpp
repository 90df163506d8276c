// Motion JPEG 2000 files: the movie box's tracks with their sample tables,
// and each frame's codestream served from the file.
#include "mj2_source.h"

#include <algorithm>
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

// A box's contents read field by field, big-endian, through a buffer of
// 64 KiB: a table is parsed straight into what the track keeps, so it is
// never held twice. Reading past the end is a damaged box.
class Fields {
public:
    Fields(jp2_input_box& box, const char* name) : box_(box), buffer_(size_t(1) << 16), name_(name) {}
    kdu_uint32 u32() { return kdu_uint32(take(4)); }
    kdu_long u64() { return kdu_long(take(8)); }
    unsigned u16() { return unsigned(take(2)); }
    void skip(size_t n) {
        for (; n > 8; n -= 8) take(8);
        take(n);
    }
    kdu_long left() const { return kdu_long(end_ - at_) + box_.get_remaining_bytes(); }
    // Checks that a table of count entries of entry_bytes each is there.
    void expectTable(kdu_long count, size_t entry_bytes) {
        if (count < 0 || left() / kdu_long(entry_bytes) < count) damaged(name_);
    }

private:
    std::uint64_t take(size_t n) {
        if (end_ - at_ < n) {
            std::copy(buffer_.begin() + long(at_), buffer_.begin() + long(end_), buffer_.begin());
            end_ -= at_;
            at_ = 0;
            end_ += size_t(std::max(box_.read(buffer_.data() + end_, int(buffer_.size() - end_)), 0));
            if (end_ < n) damaged(name_);
        }
        std::uint64_t v = 0;
        for (size_t k = 0; k < n; ++k) v = v << 8 | buffer_[at_ + k];
        at_ += n;
        return v;
    }
    jp2_input_box& box_;
    std::vector<kdu_byte> buffer_;
    size_t at_ = 0, end_ = 0;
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

jp2_input_box requiredChild(jp2_input_box& parent, kdu_uint32 type, const char* name) {
    jp2_input_box child;
    if (!openChild(parent, type, child)) damaged(name);
    return child;
}

// A sample table box is as long as its fixed fields and an entry for each
// of the most frames a movie may have, and no longer: a larger claim (a
// sparse file claims gigabytes for nothing) is refused before anything is
// read or allocated for it.
void boundTable(const jp2_input_box& box, kdu_long fixed_bytes, kdu_long entry_bytes, const char* name) {
    const kdu_long most = fixed_bytes + entry_bytes * mj2_video_source::most_frames;
    if (box.get_remaining_bytes() > most)
        jp2kit::raiseError("A box of " + std::to_string(box.get_remaining_bytes()) + " bytes is larger than the " +
                           std::to_string(most) + " bytes the kit reads of one " + name + ".");
}

// A table's entry count after its version and flags, checked against the box.
kdu_long tableCount(Fields& f, size_t entry_bytes) {
    f.u32();
    const kdu_long count = f.u32();
    f.expectTable(count, entry_bytes);
    return count;
}

// The run that holds `frame`, found from the first frame of every 64th run
// (`marks`) and each run's frame count; `start` gets the run's first frame.
template <class FramesOf>
size_t findRun(const std::vector<kdu_long>& marks, size_t runs, kdu_long frame, FramesOf framesOf, kdu_long& start) {
    const size_t mark = size_t(std::upper_bound(marks.begin(), marks.end(), frame) - marks.begin()) - 1;
    size_t run = mark * 64;
    start = marks[mark];
    while (run + 1 < runs && start + framesOf(run) <= frame) start += framesOf(run++);
    return run;
}

template <class FramesOf>
std::vector<kdu_long> runMarks(size_t runs, FramesOf framesOf) {
    std::vector<kdu_long> marks;
    marks.reserve((runs + 63) / 64);
    kdu_long start = 0;
    for (size_t run = 0; run < runs; ++run) {
        if (run % 64 == 0) marks.push_back(start);
        start += framesOf(run);
    }
    return marks;
}

}  // namespace

// The sample tables of a video track, read into the track and checked
// before use.
struct mj2_video_source::Tables {
    // framesBefore: the frames of the movie's tracks read before this one.
    static void readSizes(mj2_video_source& track, jp2_input_box& stbl, kdu_long fileLength, kdu_long framesBefore) {
        jp2_input_box box = requiredChild(stbl, fourcc("stsz"), "missing sample size table");
        boundTable(box, 12, 4, "sample size table");
        Fields f(box, "sample size table");
        f.u32();
        const kdu_uint32 common = f.u32();
        const kdu_long count = f.u32();
        // Every sample takes at least one byte of the file.
        if (count > fileLength) damaged("sample size table");
        if (common == 0) f.expectTable(count, 4);
        if (count > mj2_video_source::most_frames - framesBefore)
            jp2kit::raiseError("The Motion JPEG 2000 movie has " + std::to_string(framesBefore + count) +
                               " frames in its video tracks; the kit reads movies of at most " +
                               std::to_string(mj2_video_source::most_frames) + " frames.");
        track.frames_ = count;
        track.commonSize_ = common;
        if (common == 0) {
            track.sizes_.resize(size_t(count));
            for (kdu_uint32& size : track.sizes_) size = f.u32();
        }
    }

    static void readChunkOffsets(mj2_video_source& track, jp2_input_box& stbl) {
        jp2_input_box box;
        const bool wide = !openChild(stbl, fourcc("stco"), box);
        if (wide && !openChild(stbl, fourcc("co64"), box)) damaged("missing chunk offset table");
        boundTable(box, 8, wide ? 8 : 4, "chunk offset table");
        Fields f(box, "chunk offset table");
        const kdu_long count = tableCount(f, wide ? 8 : 4);
        if (wide) {
            track.offsets64_.resize(size_t(count));
            for (kdu_long& offset : track.offsets64_) offset = f.u64();
        } else {
            track.offsets32_.resize(size_t(count));
            for (kdu_uint32& offset : track.offsets32_) offset = f.u32();
        }
    }

    static void readSampleToChunk(mj2_video_source& track, jp2_input_box& stbl) {
        jp2_input_box box = requiredChild(stbl, fourcc("stsc"), "missing sample-to-chunk table");
        boundTable(box, 8, 12, "sample-to-chunk table");
        Fields f(box, "sample-to-chunk table");
        track.chunkRuns_.resize(size_t(tableCount(f, 12)));
        for (size_t k = 0; k < track.chunkRuns_.size(); ++k) {
            Run& run = track.chunkRuns_[k];
            run.first = f.u32();
            run.value = f.u32();
            f.u32();
            // Runs start at chunk 1 and go forward.
            if ((k == 0 && run.first != 1) || (k > 0 && run.first <= track.chunkRuns_[k - 1].first) || run.value == 0)
                damaged("sample-to-chunk table");
        }
    }

    static void readTimes(mj2_video_source& track, jp2_input_box& stbl) {
        jp2_input_box box = requiredChild(stbl, fourcc("stts"), "missing time-to-sample table");
        boundTable(box, 8, 8, "time-to-sample table");
        Fields f(box, "time-to-sample table");
        track.timeRuns_.resize(size_t(tableCount(f, 8)));
        kdu_long total = 0;
        for (Run& run : track.timeRuns_) {
            run.first = f.u32();
            run.value = f.u32();
            total += run.first;
        }
        if (total != track.frames_) damaged("time-to-sample table");
    }

    // The frames of a sample-to-chunk run: its chunks (those the offset
    // table has) times the samples of each, at most one more than the track's.
    static kdu_long chunkRunFrames(const mj2_video_source& track, size_t run) {
        const kdu_long chunks = kdu_long(track.offsets64_.empty() ? track.offsets32_.size() : track.offsets64_.size());
        const kdu_long end = run + 1 < track.chunkRuns_.size() ? track.chunkRuns_[run + 1].first : chunks + 1;
        const kdu_long inRun = std::min(end, chunks + 1) - kdu_long(track.chunkRuns_[run].first);
        if (inRun <= 0) return 0;
        const kdu_long per = track.chunkRuns_[run].value;
        return inRun > track.frames_ / per ? track.frames_ + 1 : inRun * per;
    }

    // Checks that each sample lies in the file, taking its place from its
    // chunk and the samples before it in that chunk, and marks the runs and
    // every 64th frame's offset.
    static void placeSamples(mj2_video_source& track, kdu_long fileLength) {
        if (track.frames_ && track.chunkRuns_.empty()) damaged("sample-to-chunk table");
        const size_t chunks = track.offsets64_.empty() ? track.offsets32_.size() : track.offsets64_.size();
        track.frameOffsetMarks_.reserve(size_t(track.frames_ + 63) / 64);
        kdu_long sample = 0;
        for (size_t chunk = 0, run = 0; chunk < chunks && sample < track.frames_; ++chunk) {
            while (run + 1 < track.chunkRuns_.size() && track.chunkRuns_[run + 1].first <= chunk + 1) ++run;
            kdu_long at = track.chunkOffset(kdu_long(chunk));
            for (kdu_uint32 k = 0; k < track.chunkRuns_[run].value && sample < track.frames_; ++k, ++sample) {
                const kdu_long size = track.frameSize(sample);
                if (at < 0 || at > fileLength || size > fileLength - at) damaged("sample outside the file");
                if (sample % 64 == 0) track.frameOffsetMarks_.push_back(at);
                at += size;
            }
        }
        if (sample != track.frames_) damaged("samples without a chunk");
        track.chunkRunMarks_ =
            runMarks(track.chunkRuns_.size(), [&](size_t run) { return chunkRunFrames(track, run); });
        track.timeRunMarks_ =
            runMarks(track.timeRuns_.size(), [&](size_t run) { return kdu_long(track.timeRuns_[run].first); });
    }
};

kdu_long mj2_video_source::frameOffset(kdu_long frame) const {
    kdu_long start = 0;
    const size_t run = findRun(chunkRunMarks_, chunkRuns_.size(), frame,
                               [this](size_t r) { return Tables::chunkRunFrames(*this, r); }, start);
    const kdu_long per = chunkRuns_[run].value, inRun = (frame - start) / per;
    // From the chunk's first frame or the marked frame nearer before it.
    kdu_long from = start + inRun * per, at = chunkOffset(kdu_long(chunkRuns_[run].first) - 1 + inRun);
    if (frame / 64 * 64 > from) {
        from = frame / 64 * 64;
        at = frameOffsetMarks_[size_t(frame / 64)];
    }
    for (; from < frame; ++from) at += frameSize(from);
    return at;
}

kdu_long mj2_video_source::get_frame_period() const {
    if (current_ < 0 || current_ >= frames_ || timeRuns_.empty()) return 0;
    kdu_long start = 0;
    const size_t run = findRun(timeRunMarks_, timeRuns_.size(), current_,
                               [this](size_t r) { return kdu_long(timeRuns_[r].first); }, start);
    return timeRuns_[run].value;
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
    const kdu_long start = frameOffset(current_), size = frameSize(current_);
    csStart_ = start;
    csEnd_ = start + size;
    kdu_byte header[16];
    if (size >= 8 && src_->read_at(start, header, 8) == 8 &&
        (kdu_uint32(header[4]) << 24 | kdu_uint32(header[5]) << 16 | kdu_uint32(header[6]) << 8 | header[7]) ==
            jp2_codestream_4cc) {
        // Unsigned: a 64-bit length of 2^63 or more is past the sample too.
        std::uint64_t length =
            std::uint64_t(header[0]) << 24 | std::uint64_t(header[1]) << 16 | std::uint64_t(header[2]) << 8 | header[3];
        std::uint64_t headerBytes = 8;
        if (length == 1) {
            if (size < 16 || src_->read_at(start + 8, header + 8, 8) != 8) damaged("codestream box");
            length = 0;
            for (int k = 8; k < 16; ++k) length = length << 8 | header[k];
            headerBytes = 16;
        } else if (length == 0) {
            length = std::uint64_t(size);
        }
        if (length < headerBytes || length > std::uint64_t(size)) damaged("codestream box");
        csStart_ = start + kdu_long(headerBytes);
        csEnd_ = start + kdu_long(length);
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

// A Motion JPEG 2000 file names "mjp2" as its brand or among its compatible ones.
bool mj2_source::is_motion_file(jp2_family_src* src) {
    if (!src || !src->exists()) return false;
    jp2_input_box box;
    if (!box.open(src) || box.get_box_type() != jp2_signature_4cc) return false;
    if (!box.open_next() || box.get_box_type() != jp2_file_type_4cc) return false;
    // The compatible brands are looked through in pieces: the list is as
    // long as the box, which the format does not bound.
    kdu_byte words[1 << 16];
    for (kdu_long at = 0;;) {
        const int got = box.read(words, int(sizeof words));
        if (got <= 0) return false;
        for (int i = 0; i + 4 <= got; i += 4, at += 4)
            if (at != 4 && (kdu_uint32(words[i]) << 24 | kdu_uint32(words[i + 1]) << 16 |
                            kdu_uint32(words[i + 2]) << 8 | words[i + 3]) == fourcc("mjp2"))
                return true;
    }
}

namespace {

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
    if (!is_motion_file(src)) return -1;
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
                using Tables = mj2_video_source::Tables;
                Tables::readSizes(*video, stbl, src->length(), frames);
                Tables::readChunkOffsets(*video, stbl);
                Tables::readSampleToChunk(*video, stbl);
                Tables::readTimes(*video, stbl);
                Tables::placeSamples(*video, src->length());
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
