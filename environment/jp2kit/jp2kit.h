#pragma once
// The JPEG 2000 kit the image modules are written against, built on
// OpenJPEG. Codestreams are created from size parameters and compressed in
// stripes, or opened on a compressed source and rendered region by region
// through a channel mapping. JP2 files are read and written by our own box
// code so that palettes, colour descriptions and channel definitions are
// kept exactly as the file has them.
//
// Messages: errors and warnings go to process-wide sinks. An error never
// returns into the kit: when the error sink's end-of-message flush returns
// (or no sink is installed) the kit throws kdu_exception. OpenJPEG's own
// callbacks only collect text; it is delivered once OpenJPEG has returned,
// so no exception ever unwinds through its frames.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "korvel_export.h"

namespace korvel::platform {
class ReplacementFile;
}

typedef uint8_t kdu_byte;
typedef int16_t kdu_int16;
typedef int32_t kdu_int32;
typedef uint16_t kdu_uint16;
typedef uint32_t kdu_uint32;
typedef int64_t kdu_long;

struct kdu_coords {
    int x = 0;
    int y = 0;
    kdu_coords() = default;
    kdu_coords(int x_, int y_) : x(x_), y(y_) {}
};

struct KORVEL_EXPORT kdu_dims {
    kdu_coords pos;
    kdu_coords size;
    kdu_long area() const { return kdu_long(size.x) * size.y; }
    bool is_empty() const { return size.x <= 0 || size.y <= 0; }
    kdu_dims intersection(const kdu_dims& other) const;
};

// ------------------------------------------------------------------ messages
class KORVEL_EXPORT kdu_message {
public:
    virtual ~kdu_message();
    virtual void put_text(const char* text) = 0;
    virtual void flush(bool end_of_message = false);
};

// Wraps another sink and breaks its text into lines of at most max_line
// characters at word boundaries.
class KORVEL_EXPORT kdu_message_formatter : public kdu_message {
public:
    explicit kdu_message_formatter(kdu_message* output, int max_line = 79);
    void put_text(const char* text) override;
    void flush(bool end_of_message = false) override;

private:
    void emitLine(bool all);
    kdu_message* output_;
    int maxLine_;
    std::string pending_;
};

// Installs a sink process-wide (the last installation wins; null removes it).
KORVEL_EXPORT void kdu_customize_errors(kdu_message* sink);
KORVEL_EXPORT void kdu_customize_warnings(kdu_message* sink);

// Thrown by the kit when an error's sink returned from its final flush.
class KORVEL_EXPORT kdu_exception : public std::exception {
public:
    explicit kdu_exception(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Thrown by the kit, instead of an error through the sinks, where a
// codestream claims more memory than there is (platform/memory.h: the
// machine's, or what a limit leaves) before anything is allocated for it. It is a
// std::bad_alloc, as any allocation refused is; what() tells the claim.
class KORVEL_EXPORT kdu_memory_exception : public std::bad_alloc {
public:
    explicit kdu_memory_exception(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// ---------------------------------------------------------------- parameters
// Attributes by name, each a table of records and fields. Values are kept as
// written; "yes"/"no" read as booleans, numbers as numbers.
class KORVEL_EXPORT kdu_params {
public:
    virtual ~kdu_params();
    void set(const char* name, int record, int field, int value);
    void set(const char* name, int record, int field, bool value);
    void set(const char* name, int record, int field, double value);
    void set(const char* name, int record, int field, const char* value);
    bool get(const char* name, int record, int field, int& value) const;
    bool get(const char* name, int record, int field, bool& value) const;
    bool get(const char* name, int record, int field, double& value) const;
    bool get(const char* name, int record, int field, std::string& value) const;
    // "Name=value", "Name=value,value" or "Name={v,v},{v,v}"; false when the
    // text is not of that form.
    bool parse_string(const char* text);
    // The codestream's parameters form one store; the cluster names "SIZ",
    // "COD", "QCD" and "ORG" all reach it (null for another name).
    kdu_params* access_cluster(const char* cluster_name);
    // Checks the attributes and fills what is left to the kit; a bad value
    // is a kit error.
    void finalize_all();

private:
    const std::string* find(const char* name, int record, int field) const;
    std::map<std::string, std::map<std::pair<int, int>, std::string>> values_;
};

class KORVEL_EXPORT siz_params : public kdu_params {};

// ---------------------------------------------------------- threads
// Threads a codestream may be coded with: the caller's own plus the added
// workers. The environment only counts them: OpenJPEG starts a codestream's
// threads when the codestream is opened (created or restarted with the
// environment) and ends them with it, so none outlives the codestream. A
// codestream takes no more of them than its samples keep busy: a small one
// (a small movie frame) is coded by the calling thread alone and starts
// none, and one opened only for its header (read resiliently, it is decoded
// from its consistent layout) none either.
class KORVEL_EXPORT kdu_thread_env {
public:
    void create(int cpu_affinity = 0);
    // false when no more threads can be added.
    bool add_thread(int thread_concurrency = 0);
    int get_num_threads() const { return exists_ ? threads_ : 0; }
    bool exists() const { return exists_; }
    void terminate(void* root_queue = nullptr, bool descendants_only = false);
    void destroy();

private:
    bool exists_ = false;
    int threads_ = 0;
};

// ---------------------------------------------------- compressed data I/O
class KORVEL_EXPORT kdu_compressed_source {
public:
    virtual ~kdu_compressed_source();
    // Bytes read (fewer at the end of the data).
    virtual int read(kdu_byte* buf, int num_bytes) = 0;
    // Offset from the start of the codestream; false when seeking is not allowed.
    virtual bool seek(kdu_long offset);
    virtual kdu_long get_pos();
    // Length of the codestream, or -1 when unknown.
    virtual kdu_long get_length();
    virtual bool close();
};

// Files are read as they were when opened: a file that grows meanwhile
// gives no more than its length then, so no reader follows it without end.
// A name is opened only when it is a regular file, without waiting (a pipe,
// a device or a folder is refused at once); a descriptor a caller has
// checked so already may be given instead (the kit reads a duplicate of it
// and the caller keeps its own).
class KORVEL_EXPORT kdu_simple_file_source : public kdu_compressed_source {
public:
    kdu_simple_file_source() = default;
    kdu_simple_file_source(const char* fname, bool allow_seeks = true) { open(fname, allow_seeks); }
    ~kdu_simple_file_source() override;
    // A file that cannot be opened is a kit error.
    void open(const char* fname, bool allow_seeks = true);
    // `name` only tells the file in messages.
    void open(int descriptor, const char* name, bool allow_seeks = true);
    bool exists() const { return fd_ >= 0; }
    int read(kdu_byte* buf, int num_bytes) override;
    bool seek(kdu_long offset) override;
    kdu_long get_pos() override;
    kdu_long get_length() override { return length_; }
    bool close() override;

private:
    int fd_ = -1;
    bool seekable_ = true;
    kdu_long length_ = -1;
    kdu_long pos_ = 0;
};

class KORVEL_EXPORT kdu_compressed_target {
public:
    virtual ~kdu_compressed_target();
    virtual bool write(const kdu_byte* buf, int num_bytes) = 0;
    virtual bool close();
};

class KORVEL_EXPORT kdu_simple_file_target : public kdu_compressed_target {
public:
    kdu_simple_file_target();
    ~kdu_simple_file_target() override;
    // A file that cannot be opened is the kit error "Unable to open compressed
    // data file". A file named is replaced whole when the target is closed
    // (platform::ReplacementFile); destroyed unclosed, it is left as it was.
    void open(const char* fname);
    // Writes to the descriptor, which the target takes over (-1 is the same
    // error as a file that cannot be opened); `name` only tells the file in
    // messages.
    void open(int descriptor, const char* name);
    bool exists() const { return file_ != nullptr; }
    bool write(const kdu_byte* buf, int num_bytes) override;
    bool close() override;

private:
    FILE* file_ = nullptr;
    std::unique_ptr<korvel::platform::ReplacementFile> replacement_;
};

// ------------------------------------------------------------- codestream
class kdu_codestream;

class KORVEL_EXPORT kdu_codestream_comment {
public:
    // The most text one comment segment holds (its length field counts
    // itself and the registration value too); more is a kit error.
    static constexpr size_t max_text_bytes = 65535 - 4;
    bool exists() const { return text_ != nullptr; }
    bool put_text(const char* text);

private:
    friend class kdu_codestream;
    std::string* text_ = nullptr;
};

// A handle (copies reach the same codestream) until destroy().
class KORVEL_EXPORT kdu_codestream {
public:
    bool exists() const { return state_ != nullptr; }
    // Output: the size parameters are copied; the target receives the
    // codestream when the stripe compressor finishes.
    void create(siz_params* siz, kdu_compressed_target* target, kdu_dims* fragment_region = nullptr,
                int fragment_tiles_generated = 0, kdu_long fragment_tile_bytes_generated = 0,
                kdu_thread_env* env = nullptr);
    // Input: reads the main header; a damaged header is a kit error. While
    // it reads the header OpenJPEG lays out coding parameters for every
    // tile and component, before a decode can be counted: a header whose
    // parameters alone are more than the memory there is is refused with
    // kdu_memory_exception before OpenJPEG reads it (so is a frame's, by
    // restart).
    void create(kdu_compressed_source* source, kdu_thread_env* env = nullptr);
    void set_resilient(bool expect_ubiquitous_sops = false);
    void enable_restart();
    // Opens the next codestream (a new frame) from the source, keeping the settings.
    void restart(kdu_compressed_source* source, kdu_thread_env* env = nullptr);
    siz_params* access_siz();
    kdu_codestream_comment add_comment();
    int get_num_components(bool want_output_comps = false);
    int get_bit_depth(int comp_idx, bool want_output_comps = false);
    bool get_signed(int comp_idx, bool want_output_comps = false);
    void get_subsampling(int comp_idx, kdu_coords& subs, bool want_output_comps = false);
    // Region of a component at the current resolution reduction.
    void get_dims(int comp_idx, kdu_dims& dims, bool want_output_comps = false);
    void destroy();

    struct State;
    State* state() const { return state_; }

private:
    State* state_ = nullptr;
};

// ---------------------------------------------------------- JP2 family
// A file read box by box.
class KORVEL_EXPORT jp2_family_src {
public:
    ~jp2_family_src();
    // A file that cannot be opened is a kit error. Opened as
    // kdu_simple_file_source opens it: a regular file only, read as it was.
    void open(const char* fname, bool allow_seeks = true);
    void open(int descriptor, const char* name, bool allow_seeks = true);
    bool exists() const { return fd_ >= 0; }
    bool seekable() const { return seekable_; }
    kdu_long length() const { return length_; }
    // Reads at an absolute position; bytes read.
    int read_at(kdu_long pos, kdu_byte* buf, int num_bytes);
    void close();

private:
    int fd_ = -1;
    bool seekable_ = true;
    kdu_long length_ = 0;
    // The bytes around the last small read: a file may hold millions of
    // boxes of a few bytes, and their headers come from here instead of
    // costing a system call each.
    std::mutex windowLock_;
    std::unique_ptr<kdu_byte[]> window_;
    kdu_long windowStart_ = 0;
    int windowBytes_ = 0;
};

// One box of a family source, or of a super-box.
class KORVEL_EXPORT jp2_input_box {
public:
    // The first box of the file; false when there is none.
    bool open(jp2_family_src* src);
    // The first sub-box of a super-box, at its read position (past any
    // fields the caller has read).
    bool open(jp2_input_box* super_box);
    // The box after this one in the same container; false at its end.
    bool open_next();
    bool exists() const { return open_; }
    kdu_uint32 get_box_type() const { return open_ ? type_ : 0; }
    kdu_long get_remaining_bytes() const { return contentEnd_ - pos_; }
    // The read position within the contents.
    kdu_long get_pos() const { return pos_ - contentStart_; }
    kdu_long get_box_bytes() const { return contentEnd_ - start_; }
    kdu_long get_contents_start() const { return contentStart_; }
    int read(kdu_byte* buf, int num_bytes);
    // All that is left of the contents, read in pieces into one block. The
    // box lies within the file as it is (a claim beyond its end does not
    // open), so what bounds the block is memory: a claim beyond the memory
    // there is (platform/memory.h) is std::bad_alloc
    // raised before a page is touched, as is a block the allocator refuses.
    // Boxes the format bounds are checked against that bound by their
    // readers first; a box it leaves open (an ICC profile) costs its size.
    std::vector<kdu_byte> read_all();
    // Fills `count` bytes; false when the box holds fewer.
    bool read_exactly(kdu_byte* buf, kdu_long count);
    bool seek(kdu_long offset);
    void close() { open_ = false; }

private:
    bool openAt(kdu_long start, kdu_long containerEnd);
    jp2_family_src* src_ = nullptr;
    bool open_ = false;
    kdu_uint32 type_ = 0;
    kdu_long start_ = 0, contentStart_ = 0, contentEnd_ = 0, pos_ = 0, containerEnd_ = 0;
};

constexpr kdu_uint32 jp2_signature_4cc = 0x6A502020;   // "jP  "
constexpr kdu_uint32 jp2_file_type_4cc = 0x66747970;   // "ftyp"
constexpr kdu_uint32 jp2_header_4cc = 0x6A703268;      // "jp2h"
constexpr kdu_uint32 jp2_image_header_4cc = 0x69686472;  // "ihdr"
constexpr kdu_uint32 jp2_bits_per_component_4cc = 0x62706363;  // "bpcc"
constexpr kdu_uint32 jp2_colour_4cc = 0x636F6C72;      // "colr"
constexpr kdu_uint32 jp2_palette_4cc = 0x70636C72;     // "pclr"
constexpr kdu_uint32 jp2_component_mapping_4cc = 0x636D6170;  // "cmap"
constexpr kdu_uint32 jp2_channel_definition_4cc = 0x63646566;  // "cdef"
constexpr kdu_uint32 jp2_codestream_4cc = 0x6A703263;  // "jp2c"

// Enumerated colour spaces of a colour description (the values the file records).
enum jp2_colour_space { JP2_sRGB_SPACE = 16, JP2_sLUM_SPACE = 17, JP2_sYCC_SPACE = 18, JP2_UNKNOWN_SPACE = -1 };

class KORVEL_EXPORT jp2_dimensions {
public:
    void init(kdu_coords size, int num_components, bool unknown_space = true, int compression_type = 7);
    // From a codestream's size parameters.
    void init(siz_params* siz, bool unknown_space = true);
    void finalize_compatibility(kdu_params* root = nullptr);
    kdu_coords get_size() const { return size; }
    int get_num_components() const { return int(precision.size()); }
    int get_bit_depth(int c) const { return precision.at(c); }
    bool get_signed(int c) const { return is_signed.at(c); }

    kdu_coords size;
    std::vector<int> precision;
    std::vector<bool> is_signed;
    bool unknown_space = true;
    bool ipr = false;
};

class KORVEL_EXPORT jp2_colour {
public:
    void init(jp2_colour_space space);
    bool exists() const { return method != 0; }
    jp2_colour_space get_space() const;
    int get_num_colours() const;

    int method = 0;  // 1 enumerated, 2 restricted ICC (kept as bytes)
    int precedence = 0, approximation = 0;
    int enumerated = -1;
    std::vector<kdu_byte> icc;
};

// Lookup tables of a palette; each entry is its declared depth of the bytes
// the file has for it, a signed one sign-extended (an entry deeper than 32
// bits keeps its low 32, which no decode of more than 16 bits gets to use).
class KORVEL_EXPORT jp2_palette {
public:
    int get_num_luts() const { return int(lut_precision.size()); }
    int get_num_entries() const { return num_entries; }
    bool exists() const { return num_entries > 0; }

    int num_entries = 0;
    std::vector<int> lut_precision;
    std::vector<bool> lut_signed;
    std::vector<std::vector<kdu_int32>> lut;  // [lut][entry]
};

// Which codestream component (through which palette table) and which
// opacity channel makes each colour channel.
class KORVEL_EXPORT jp2_channels {
public:
    struct channel {
        int component = -1;
        int lut = -1;
        int type = 0;         // 0 colour, 1 opacity, 2 premultiplied opacity
        int association = 0;  // 0 whole image, n colour n (1-based)
    };
    int get_num_colours() const { return num_colours; }
    int num_colours = 0;
    std::vector<channel> channels;  // in file order; from cdef and cmap
    bool has_definition = false;
    bool has_mapping = false;
};

// A JP2 file: reads the header boxes exactly, then serves the first
// codestream box as a compressed source.
class KORVEL_EXPORT jp2_source : public kdu_compressed_source {
public:
    // false when the file does not begin with the JP2 signature and file type boxes.
    bool open(jp2_family_src* src);
    // false when the header is missing or damaged.
    bool read_header();
    jp2_dimensions& access_dimensions() { return dims_; }
    jp2_colour& access_colour() { return colour_; }
    jp2_palette& access_palette() { return palette_; }
    jp2_channels& access_channels() { return channels_; }
    int read(kdu_byte* buf, int num_bytes) override;
    bool seek(kdu_long offset) override;
    kdu_long get_pos() override;
    kdu_long get_length() override;
    bool close() override;

private:
    jp2_family_src* src_ = nullptr;
    jp2_input_box codestream_;
    bool headerRead_ = false;
    jp2_dimensions dims_;
    jp2_colour colour_;
    jp2_palette palette_;
    jp2_channels channels_;
};

class KORVEL_EXPORT jp2_family_tgt {
public:
    jp2_family_tgt();
    ~jp2_family_tgt();
    // A file that cannot be opened is a kit error; a file named is replaced
    // as kdu_simple_file_target replaces it.
    void open(const char* fname);
    // As kdu_simple_file_target takes a descriptor over.
    void open(int descriptor, const char* name);
    bool exists() const { return file_ != nullptr; }
    FILE* file() const { return file_; }
    // false when what was written could not be flushed to the file.
    bool close();

private:
    FILE* file_ = nullptr;
    std::unique_ptr<korvel::platform::ReplacementFile> replacement_;
};

class KORVEL_EXPORT jp2_target : public kdu_compressed_target {
public:
    void open(jp2_family_tgt* tgt);
    jp2_dimensions& access_dimensions() { return dims_; }
    jp2_colour& access_colour() { return colour_; }
    jp2_palette& access_palette() { return palette_; }
    jp2_channels& access_channels() { return channels_; }
    // Signature, file type and header boxes.
    void write_header();
    // Starts the codestream box; its length is written when the target closes.
    void open_codestream(bool rubber_length = true);
    bool write(const kdu_byte* buf, int num_bytes) override;
    bool close() override;

private:
    jp2_family_tgt* tgt_ = nullptr;
    long codestreamBox_ = -1;
    jp2_dimensions dims_;
    jp2_colour colour_;
    jp2_palette palette_;
    jp2_channels channels_;
};

// ---------------------------------------------------------- rendering
// Which components make the rendered channels, at which precision.
class KORVEL_EXPORT kdu_channel_mapping {
public:
    // From a JP2 description; false when it cannot be rendered.
    bool configure(const jp2_colour& colour, const jp2_channels& channels, const jp2_palette& palette,
                   const jp2_dimensions& dimensions, bool ignore_alpha);
    bool configure(jp2_source* src, bool ignore_alpha);
    // The components of a raw codestream as one grey or three colour channels.
    bool configure(kdu_codestream codestream);
    void clear();
    void clear_colour_converter() { colour_converter = false; }

    int num_channels = 0;
    int num_colour_channels = 0;
    std::vector<int> source_components;
    std::vector<int> palette_lut;  // -1 where a channel takes the component as it is
    std::vector<int> default_rendering_precision;
    std::vector<bool> default_rendering_signed;
    jp2_palette palette;
    // Converts sYCC to RGB on rendering while set.
    bool colour_converter = false;
};

// Renders a region of a codestream through a channel mapping.
class KORVEL_EXPORT kdu_region_decompressor {
public:
    ~kdu_region_decompressor();
    kdu_dims get_rendered_image_dims(kdu_codestream codestream, kdu_channel_mapping* mapping, int single_component,
                                     int discard_levels, kdu_coords expand_numerator,
                                     kdu_coords expand_denominator = kdu_coords(1, 1), int access_mode = 0);
    // What decoding the region as start() sets it up holds at its peak in
    // the codec and the kit, in bytes (the caller's planes not counted),
    // measured against OpenJPEG 2.5.0's own peak; start() refuses a decode
    // whose peak is beyond the memory there is (platform/memory.h) with a
    // kit error, before anything is decoded.
    kdu_long get_peak_bytes(kdu_codestream codestream, kdu_channel_mapping* mapping, int single_component,
                            int discard_levels, kdu_dims region, kdu_coords expand_numerator,
                            kdu_coords expand_denominator = kdu_coords(1, 1));
    bool start(kdu_codestream codestream, kdu_channel_mapping* mapping, int single_component, int discard_levels,
               int max_layers, kdu_dims region, kdu_coords expand_numerator,
               kdu_coords expand_denominator = kdu_coords(1, 1), bool precise = false, int access_mode = 0,
               bool fastest = false, kdu_thread_env* env = nullptr, void* env_queue = nullptr);
    // One plane per channel; pixel_gap and row_gap in samples; precision 0
    // keeps each channel's own. Signed channels are written as signed
    // values, unsigned ones as they are. false when nothing is left to do.
    bool process(kdu_byte** channel_bufs, bool expand_monochrome, int pixel_gap, kdu_coords buffer_origin,
                 int row_gap, int suggested_increment, int max_region_pixels, kdu_dims& incomplete_region,
                 kdu_dims& new_region, int precision_bits = 8);
    bool process(kdu_int16** channel_bufs, bool expand_monochrome, int pixel_gap, kdu_coords buffer_origin,
                 int row_gap, int suggested_increment, int max_region_pixels, kdu_dims& incomplete_region,
                 kdu_dims& new_region, int precision_bits = 16);
    bool finish();

    struct Job;

private:
    template <class T>
    bool render(T** bufs, int pixel_gap, kdu_coords origin, int row_gap, kdu_dims& incomplete, kdu_dims& fresh,
                int precision_bits);
    Job* job_ = nullptr;
};

// Compresses an image pushed in stripes of rows.
class KORVEL_EXPORT kdu_stripe_compressor {
public:
    ~kdu_stripe_compressor();
    void start(kdu_codestream codestream, int num_layer_specs = 0, const kdu_long* layer_sizes = nullptr,
               const kdu_uint16* = nullptr, kdu_uint16 min_slope_threshold = 0,
               bool no_prediction = false, bool force_precise = false, bool record_layer_info_in_comment = true,
               double size_tolerance = 0.0, int num_components = 0, bool want_fastest = false,
               kdu_thread_env* env = nullptr, void* env_queue = nullptr, int env_dbuf_height = 0);
    // 8-bit samples: without signed flags they are the unsigned form
    // (signed components offset by half their range).
    bool push_stripe(kdu_byte* buffer, int stripe_heights[], int* sample_offsets = nullptr,
                     int* sample_gaps = nullptr, int* row_gaps = nullptr, int* precisions = nullptr,
                     bool* is_signed = nullptr);
    bool push_stripe(kdu_int16* buffer, int stripe_heights[], int* sample_offsets = nullptr,
                     int* sample_gaps = nullptr, int* row_gaps = nullptr, int* precisions = nullptr,
                     bool* is_signed = nullptr);
    // Compresses what was pushed and writes it to the codestream's target.
    bool finish();

    struct Job;

private:
    template <class T>
    bool push(const T* buffer, const int* heights, const int* offsets, const int* gaps, const int* rowGaps,
              const bool* isSigned);
    Job* job_ = nullptr;
};

#include "mj2_source.h"
