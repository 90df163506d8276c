// The module's write under a kill or a failing system call at each of its
// calls through the write door, over a file there and where there is none:
// the name holds the old image or the new one, whole as pngcheck reads it.
#include "png_test_support.h"
#include "save_fault_sweep.h"

namespace pngtest {
namespace {

bool pngcheckPasses(const std::filesystem::path& file) {
    const auto r = korvel::test::runProcess({"/usr/bin/pngcheck", "-q", file.string()});
    return r.exitCode == 0;
}

// The image's bytes but for its time chunk, which each write stamps anew:
// two writes of one image compare equal so. A file cut short compares
// unequal (its last chunk is kept as it is).
std::string withoutTime(const std::string& png) {
    std::string kept = png.substr(0, 8);
    for (std::size_t at = 8; at < png.size();) {
        if (png.size() - at < 12) return png;
        const std::uint32_t length = std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
                                     std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint8_t(png[at + 3]);
        if (png.size() - at - 12 < length) return png;
        if (png.compare(at + 4, 4, "tIME") != 0) kept += png.substr(at, length + 12);
        at += length + 12;
    }
    return kept;
}

}  // namespace

TEST_F(PngModuleTest, AWriteLeavesTheOldImageOrTheNewWholeAtEachFault) {
    const korvel::test::SweepFolder folder;
    const auto file = folder / "f.png";
    const auto writeImage = [&](std::uint8_t shade) {
        Array image = numeric(krUINT8_CLASS, {3, 4});
        std::memset(krGetData(image.get()), shade, 12);
        WriteArgs w(std::move(image), file, 0, 8);
        return write(w).ok();
    };
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "over an image" : "a new image");
        const auto prepare = [&] {
            std::filesystem::remove_all(folder.path());
            std::filesystem::create_directories(folder.path());
            if (existing) {
                ASSERT_TRUE(writeImage(64));
            }
        };
        prepare();
        const std::string oldBytes = existing ? withoutTime(korvel::test::readFile(file)) : "";
        if (existing) {
            EXPECT_TRUE(pngcheckPasses(file));
        }
        ASSERT_TRUE(writeImage(192));
        const std::string newBytes = withoutTime(korvel::test::readFile(file));
        EXPECT_TRUE(pngcheckPasses(file));
        korvel::test::SaveSweep sweep;
        sweep.label = existing ? "PNG over an image" : "PNG, a new image";
        sweep.prepare = prepare;
        sweep.save = [&] { return writeImage(192); };
        sweep.holds = [&]() -> std::string {
            std::error_code ec;
            if (!std::filesystem::exists(file, ec)) return existing ? "nothing" : "old";
            const std::string now = withoutTime(korvel::test::readFile(file));
            return existing && now == oldBytes ? "old" : now == newBytes ? "new" : "other (" + std::to_string(now.size()) + " bytes)";
        };
        sweep.folder = folder.path();
        sweep.errorsOf = korvel::test::distinctErrorsOfCall;
        const std::size_t points = korvel::test::sweepSave(sweep);
        EXPECT_GT(points, 0u);
        std::printf("%s: %zu points\n", sweep.label.c_str(), points);
    }
}

}  // namespace pngtest
