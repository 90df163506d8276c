#pragma once
// The Motion JPEG 2000 reader plug-in: its controller, the reader that
// renders a file's frames as 8-bit RGB through the JPEG 2000 kit, and the
// kit's message sinks that turn its errors and warnings into ours.
#include <memory>
#include <sstream>

#include "framepull.h"
#include "jp2kit.h"

namespace jp2frames {

// Collects an error's text; at its end throws it (the text is kept, so a
// later error of the same reader repeats the earlier ones before its own).
class KakaduErrorHandler : public kdu_message {
public:
    void put_text(const char* text) override;
    void flush(bool end_of_message = false) override;

private:
    std::ostringstream text_;
};

// Collects a warning's text; at its end issues it when OUTPUT_KAKADU_WARNING
// is set. Every flush empties the text.
class KakaduWarningHandler : public kdu_message {
public:
    void put_text(const char* text) override;
    void flush(bool end_of_message = false) override;

private:
    std::ostringstream text_;
};

class Controller : public vidreelplugin::IControl {
public:
    Controller() = default;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    framepull::IFileReader* createFileReader(const ZLString& fileName) override;
    std::list<vidreelplugin::FileFormatInfo> getSupportedFormats() override;
    bool isPlatformPlugin() override;
    ~Controller() override;
};

class KakaduFileReader : public framepull::FileReader {
public:
    explicit KakaduFileReader(const ZLString& fileName);
    ~KakaduFileReader() override;
    KakaduFileReader(const KakaduFileReader&) = delete;
    KakaduFileReader& operator=(const KakaduFileReader&) = delete;

    std::int64_t readFrames(std::int64_t first, std::int64_t last, std::uint8_t* destination) override;
    std::int64_t getNumFramesAvailable() override;

private:
    void open();
    void chooseVideoTrack();
    void startThreads();
    void configureRendering();
    void refuseFramesBeyondLimit();
    void readProperties();
    std::int64_t readFrameRange(std::int64_t first, std::int64_t last, std::uint8_t* destination);
    void refuseFrameBeyondMemory(std::size_t planesBytes, std::size_t frameBytes);
    static std::unique_ptr<std::uint8_t[]> allocateDecodePlanes(std::size_t bytes);
    void decodeFrame(std::uint8_t* planes);
    void installMessageSinks();
    void release();

    jp2_family_src familySource_;
    mj2_source movie_;
    mj2_video_source* video_ = nullptr;
    std::uint32_t trackIndex_ = 0;
    kdu_codestream codestream_;
    kdu_channel_mapping channels_;
    kdu_region_decompressor decompressor_;
    kdu_coords expandNumerator_{1, 1};
    kdu_coords expandDenominator_{1, 1};
    kdu_dims region_;
    kdu_thread_env threads_;
    KakaduErrorHandler errorHandler_;
    KakaduWarningHandler warningHandler_;
};

}  // namespace jp2frames
