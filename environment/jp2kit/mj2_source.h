#pragma once
// Motion JPEG 2000 files: the ISO media container read box by box. The
// movie's tracks are walked in file order (indices from 1); a video track
// serves each frame's codestream as a compressed source once its image is
// opened. Every box, table and sample is checked against the file before it
// is used; a damaged container is a kit error.
#include <memory>
#include <vector>

#include "jp2kit.h"

// What get_track_type answers.
constexpr int MJ2_TRACK_NON_EXISTENT = 0;
constexpr int MJ2_TRACK_IS_VIDEO = 1;
constexpr int MJ2_TRACK_IS_OTHER = 2;

class KORVEL_EXPORT mj2_video_source : public kdu_compressed_source {
public:
    kdu_uint32 get_track_idx() const { return trackIdx_; }
    jp2_dimensions& access_dimensions() { return dims_; }
    jp2_colour& access_colour() { return colour_; }
    jp2_palette& access_palette() { return palette_; }
    jp2_channels& access_channels() { return channels_; }

    int get_num_frames() const { return int(frames_); }
    // The most frames the video tracks of a movie may have together. A
    // track keeps its sample tables much as the file has them (a frame's
    // size 4 bytes unless one size serves all, a chunk's offset 4 or 8, a
    // run of the sample-to-chunk or time table 8, and 8 more bytes every 64
    // frames), so a movie whose every table lists every frame holds 28
    // bytes a frame, 448 MiB at this count. Each table box may be as long
    // as this count makes it and no longer; a larger count or box is a kit
    // error raised before anything is allocated for it.
    static constexpr kdu_long most_frames = kdu_long(1) << 24;
    // Ticks per second of the track's time values.
    kdu_uint32 get_timescale() const { return timescale_; }
    // Ticks from the current frame to the next.
    kdu_long get_frame_period() const;
    // Ticks of the whole track.
    kdu_long get_duration() const { return duration_; }

    // Makes the frame current; false when the track has no such frame.
    bool seek_to_frame(int frame_idx);
    // 0 first field, 1 second field, 2 both; frames here are progressive,
    // so the mode is kept but every frame has one codestream.
    void set_field_mode(int which) { fieldMode_ = which; }
    // Opens the current frame's codestream for reading and answers the
    // frame's index (-1 when no frame is current); the frame after it
    // becomes current once the image is closed.
    int open_image();
    void close_image();

    int read(kdu_byte* buf, int num_bytes) override;
    bool seek(kdu_long offset) override;
    kdu_long get_pos() override;
    kdu_long get_length() override;

    struct Tables;

private:
    friend class mj2_source;
    jp2_family_src* src_ = nullptr;
    kdu_uint32 trackIdx_ = 0;
    jp2_dimensions dims_;
    jp2_colour colour_;
    jp2_palette palette_;
    jp2_channels channels_;
    kdu_uint32 timescale_ = 0;
    kdu_long duration_ = 0;
    // Where frame `frame` starts in the file, and its size.
    kdu_long frameOffset(kdu_long frame) const;
    kdu_long frameSize(kdu_long frame) const { return sizes_.empty() ? commonSize_ : sizes_[size_t(frame)]; }
    kdu_long chunkOffset(kdu_long chunk) const {
        return offsets64_.empty() ? kdu_long(offsets32_[size_t(chunk)]) : offsets64_[size_t(chunk)];
    }
    // A run of a sample table: first chunk and samples per chunk
    // (sample-to-chunk), or sample count and period (time to sample).
    struct Run {
        kdu_uint32 first, value;
    };
    kdu_long frames_ = 0;
    kdu_uint32 commonSize_ = 0;
    std::vector<kdu_uint32> sizes_;  // empty when one size serves every frame
    std::vector<kdu_uint32> offsets32_;
    std::vector<kdu_long> offsets64_;  // chunk offsets, as the file gives them
    std::vector<Run> chunkRuns_, timeRuns_;
    // The first frame of every 64th run, and the offset of every 64th
    // frame: a frame is found in a few steps without a table per frame.
    std::vector<kdu_long> chunkRunMarks_, timeRunMarks_, frameOffsetMarks_;
    int fieldMode_ = 0;
    int current_ = 0;
    bool imageOpen_ = false;
    kdu_long csStart_ = 0, csEnd_ = 0, csPos_ = 0;
};

class KORVEL_EXPORT mj2_source {
public:
    mj2_source();
    ~mj2_source();
    mj2_source(const mj2_source&) = delete;
    mj2_source& operator=(const mj2_source&) = delete;

    // Recognises the file by its signature and its "mjp2" brand, then reads
    // the movie's tracks: 1 for a Motion JPEG 2000 file, -1 for any other
    // file. A damaged movie is a kit error.
    int open(jp2_family_src* src, bool return_if_incompatible = false);
    // Whether the file is a Motion JPEG 2000 file, told by its first two
    // boxes alone (the signature, then a file type box that names "mjp2"
    // as its brand or among its compatible ones): the movie, whose sample
    // tables may take hundreds of megabytes, is not read.
    static bool is_motion_file(jp2_family_src* src);
    // The track after prev_track_idx (0 asks for the first); 0 when there is none.
    kdu_uint32 get_next_track(kdu_uint32 prev_track_idx) const;
    int get_track_type(kdu_uint32 track_idx) const;
    // Null unless the track is a video track.
    mj2_video_source* access_video_track(kdu_uint32 track_idx);
    void close();

private:
    struct Track {
        int type = MJ2_TRACK_IS_OTHER;
        std::unique_ptr<mj2_video_source> video;
    };
    std::vector<Track> tracks_;
};
