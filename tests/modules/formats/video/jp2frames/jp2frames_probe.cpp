// A child process for the plug-in's tests that must survive what they
// provoke (a blocking open, a memory limit): loads the plug-in through the
// factory, opens the file and reads the frames first..last, and prints
// "read <n>", "<identifier>|<message>" of the reader's error, or "escaped
// <what>" for any other exception that reached it; then a line with the
// most memory it held at once, in bytes.
//
// Usage: jp2frames_probe PLUGIN FILE FIRST LAST
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "framepull.h"
#include "test_support.h"

namespace {

std::string outcome(const char* file, std::int64_t first, std::int64_t last) {
    try {
        std::unique_ptr<framepull::IFileReader> reader(framepull::FileReaderFactory::getInstance().create(file));
        if (!reader) return "null";
        // Room for the frames asked for, mapped but not touched; where the
        // address space has no room for it, one inaccessible page, so that
        // a reader that writes before it has refused the frames ends the
        // probe with SIGSEGV.
        const std::size_t frames = last >= first ? std::size_t(last - first + 1) : 0;
        const std::size_t bytes = std::max<std::size_t>(frames * reader->getWidth() * reader->getHeight() * 3, 1);
        void* destination = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (destination == MAP_FAILED) destination = mmap(nullptr, 1, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return "read " + std::to_string(reader->readFrames(first, last, static_cast<std::uint8_t*>(destination)));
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
    std::printf("%s\n%ld\n", result.c_str(), korvel::test::peakResidentBytes());
    return 0;
}
