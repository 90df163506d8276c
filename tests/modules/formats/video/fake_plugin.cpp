// Reader plug-ins for the factory's tests, one behaviour per FAKE_KIND:
//   0 claims "mj2" and fails on every file
//   1 claims "fake" and reads files ending in ".fake"
//   2 the platform plug-in: reads files ending in ".plat", fails on others
//   3 "createPlugin" throws
//   4 has no "createPlugin"
//   5 "createPlugin" gives no object
#include <string>

#include "framepull.h"

namespace {

class FakeReader : public framepull::FileReader {
public:
    explicit FakeReader(const ZLString& name) : FileReader(name) {
        setHasVideo(true);
        setWidth(4);
        setHeight(3);
        setNumFrames(FAKE_KIND);
        setVideoFormatName("RGB24");
    }
    std::int64_t readFrames(std::int64_t, std::int64_t, std::uint8_t*) override { return 0; }
    std::int64_t getNumFramesAvailable() override { return getNumFrames(); }
};

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class FakeControl : public vidreelplugin::IControl {
public:
    framepull::IFileReader* createFileReader(const ZLString& name) override {
        if (FAKE_KIND == 1 && endsWith(name.str(), ".fake")) return new FakeReader(name);
        if (FAKE_KIND == 2 && endsWith(name.str(), ".plat")) return new FakeReader(name);
        throw ZLException("fake:plugin" + std::to_string(FAKE_KIND) + ":cannotOpen", name);
    }
    std::list<vidreelplugin::FileFormatInfo> getSupportedFormats() override {
        if (FAKE_KIND == 0) return {vidreelplugin::FileFormatInfo("mj2", "Fake Motion")};
        if (FAKE_KIND == 1) return {vidreelplugin::FileFormatInfo("fake", "Fake one"), {"fk", "Fake two"}};
        return {vidreelplugin::FileFormatInfo("plat", "Platform")};
    }
    bool isPlatformPlugin() override { return FAKE_KIND == 2; }
};

}  // namespace

#if FAKE_KIND == 4
extern "C" KORVEL_EXPORT vidreelplugin::IControl* somethingElse() { return new FakeControl; }
#else
extern "C" KORVEL_EXPORT vidreelplugin::IControl* createPlugin() {
    if (FAKE_KIND == 3) throw ZLException("fake:plugin:broken", "createPlugin failed");
    if (FAKE_KIND == 5) return nullptr;
    return new FakeControl;
}
#endif
