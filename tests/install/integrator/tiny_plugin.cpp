// A reader plug-in of the video reader for "tinyv" movies: a text line
// "TINYV <width> <height> <frames>" and then each frame's three 8-bit planes,
// row by row. Frames are handed over through the frame library, as the
// decoding plug-ins do.
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "framepull.h"
#include "zelimframe.h"
#include "zelkep.h"

namespace {

class TinyReader : public framepull::FileReader {
public:
    explicit TinyReader(const ZLString& fileName) : FileReader(fileName), file_(fileName.str(), std::ios::binary) {
        std::string magic;
        std::uint32_t width = 0, height = 0;
        std::int64_t frames = 0;
        file_ >> magic >> width >> height >> frames;
        // The single `get()` takes the newline that must follow the frame count directly, so the
        // position saved next is the first byte of frame 0. Extraction would leave that newline
        // unread, and every frame would then be read one byte off.
        if (!file_ || magic != "TINYV" || width == 0 || height == 0 || frames <= 0 || file_.get() != '\n')
            throw ZLGeneralException("integrator:tinyv:badFile", "The file %s is not a tiny movie.",
                                     fileName.getTerminatedBuffer());
        dataStart_ = file_.tellg();
        setHasVideo(true);
        setWidth(width);
        setHeight(height);
        setNumFrames(frames);
        setNumColorChannels(3);
        setVideoBitDepth(24);
        setVideoFormatName("RGB24");
        setVideoCodec("planes");
        setFrameRate(25.0);
        // Seconds at the fixed 25 frames a second: 2 frames last 0.08.
        setDuration(double(frames) / 25.0);
    }

    // Frames count from 0 and `last` is included; a range past the end is cut, so 0 to 5 of a
    // two-frame movie gives 2. The result counts only whole frames delivered, as a short read
    // leaves the loop before `count` rises. `destination` needs room for each frame delivered,
    // packed without gaps.
    std::int64_t readFrames(std::int64_t first, std::int64_t last, std::uint8_t* destination) override {
        const std::size_t frameBytes = std::size_t(getWidth()) * getHeight() * 3;
        const std::unique_ptr<ZLFrame> frame = frameFactory(kFrameTypeRgb24, getWidth(), getHeight());
        std::vector<char> planes(frameBytes);
        std::int64_t count = 0;
        for (std::int64_t i = first; i <= last && i < getNumFrames(); ++i, ++count) {
            // Frames have one size, so any is reached directly: at 2 x 2 each takes 12 bytes, and
            // frame 1 starts at `dataStart_` + 12.
            file_.seekg(dataStart_ + std::streamoff(i * std::int64_t(frameBytes)));
            if (!file_.read(planes.data(), std::streamsize(frameBytes))) break;
            frame->setPlanarData(reinterpret_cast<const std::uint8_t*>(planes.data()));
            frame->copyTo({destination});
            destination += frameBytes;
        }
        return count;
    }
    std::int64_t getNumFramesAvailable() override { return getNumFrames(); }

private:
    std::ifstream file_;
    std::streamoff dataStart_ = 0;
};

class TinyControl : public vidreelplugin::IControl {
public:
    // The constructor's exception for a file that is not a tiny movie passes through to the
    // caller, who otherwise receives a reader this class keeps no hold of.
    framepull::IFileReader* createFileReader(const ZLString& fileName) override { return new TinyReader(fileName); }
    std::list<vidreelplugin::FileFormatInfo> getSupportedFormats() override {
        return {vidreelplugin::FileFormatInfo("tinyv", "Tiny planar movie")};
    }
    bool isPlatformPlugin() override { return false; }
};

}  // namespace

// C linkage keeps the exported name unmangled, so it can be looked up by name at run time.
extern "C" KORVEL_EXPORT vidreelplugin::IControl* createPlugin() { return new TinyControl; }
