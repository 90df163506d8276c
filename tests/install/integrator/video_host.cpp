// A host of the video reader: video_host <plug-in> <movie> [<not a movie>]
// registers the plug-in, opens the movie and prints its properties and the
// bytes of its second frame; a further file is opened to show the error.
#include <cstdio>
#include <memory>
#include <vector>

#include "framepull.h"

// Loads a plug-in named on the command line into the shared reader factory and opens movies
// through that factory. Each reader is held by a unique_ptr inside the try block, so the readers
// are gone before the factory is destroyed at the end, on the caught error paths as well. The exit
// code is 2 for too few arguments, 1 when the movie gives no reader or throws, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    framepull::FileReaderFactory& factory = framepull::FileReaderFactory::getInstance();
    std::list<ZLString> plugins = {ZLString(argv[1])};
    factory.initPlugins(plugins);
    std::printf("plugins %u\n", factory.getNumPlugins());
    for (const auto& format : factory.getSupportedFormats())
        std::printf("format %s %s\n", format.getFileExtension().getTerminatedBuffer(),
                    format.getDescription().getTerminatedBuffer());
    int status = 0;
    try {
        std::unique_ptr<framepull::IFileReader> reader(factory.create(argv[2]));
        if (!reader) {
            std::printf("no reader\n");
            status = 1;
        } else {
            std::printf("movie %ux%u frames %lld %s %s %.1f fps\n", reader->getWidth(), reader->getHeight(),
                        static_cast<long long>(reader->getNumFrames()), reader->getVideoFormat().getTerminatedBuffer(),
                        reader->getVideoCodec().getTerminatedBuffer(), reader->getFrameRate());
            // Three bytes are kept per pixel. The first factor is widened to size_t so that the
            // product is not formed in 32 bits; a 4x2 movie needs 24 bytes.
            std::vector<std::uint8_t> frame(std::size_t(reader->getWidth()) * reader->getHeight() * 3);
            std::printf("read %lld:", static_cast<long long>(reader->readFrames(1, 1, frame.data())));
            for (std::uint8_t byte : frame) std::printf(" %u", byte);
            std::printf("\n");
        }
        for (int i = 3; i < argc; ++i) {
            // The inner try lets the loop go on after a refused file and leaves the exit code as
            // it was.
            try {
                std::unique_ptr<framepull::IFileReader> other(factory.create(argv[i]));
                std::printf("opened %s\n", argv[i]);
            } catch (const ZLException& e) {
                std::printf("refused %s: %s\n", e.getIdentifier().getTerminatedBuffer(),
                            e.getMessage().getTerminatedBuffer());
            }
        }
    } catch (const ZLException& e) {
        std::printf("error %s: %s\n", e.getIdentifier().getTerminatedBuffer(), e.getMessage().getTerminatedBuffer());
        status = 1;
    }
    framepull::FileReaderFactory::destroyInstance();
    return status;
}
