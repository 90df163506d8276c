// A child process for the plug-in's tests that must survive what they
// provoke (a blocking open, a memory limit): loads the plug-in through the
// factory, opens the file and reads the frames first..last, and prints
// "read <n>", "<identifier>|<message>" of the reader's error, or "escaped
// <what>" for any other exception that reached it.
//
// Usage: jp2frames_probe PLUGIN FILE FIRST LAST
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "framepull.h"

namespace {

std::string outcome(const char* file, std::int64_t first, std::int64_t last) {
    try {
        std::unique_ptr<framepull::IFileReader> reader(framepull::FileReaderFactory::getInstance().create(file));
        if (!reader) return "null";
        // Room for the frames asked for (the tests ask for none or few).
        const std::size_t frames = last >= first ? std::size_t(last - first + 1) : 0;
        std::vector<std::uint8_t> destination(frames * reader->getWidth() * reader->getHeight() * 3);
        return "read " + std::to_string(reader->readFrames(first, last, destination.data()));
    } catch (const ZLException& e) {
        return e.getIdentifier().str() + "|" + e.getMessage().str();
    } catch (const std::exception& e) {
        return std::string("escaped ") + e.what();
    } catch (...) {
        return "escaped an unknown exception";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: jp2frames_probe PLUGIN FILE FIRST LAST\n");
        return 2;
    }
    std::list<ZLString> plugins = {ZLString(argv[1])};
    framepull::FileReaderFactory::getInstance().initPlugins(plugins);
    const std::string result = outcome(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
    framepull::FileReaderFactory::destroyInstance();
    std::printf("%s\n", result.c_str());
    return 0;
}
