#pragma once
// The video reader's object model: the reader interface and base reader,
// the format description, the interface every reader plug-in implements,
// and the factory that loads plug-ins and picks one to open a file. The
// classes are exported whole so that the host and the plug-ins compile
// against this one declaration.
#include <cstdint>
#include <list>
#include <memory>

#include "korvel_export.h"
#include "zelutil.h"

namespace vidreelplugin {

class KORVEL_EXPORT FileFormatInfo {
public:
    FileFormatInfo(const ZLString& extension, const ZLString& description);
    FileFormatInfo(const FileFormatInfo& other);
    FileFormatInfo& operator=(const FileFormatInfo& other);
    virtual ~FileFormatInfo();

    ZLString getFileExtension() const;  // without the dot
    ZLString getDescription() const;

private:
    ZLString extension_;
    ZLString description_;
};

}  // namespace vidreelplugin

namespace framepull {

class KORVEL_EXPORT IFileReader {
public:
    IFileReader();
    IFileReader(const IFileReader& other);
    IFileReader& operator=(const IFileReader& other);

    virtual std::int64_t readFrames(std::int64_t first, std::int64_t last, std::uint8_t* destination) = 0;
    virtual const ZLString& getFilename() const = 0;
    virtual bool hasVideo() const = 0;
    virtual double getFrameRate() const = 0;
    virtual std::uint32_t getWidth() const = 0;
    virtual std::uint32_t getHeight() const = 0;
    virtual std::int64_t getNumFrames() const = 0;
    virtual std::uint32_t getBitDepth() const = 0;
    virtual const ZLString& getVideoFormat() const = 0;
    virtual const ZLString& getVideoCodec() const = 0;
    virtual std::uint32_t getNumColorChannels() const = 0;
    virtual bool hasAudio() const = 0;
    virtual double getSampleRate() const = 0;
    virtual std::uint32_t getNumBits() const = 0;
    virtual double getDuration() const = 0;
    virtual std::uint32_t getNumChannels() const = 0;
    virtual std::uint64_t getNumSamples() const = 0;
    virtual const ZLString& getAudioFormat() const = 0;
    virtual const ZLString& getAudioCodec() const = 0;
    virtual std::int64_t getNumFramesAvailable() = 0;
    virtual ~IFileReader();
};

// The base of every reader: the file's properties, set by the derived
// reader directly or through the setters.
class KORVEL_EXPORT FileReader : public IFileReader {
public:
    explicit FileReader(const ZLString& fileName);
    ~FileReader() override;

    const ZLString& getFilename() const override;
    bool hasVideo() const override;
    double getFrameRate() const override;
    std::uint32_t getWidth() const override;
    std::uint32_t getHeight() const override;
    std::int64_t getNumFrames() const override;
    std::uint32_t getBitDepth() const override;
    const ZLString& getVideoFormat() const override;
    const ZLString& getVideoCodec() const override;
    std::uint32_t getNumColorChannels() const override;
    bool hasAudio() const override;
    double getSampleRate() const override;
    std::uint32_t getNumBits() const override;
    double getDuration() const override;
    std::uint32_t getNumChannels() const override;
    std::uint64_t getNumSamples() const override;
    const ZLString& getAudioFormat() const override;
    const ZLString& getAudioCodec() const override;

protected:
    void setDuration(double value);
    void setHasAudio(bool value);
    void setHasVideo(bool value);
    void setFrameRate(double value);
    void setWidth(std::uint32_t value);
    void setHeight(std::uint32_t value);
    void setVideoFormatName(const ZLString& value);
    void setVideoCodec(const ZLString& value);
    void setVideoBitDepth(std::uint32_t value);
    void setNumColorChannels(std::uint32_t value);
    void setNumFrames(std::int64_t value);
    void setSampleRate(double value);
    void setAudioBitDepth(std::uint32_t value);
    void setNumChannels(std::uint32_t value);
    void setAudioFormatName(const ZLString& value);
    void setAudioCodecName(const ZLString& value);
    void setNumSamples(std::uint64_t value);

    ZLString fileName_;
    double duration_ = 0.0;
    bool hasAudio_ = false;
    bool hasVideo_ = false;
    double frameRate_ = 0.0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    ZLString videoFormat_;
    ZLString videoCodec_;
    std::uint32_t videoBitDepth_ = 0;
    std::uint32_t colorChannels_ = 0;
    std::int64_t numFrames_ = -1;
    double sampleRate_ = 0.0;
    std::uint32_t audioBitDepth_ = 0;
    std::uint32_t audioChannels_ = 0;
    ZLString audioFormat_;
    ZLString audioCodec_;
    std::uint64_t numSamples_ = 0;
};

}  // namespace framepull

namespace vidreelplugin {

// What a plug-in library's "createPlugin" hands the factory.
class KORVEL_EXPORT IControl {
public:
    IControl();
    IControl(const IControl& other);
    IControl& operator=(const IControl& other);

    // A new reader for the file, owned by the caller; throws when the
    // plug-in cannot open it.
    virtual framepull::IFileReader* createFileReader(const ZLString& fileName) = 0;
    virtual std::list<FileFormatInfo> getSupportedFormats() = 0;
    virtual bool isPlatformPlugin() = 0;
    virtual ~IControl();
};

}  // namespace vidreelplugin

namespace framepull {

class KORVEL_EXPORT FileReaderFactory {
public:
    static FileReaderFactory& getInstance();
    static void destroyInstance();

    // Loads each plug-in library; a path that fails is remembered, not reported.
    void initPlugins(std::list<ZLString>& paths);
    // A new reader owned by the caller, or null when no plug-in made one.
    IFileReader* create(const ZLString& fileName);
    std::list<vidreelplugin::FileFormatInfo> getSupportedFormats();
    std::uint32_t getNumPlugins();

    static FileReaderFactory* _instance;

private:
    enum PluginType { ordinaryPlugin = 0, platformPlugin = 1 };

    FileReaderFactory();
    virtual ~FileReaderFactory();
    FileReaderFactory(const FileReaderFactory&) = delete;
    FileReaderFactory& operator=(const FileReaderFactory&) = delete;

    IFileReader* createWithPluginOfType(const ZLString& fileName, PluginType kind);
    void throwIfPluginSupportsFile(const ZLString& fileName, const std::list<vidreelplugin::FileFormatInfo>& formats);
    void throwIfPlatformPluginLoadFailed();

    std::list<std::shared_ptr<vidreelplugin::IControl>> plugins;
    std::list<std::shared_ptr<PluginLoader>> loaders;
    std::list<ZLString> failedPlugins;
};

}  // namespace framepull
