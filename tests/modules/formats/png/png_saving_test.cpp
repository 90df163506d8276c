// A PNG write refused for a cause a user can remedy says which, after the
// module's own text (or libpng's): a full disk, a read-only file system.
#include <gmock/gmock.h>

#include <cstdint>

#include "failure_places.h"
#include "png_test_support.h"

using namespace pngtest;

namespace {

class PngSaving : public PngModuleTest {};

TEST_F(PngSaving, RefusalsNameTheirCause) {
    using korvel::test::FailurePlace;
    // Noise, which deflate cannot make smaller than the disk's last page.
    const auto save = [this](const std::filesystem::path& name, std::size_t size) -> std::string {
        Array image = numeric(krUINT8_CLASS, {size, size});
        auto* bytes = static_cast<std::uint8_t*>(krGetData(image.get()));
        std::uint32_t state = 1;
        for (std::size_t i = 0; i < size * size; ++i) bytes[i] = std::uint8_t((state = state * 1103515245u + 12345u) >> 24);
        const CallResult r = write(WriteArgs(std::move(image), name, 0, 8));
        return r.ok() ? "" : r.error->message;
    };
    const struct {
        const char* label;
        FailurePlace place;
        const char* text;
    } cases[] = {
        {"a full disk", FailurePlace::fullDisk, ""},
        {"a read-only file system", FailurePlace::readOnly, "Could not open file. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto saved = korvel::test::saveAt(
            c.place, [&](const std::filesystem::path& name) { save(name, 4); },
            [&](const std::filesystem::path& name) { return save(name, 512); }, "held.png");
        if (!saved.notMade.empty()) GTEST_SKIP() << c.label << " could not be made: " << saved.notMade;
        EXPECT_THAT(saved.refusal, testing::StartsWith(c.text));
        EXPECT_THAT(saved.refusal, testing::EndsWith(korvel::test::causeTextAt(c.place)));
    }
}

}  // namespace
