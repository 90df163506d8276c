#include "jp2frames.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "build_stamp.h"
#include "entry_guard.h"
#include "libkep.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "services.h"
#include "zelimframe.h"
#include "zelkep.h"

KORVEL_BUILD_STAMP(jp2frames, "Jan 18 2010");

namespace jp2frames {

namespace {

// The kit's sinks are process-wide; the reader whose sinks are installed is
// remembered so that a reader going away never leaves the kit a dead sink.
const KakaduFileReader* sinkOwner = nullptr;

// The reader's one error for whatever stops it that is not one of its named failures.
[[noreturn]] void unexpectedError(const std::string& reason) {
    throw ZLGeneralException("KORVEL:vidreel:unexpectederror",
                             "File could not be read due to an unexpected error. Reason: %s", reason.c_str());
}

// The host knows only the reader's own exceptions: anything else thrown
// inside the plug-in (an allocation that failed above all) becomes the
// reader's error before it would leave the plug-in.
template <typename Body>
auto withReaderErrorsOnly(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const ZLException&) {
        throw;
    } catch (const std::bad_alloc&) {
        unexpectedError("Out of memory.");
    } catch (const std::exception& e) {
        unexpectedError(e.what());
    } catch (...) {
        unexpectedError("Unknown failure.");
    }
}

}  // namespace

// ------------------------------------------------------------ message sinks
void KakaduErrorHandler::put_text(const char* text) { text_ << text; }

void KakaduErrorHandler::flush(bool end_of_message) {
    text_.flush();
    if (end_of_message) unexpectedError(text_.str());
}

void KakaduWarningHandler::put_text(const char* text) { text_ << text; }

void KakaduWarningHandler::flush(bool end_of_message) {
    text_.flush();
    if (end_of_message && std::getenv("OUTPUT_KAKADU_WARNING")) {
        kepWarnMsgIdAndTxt("KORVEL:vidreel:unexpectedwarning",
                           "An unexpected warning was generated.  The message was:\n\n%s", text_.str().c_str());
    }
    text_.str("");
}

// --------------------------------------------------------------- controller
framepull::IFileReader* Controller::createFileReader(const ZLString& fileName) {
    return withReaderErrorsOnly([&] { return new KakaduFileReader(fileName); });
}

std::list<vidreelplugin::FileFormatInfo> Controller::getSupportedFormats() {
    return withReaderErrorsOnly(
        [] { return std::list<vidreelplugin::FileFormatInfo>{vidreelplugin::FileFormatInfo("mj2", "Motion JPEG2000")}; });
}

bool Controller::isPlatformPlugin() { return false; }

Controller::~Controller() = default;

// ------------------------------------------------------------------- reader
KakaduFileReader::KakaduFileReader(const ZLString& fileName) : FileReader(fileName) {
    installMessageSinks();
    try {
        open();
        chooseVideoTrack();
        startThreads();
        video_->seek_to_frame(0);
        video_->set_field_mode(2);
        video_->open_image();
        codestream_.create(video_, &threads_);
        codestream_.set_resilient();
        codestream_.enable_restart();
        configureRendering();
        refuseFramesBeyondLimit();
        readProperties();
        video_->close_image();
    } catch (...) {
        // The destructor does not run for a reader that was never made.
        release();
        throw;
    }
}

KakaduFileReader::~KakaduFileReader() { release(); }

void KakaduFileReader::installMessageSinks() {
    kdu_customize_errors(&errorHandler_);
    kdu_customize_warnings(&warningHandler_);
    sinkOwner = this;
}

void KakaduFileReader::release() {
    if (codestream_.exists()) codestream_.destroy();
    if (video_) video_->close_image();
    if (threads_.exists()) {
        threads_.terminate(nullptr, true);
        threads_.destroy();
    }
    movie_.close();
    familySource_.close();
    if (sinkOwner == this) {
        kdu_customize_errors(nullptr);
        kdu_customize_warnings(nullptr);
        sinkOwner = nullptr;
    }
}

// The file is opened through the shared opener of outside files, which
// takes only a regular file and never waits (a pipe named like a movie would
// otherwise block the open for good); a refused file fails as a missing one
// does. The kit then reads the very file the descriptor holds, so nothing
// put in the file's place meanwhile is read instead.
void KakaduFileReader::open() {
    // The name is taken whole: cut at a NUL it would name another file.
    if (getFilename().str().find('\0') != std::string::npos) {
        unexpectedError("Unable to open input file: its name holds a NUL character.");
    }
    std::string why;
    const int descriptor = korvel::platform::openOutsideFile(getFilename().str(),
                                                             std::numeric_limits<std::uint64_t>::max(), &why);
    if (descriptor < 0) unexpectedError("Unable to open input file: " + why + ".");
    const std::unique_ptr<const int, void (*)(const int*)> held(&descriptor, [](const int* fd) { ::close(*fd); });
    familySource_.open(descriptor, getFilename().str().c_str(), true);
    if (movie_.open(&familySource_, true) == -1) {
        familySource_.close();
        throw ZLGeneralException("KORVEL:vidreel:openmj2000",
                                 "The file %s does not appear to be a valid Motion JPEG 2000 file.",
                                 getFilename().getTerminatedBuffer());
    }
}

// The first video track that has frames.
void KakaduFileReader::chooseVideoTrack() {
    for (std::uint32_t track = movie_.get_next_track(0); track != 0; track = movie_.get_next_track(track)) {
        if (movie_.get_track_type(track) != MJ2_TRACK_IS_VIDEO) continue;
        mj2_video_source* video = movie_.access_video_track(track);
        if (video && video->get_num_frames() != 0) {
            video_ = video;
            trackIndex_ = track;
            return;
        }
    }
    throw ZLGeneralException("KORVEL:vidreel:mj2000novideo", "The file %s does not appear to have any video data.",
                             getFilename().getTerminatedBuffer());
}

// The calling thread and one worker per computational thread.
void KakaduFileReader::startThreads() {
    const int workers = getNumComputationalThreads();
    threads_.create(0);
    int added = 0;
    while (added < workers && threads_.add_thread()) ++added;
}

// RGB channels, and the expansion that brings the first channel's component
// up to the finest component of the mapping.
void KakaduFileReader::configureRendering() {
    if (!channels_.configure(video_->access_colour(), video_->access_channels(), video_->access_palette(),
                             video_->access_dimensions(), true)) {
        throw ZLGeneralException("KORVEL::vidreel:mj2000colorconvert",
                                 "Unable to create a color conversion to RGB for the file %s.",
                                 getFilename().getTerminatedBuffer());
    }
    kdu_coords reference, smallest;
    codestream_.get_subsampling(channels_.source_components[0], reference, true);
    smallest = reference;
    for (int component : channels_.source_components) {
        kdu_coords sub;
        codestream_.get_subsampling(component, sub, true);
        smallest.x = std::min(smallest.x, sub.x);
        smallest.y = std::min(smallest.y, sub.y);
    }
    if (smallest.x < reference.x) expandNumerator_.x = reference.x, expandDenominator_.x = smallest.x;
    if (smallest.y < reference.y) expandNumerator_.y = reference.y, expandDenominator_.y = smallest.y;
    region_ = decompressor_.get_rendered_image_dims(codestream_, &channels_, -1, -1, expandNumerator_,
                                                    expandDenominator_, 0);
}

// A frame's pixels are counted in a signed 32-bit int by the rendering, and
// a frame's size costs the file nothing: a tiny movie may claim frames of
// many gigabytes. Frames beyond that count are refused when the movie is
// opened, before anything is allocated for them.
void KakaduFileReader::refuseFramesBeyondLimit() {
    if (region_.area() <= INT_MAX) return;
    unexpectedError("The frames are " + std::to_string(region_.size.x) + " x " + std::to_string(region_.size.y) +
                    " pixels; a frame may have at most " + std::to_string(INT_MAX) + " pixels.");
}

void KakaduFileReader::readProperties() {
    const kdu_uint32 timescale = video_->get_timescale();
    setHasVideo(true);
    setFrameRate(double(timescale) / double(video_->get_frame_period()));
    setWidth(std::uint32_t(region_.size.x));
    setHeight(std::uint32_t(region_.size.y));
    setDuration(double(video_->get_duration()) / double(timescale));
    setNumFrames(std::int64_t(video_->get_num_frames()));
    setVideoBitDepth(24);
    setVideoFormatName("RGB24");
    setVideoCodec("Motion JPEG 2000");
    setNumColorChannels(3);
}

std::int64_t KakaduFileReader::getNumFramesAvailable() { return getNumFrames(); }

std::int64_t KakaduFileReader::readFrames(std::int64_t first, std::int64_t last, std::uint8_t* destination) {
    return withReaderErrorsOnly([&] { return readFrameRange(first, last, destination); });
}

std::int64_t KakaduFileReader::readFrameRange(std::int64_t first, std::int64_t last, std::uint8_t* destination) {
    installMessageSinks();
    const std::int64_t from = std::int32_t(first), to = std::int32_t(last);
    // A range that holds no frame (empty, or starting past the last frame)
    // answers none before anything is allocated for one.
    if (from > to || !video_->seek_to_frame(int(from))) return 0;
    const std::size_t frameBytes = std::size_t(getHeight()) * getWidth() * 3;
    const std::size_t planesBytes = std::size_t(region_.area()) * 3;
    std::unique_ptr<std::uint8_t[]> planes;
    std::unique_ptr<ZLFrame> frame;
    std::int64_t count = 0;
    for (std::int64_t i = from; i <= to; ++i) {
        if (i > from && !video_->seek_to_frame(int(i))) break;
        video_->open_image();
        try {
            codestream_.restart(video_, &threads_);
            // The planes and the frame, once made, are held already: what
            // the group or the process counts as used includes them.
            refuseFrameBeyondMemory(planes ? 0 : planesBytes, planes ? 0 : frameBytes);
            // Made for the first frame, once its decode is known to fit.
            if (!planes) {
                planes = allocateDecodePlanes(planesBytes);
                frame = frameFactory(kFrameTypeRgb24, getWidth(), getHeight());
            }
            // Every frame starts from the fill, so a frame decoded only in
            // part never shows another frame's samples.
            std::fill(planes.get(), planes.get() + planesBytes, 0xFF);
            decodeFrame(planes.get());
        } catch (...) {
            decompressor_.finish();
            video_->close_image();
            throw;
        }
        frame->setPlanarData(planes.get());
        frame->copyTo({destination});
        ++count;
        destination += frameBytes;
        video_->close_image();
    }
    return count;
}

// A frame's codestream may claim far more than the first frame's, which
// sized the reader, and a movie's claims cost the file nothing. A frame is
// decoded only when the memory there is (platform/memory.h) holds what
// its decode holds at its peak in the codec (as the kit counts it, measured
// against OpenJPEG's own) together with the decode planes and the frame
// object, each a frame of samples, while they are still to be made;
// otherwise the kernel would grant the
// blocks lazily and end the process once they are filled.
void KakaduFileReader::refuseFrameBeyondMemory(std::size_t planesBytes, std::size_t frameBytes) {
    const kdu_long codec = decompressor_.get_peak_bytes(codestream_, &channels_, -1, 0, region_, expandNumerator_,
                                                        expandDenominator_);
    const long double total = (long double)codec + planesBytes + frameBytes;
    if (total > (long double)korvel::platform::memoryRoomFor(total).bytes) unexpectedError("Out of memory.");
}

// The three decode planes, taken without touching a page (what the
// allocator cannot give now is the reader's error too).
std::unique_ptr<std::uint8_t[]> KakaduFileReader::allocateDecodePlanes(std::size_t bytes) {
    std::unique_ptr<std::uint8_t[]> planes(new (std::nothrow) std::uint8_t[bytes]);
    if (!planes) unexpectedError("Out of memory.");
    return planes;
}

// Decodes the frame whose codestream the reader has opened.
void KakaduFileReader::decodeFrame(std::uint8_t* planes) {
    const std::size_t plane = std::size_t(region_.area());
    decompressor_.start(codestream_, &channels_, -1, 0, 0x7FFFFFFF, region_, expandNumerator_, expandDenominator_,
                        false, 0, false, &threads_, nullptr);
    kdu_byte* channelPlanes[3] = {planes, planes + plane, planes + 2 * plane};
    kdu_dims incomplete = region_, fresh;
    bool more = true;
    while (more && incomplete.size.x > 0 && incomplete.size.y > 0)
        more = decompressor_.process(channelPlanes, false, 1, region_.pos, 0, 10000000, int(plane), incomplete, fresh, 8);
    decompressor_.finish();
    // A greyscale stream renders one channel; it stands for all three.
    for (int c = channels_.num_colour_channels; c < 3; ++c) std::memcpy(channelPlanes[c], planes, plane);
}

}  // namespace jp2frames

namespace {
vidreelplugin::IControl* makePlugin() { return new jp2frames::Controller; }
}  // namespace

// The plug-in loader's one entry: null when the controller cannot be made.
KORVEL_GUARDED_ENTRY(createPlugin, makePlugin, static_cast<vidreelplugin::IControl*>(nullptr))
