/*
 * Loads video reader plug-ins and asks them in turn to open a file; it also holds the out-of-line
 * members of the classes that host and plug-ins share. The factory is a single instance made on
 * first use, and it has no plug-ins until initPlugins has run. create then asks the loaded
 * plug-ins in load order, ordinary ones before platform ones, and hands the caller a raw reader
 * that the factory doesn't track. The base reader only stores properties: a derived reader fills
 * them in and the host reads them back through the interface.
 */
#include "framepull.h"

#include "build_stamp.h"
#include "pathsvc.h"

KORVEL_BUILD_STAMP(framepull, "Jan 18 2010");

namespace vidreelplugin {

FileFormatInfo::FileFormatInfo(const ZLString& extension, const ZLString& description)
    : extension_(extension), description_(description) {}
FileFormatInfo::FileFormatInfo(const FileFormatInfo& other) = default;
FileFormatInfo& FileFormatInfo::operator=(const FileFormatInfo& other) = default;
FileFormatInfo::~FileFormatInfo() = default;
ZLString FileFormatInfo::getFileExtension() const { return extension_; }
ZLString FileFormatInfo::getDescription() const { return description_; }

// Apart from the destructor, the virtual functions of this class are all pure. Under the Itanium
// C++ ABI the destructor's definition here therefore also decides where the vtable is emitted;
// made inline, each library using the class would emit its own. The same holds for IFileReader
// below.
IControl::IControl() = default;
IControl::IControl(const IControl&) = default;
IControl& IControl::operator=(const IControl&) = default;
IControl::~IControl() = default;

}  // namespace vidreelplugin

namespace framepull {

IFileReader::IFileReader() = default;
IFileReader::IFileReader(const IFileReader&) = default;
IFileReader& IFileReader::operator=(const IFileReader&) = default;
IFileReader::~IFileReader() = default;

// Until a derived reader sets them, the frame count is -1, the other numbers are 0, the flags are
// false and the format and codec names keep their default construction.
FileReader::FileReader(const ZLString& fileName) : fileName_(fileName) {}
FileReader::~FileReader() = default;

const ZLString& FileReader::getFilename() const { return fileName_; }
bool FileReader::hasVideo() const { return hasVideo_; }
double FileReader::getFrameRate() const { return frameRate_; }
std::uint32_t FileReader::getWidth() const { return width_; }
std::uint32_t FileReader::getHeight() const { return height_; }
std::int64_t FileReader::getNumFrames() const { return numFrames_; }
// Video depth only; the audio sample depth is what getNumBits returns.
std::uint32_t FileReader::getBitDepth() const { return videoBitDepth_; }
const ZLString& FileReader::getVideoFormat() const { return videoFormat_; }
const ZLString& FileReader::getVideoCodec() const { return videoCodec_; }
std::uint32_t FileReader::getNumColorChannels() const { return colorChannels_; }
bool FileReader::hasAudio() const { return hasAudio_; }
double FileReader::getSampleRate() const { return sampleRate_; }
std::uint32_t FileReader::getNumBits() const { return audioBitDepth_; }
double FileReader::getDuration() const { return duration_; }
// Audio channels; colour channels have their own getter, getNumColorChannels.
std::uint32_t FileReader::getNumChannels() const { return audioChannels_; }
std::uint64_t FileReader::getNumSamples() const { return numSamples_; }
const ZLString& FileReader::getAudioFormat() const { return audioFormat_; }
const ZLString& FileReader::getAudioCodec() const { return audioCodec_; }

void FileReader::setDuration(double value) { duration_ = value; }
void FileReader::setHasAudio(bool value) { hasAudio_ = value; }
void FileReader::setHasVideo(bool value) { hasVideo_ = value; }
void FileReader::setFrameRate(double value) { frameRate_ = value; }
void FileReader::setWidth(std::uint32_t value) { width_ = value; }
void FileReader::setHeight(std::uint32_t value) { height_ = value; }
void FileReader::setVideoFormatName(const ZLString& value) { videoFormat_ = value; }
void FileReader::setVideoCodec(const ZLString& value) { videoCodec_ = value; }
void FileReader::setVideoBitDepth(std::uint32_t value) { videoBitDepth_ = value; }
void FileReader::setNumColorChannels(std::uint32_t value) { colorChannels_ = value; }
void FileReader::setNumFrames(std::int64_t value) { numFrames_ = value; }
void FileReader::setSampleRate(double value) { sampleRate_ = value; }
void FileReader::setAudioBitDepth(std::uint32_t value) { audioBitDepth_ = value; }
void FileReader::setNumChannels(std::uint32_t value) { audioChannels_ = value; }
void FileReader::setAudioFormatName(const ZLString& value) { audioFormat_ = value; }
void FileReader::setAudioCodecName(const ZLString& value) { audioCodec_ = value; }
void FileReader::setNumSamples(std::uint64_t value) { numSamples_ = value; }

FileReaderFactory* FileReaderFactory::_instance = nullptr;

FileReaderFactory::FileReaderFactory() = default;

FileReaderFactory::~FileReaderFactory() {
    // Each plug-in object goes while its library is still loaded.
    plugins.clear();
    // The explicit order matters: members are destroyed in reverse order of declaration, which
    // would drop the loaders before the plug-in objects.
    loaders.clear();
    failedPlugins.clear();
}

FileReaderFactory& FileReaderFactory::getInstance() {
    if (!_instance) _instance = new FileReaderFactory();
    return *_instance;
}

// A later getInstance builds a new, empty factory, so initPlugins has to run again. Readers
// already handed out are not deleted here.
void FileReaderFactory::destroyInstance() {
    delete _instance;
    _instance = nullptr;
}

void FileReaderFactory::initPlugins(std::list<ZLString>& paths) {
    using CreatePlugin = vidreelplugin::IControl* (*)();
    for (const ZLString& path : paths) {
        try {
            auto loader = std::make_shared<PluginLoader>(path, "createPlugin");
            // Stored before the entry point is called, so the loader outlives this block and stays
            // held even when the plug-in then fails.
            loaders.push_back(loader);
            vidreelplugin::IControl* plugin = reinterpret_cast<CreatePlugin>(loader->getSymbol())();
            // A plug-in that gives no object counts as one that failed to load.
            if (!plugin) throw ZLException("KORVEL:vidreel:pluginNotLoaded", path);
            plugins.emplace_back(plugin);
        } catch (const ZLException&) {
            // One bad library doesn't stop the rest from loading; the path is kept for
            // throwIfPlatformPluginLoadFailed.
            failedPlugins.push_back(path);
        }
    }
}

IFileReader* FileReaderFactory::create(const ZLString& fileName) {
    if (IFileReader* reader = createWithPluginOfType(fileName, ordinaryPlugin)) return reader;
    if (IFileReader* reader = createWithPluginOfType(fileName, platformPlugin)) return reader;
    throwIfPlatformPluginLoadFailed();
    return nullptr;
}

// The first plug-in of the kind that returns without throwing settles the pass, even if it returns
// null. An ordinary plug-in that throws is passed over unless it lists the file's extension, while
// a platform plug-in's exception goes straight to the caller.
IFileReader* FileReaderFactory::createWithPluginOfType(const ZLString& fileName, PluginType kind) {
    for (const auto& plugin : plugins) {
        if (plugin->isPlatformPlugin() != (kind == platformPlugin)) continue;
        try {
            return plugin->createFileReader(fileName);
        } catch (...) {
            if (kind == platformPlugin) throw;
            // An ordinary plug-in's failure counts only for files it claims.
            throwIfPluginSupportsFile(fileName, plugin->getSupportedFormats());
        }
    }
    return nullptr;
}

// The bare throw rethrows the exception being handled by the caller, so this may only be called
// from inside a catch block; elsewhere it would end the process.
void FileReaderFactory::throwIfPluginSupportsFile(const ZLString& fileName,
                                                  const std::list<vidreelplugin::FileFormatInfo>& formats) {
    const int dot = pvFindFileExt(fileName.getTerminatedBuffer());
    if (dot == -2) return;
    // With the dot at index 4, "clip.mj2" gives "mj2", matching formats listed without the dot.
    const ZLString extension(fileName.str().substr(static_cast<std::size_t>(dot) + 1));
    for (const auto& format : formats) {
        if (format.getFileExtension() == extension) throw;
    }
}

void FileReaderFactory::throwIfPlatformPluginLoadFailed() {
    bool platformLoaded = false;
    for (const auto& plugin : plugins) {
        if (plugin->isPlatformPlugin()) {
            platformLoaded = true;
            break;
        }
    }
    // A library that failed to load can't tell its kind, so any failed path counts once no
    // platform plug-in is loaded. Only the first failed path is named.
    if (!failedPlugins.empty() && !platformLoaded) {
        throw ZLException("KORVEL:vidreel:pluginNotLoaded", failedPlugins.front());
    }
}

std::list<vidreelplugin::FileFormatInfo> FileReaderFactory::getSupportedFormats() {
    std::list<vidreelplugin::FileFormatInfo> all;
    // Moves the nodes out of each returned list, in load order; an extension listed by two
    // plug-ins appears twice.
    for (const auto& plugin : plugins) all.splice(all.end(), plugin->getSupportedFormats());
    return all;
}

std::uint32_t FileReaderFactory::getNumPlugins() { return static_cast<std::uint32_t>(plugins.size()); }

}  // namespace framepull
