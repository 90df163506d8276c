// The video reader core's factory over fake plug-ins.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "framepull.h"
#include "test_support.h"

namespace {

using framepull::FileReaderFactory;
using framepull::IFileReader;

// The index is the plug-in's FAKE_KIND, so kFake[3] is the library whose "createPlugin" throws.
const char* const kFake[] = {FAKE_PLUGIN_0, FAKE_PLUGIN_1, FAKE_PLUGIN_2, FAKE_PLUGIN_3, FAKE_PLUGIN_4, FAKE_PLUGIN_5};

// Ties the factory singleton to a scope. initPlugins adds to what is already loaded, so without
// the destructor one case's plug-ins would still be there in the next. Keep only one alive at a
// time: the first to go destroys the shared instance, and the other's f would dangle.
struct Factory {
    FileReaderFactory& f = FileReaderFactory::getInstance();
    explicit Factory(std::list<ZLString> paths) { f.initPlugins(paths); }
    ~Factory() { FileReaderFactory::destroyInstance(); }
};

// What create gives: "reader:<frames>", "null", or "throw:<id>:<message>".
std::string outcome(const ZLString& file) {
    // Only ZLException becomes text; anything else escapes and fails the calling test.
    try {
        std::unique_ptr<IFileReader> r(FileReaderFactory::getInstance().create(file));
        // A FakeReader's frame count is its FAKE_KIND, so the number tells which plug-in made the
        // reader: "reader:2" came from kFake[2].
        return r ? "reader:" + std::to_string(r->getNumFrames()) : "null";
    } catch (const ZLException& e) {
        return "throw:" + e.getIdentifier().str() + ":" + e.getMessage().str();
    }
}

TEST(FileReaderFactory, ScenariosOfPluginsAndFiles) {
    const std::string bad1 = "/nonexistent/one.dll", bad2 = "/nonexistent/two.dll";
    // With kFake[0] alone, "clip.mj2" has the claimed extension, so the plug-in's own exception
    // comes through; "clip.MJ2" does not match "mj2", and the same failure ends as "null". Where
    // two libraries fail to load and nothing reads the file, the first path is the one reported.
    const struct {
        const char* name;
        std::list<ZLString> plugins;
        const char* file;
        std::string expected;
    } cases[] = {
        {"no plug-ins", {}, "a.mj2", "null"},
        {"claimed extension rethrows", {kFake[0]}, "clip.mj2", "throw:fake:plugin0:cannotOpen:clip.mj2"},
        {"case of the extension counts", {kFake[0]}, "clip.MJ2", "null"},
        {"no extension drops the failure", {kFake[0]}, "/data/clip", "null"},
        {"hidden file has no extension", {kFake[0]}, "/data/.mj2", "null"},
        {"next plug-in tried", {kFake[0], kFake[1]}, "x.fake", "reader:1"},
        {"second plug-in claims", {kFake[1], kFake[0]}, "x.mj2", "throw:fake:plugin0:cannotOpen:x.mj2"},
        {"failed loads reported", {ZLString(bad1), ZLString(bad2)}, "x.avi", "throw:KORVEL:vidreel:pluginNotLoaded:" + bad1},
        {"platform plug-in reads", {ZLString(bad1), kFake[2]}, "x.plat", "reader:2"},
        {"platform failure reaches the caller", {kFake[2]}, "x.avi", "throw:fake:plugin2:cannotOpen:x.avi"},
        {"ordinary plug-ins first", {kFake[2], kFake[1]}, "x.fake", "reader:1"},
        {"broken libraries", {kFake[3], kFake[4], kFake[5]}, "x.avi",
         "throw:KORVEL:vidreel:pluginNotLoaded:" + std::string(kFake[3])},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so the plug-ins tried are exactly the ones the row lists, in
        // its order.
        Factory factory(c.plugins);
        EXPECT_EQ(outcome(c.file), c.expected) << c.name;
    }
}

// A plug-in path naming a pipe, a device or a folder is a plug-in that
// failed to load, at once (each in a child with a time limit: the system
// loader would wait on the pipe for ever); a path holding a NUL is taken
// whole, not as the library its start names.
TEST(FileReaderFactory, PluginPathsThatAreNoLibraryFilesFailAtOnce) {
    korvel::test::TempDir dir;
    auto names = korvel::test::hostileNames(dir);
    // The length of 2 keeps the NUL and the "x" after it; built from the pointer alone, the string
    // would be empty. The part before the NUL names a library that loads, so a path cut there
    // would give a plug-in count of 1.
    names.push_back({"a library's name and more", std::string(kFake[1]) + std::string("\0x", 2)});
    for (const auto& name : names) {
        const auto r = korvel::test::runInChild([&] {
            Factory factory({ZLString(name.path)});
            const std::string said = std::to_string(factory.f.getNumPlugins()) + " " + outcome("x.avi");
            // Written by length because the message repeats the path, and "%s" would stop at its
            // NUL.
            std::fwrite(said.data(), 1, said.size(), stdout);
            return 0;
        });
        EXPECT_EQ(r.exitCode, 0) << name.label << r.err;
        // The leading 0 is the plug-in count, and the path must come back whole, NUL included.
        EXPECT_EQ(r.out, "0 throw:KORVEL:vidreel:pluginNotLoaded:" + name.path) << name.label;
    }
}

TEST(FileReaderFactory, PluginsFormatsAndSingleton) {
    {
        Factory factory({kFake[1], ZLString("/nonexistent.dll"), kFake[0], kFake[4]});
        // Of the four paths, the missing file and the library without "createPlugin" add nothing.
        EXPECT_EQ(factory.f.getNumPlugins(), 2u);
        std::vector<std::string> extensions;
        for (const auto& format : factory.f.getSupportedFormats()) extensions.push_back(format.getFileExtension().str());
        // Load order, not alphabetical: both formats of kFake[1], then the one of kFake[0].
        EXPECT_EQ(extensions, (std::vector<std::string>{"fake", "fk", "mj2"}));
        EXPECT_EQ(&FileReaderFactory::getInstance(), FileReaderFactory::_instance);
        // Loading again appends.
        std::list<ZLString> again = {kFake[0]};
        // kFake[0] is loaded already, yet it counts again: 2 + 1 = 3.
        factory.f.initPlugins(again);
        EXPECT_EQ(factory.f.getNumPlugins(), 3u);
    }
    EXPECT_EQ(FileReaderFactory::_instance, nullptr);
    // Destroying with no instance left must do no harm.
    FileReaderFactory::destroyInstance();
    // getInstance makes a new factory here, which must hold nothing of the destroyed one.
    EXPECT_EQ(FileReaderFactory::getInstance().getNumPlugins(), 0u);
    EXPECT_TRUE(FileReaderFactory::getInstance().getSupportedFormats().empty());
    FileReaderFactory::destroyInstance();
}

// Sets nothing in the inherited constructor, unlike FakeReader, so the getters show the base
// class's own defaults.
class PlainReader : public framepull::FileReader {
public:
    using FileReader::FileReader;
    std::int64_t readFrames(std::int64_t, std::int64_t, std::uint8_t*) override { return 0; }
    std::int64_t getNumFramesAvailable() override { return 0; }
};

TEST(FileReader, DefaultsOfANewReader) {
    PlainReader r("movie.mj2");
    EXPECT_EQ(r.getFilename().str(), "movie.mj2");
    // -1 cannot be a real count, so an unset reader differs from one with 0 frames.
    EXPECT_EQ(r.getNumFrames(), -1);
    EXPECT_EQ(r.getVideoFormat().str(), "");
    EXPECT_EQ(r.getVideoCodec().str(), "");
    EXPECT_EQ(r.getAudioFormat().str(), "");
    EXPECT_EQ(r.getAudioCodec().str(), "");
    EXPECT_FALSE(r.hasVideo());
    EXPECT_FALSE(r.hasAudio());
    // One sum checks six getters: a nonzero default in one of them would show in the total.
    EXPECT_EQ(r.getWidth() + r.getHeight() + r.getBitDepth() + r.getNumColorChannels() + r.getNumBits() +
                  r.getNumChannels(),
              0u);
    EXPECT_EQ(r.getFrameRate() + r.getDuration() + r.getSampleRate(), 0.0);
    EXPECT_EQ(r.getNumSamples(), 0u);
}

}  // namespace
