// Saving a JPEG 2000 file as a user's machine has it fail: killed, or with
// a system call failing, at each call of the save in turn (the name then
// holds the old file or the new one, whole, as opj_decompress reads it),
// and refused for a cause a user can remedy, which the refusal names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "failure_places.h"
#include "host.h"
#include "save_sweep.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using korvel::host::Array;
using korvel::host::CallResult;
using korvel::host::Module;

// A grey image of size x size whose samples tell it from one of another size.
Array greyImage(std::size_t size) {
    const std::size_t dims[2] = {size, size};
    Array image(krCreateNumericArray_730(2, dims, krUINT8_CLASS, krREAL));
    auto* samples = static_cast<std::uint8_t*>(krGetData(image.get()));
    for (std::size_t i = 0; i < size * size; ++i) samples[i] = std::uint8_t(i * 7 + size);
    return image;
}

// The encoding module, loaded once in a process: a save a sweep traces
// begins after it is loaded, so that the loader's calls (the module's and
// its libraries' files opened, read and mapped) are not taken for the
// save's.
Module& encoder() {
    static const std::unique_ptr<Module> loaded = Module::load(korvel::test::stageBin() / "jp2encode.dll");
    return *loaded;
}

// Encodes the image as the named file (its suffix chooses the format); the
// refusal's text, or nothing.
std::string encode(const fs::path& file, std::size_t size) {
    Array image = greyImage(size), name(krCreateString(file.string().c_str()));
    Array options(krCreateStructMatrix_730(1, 1, 0, nullptr));
    const CallResult r = encoder().call(0, {image.get(), name.get(), options.get()});
    return r.ok() ? "" : r.error->message;
}

// The width opj_decompress reads the file at, or what went wrong.
std::string widthOf(const fs::path& file) {
    korvel::test::TempDir out;
    const auto r = korvel::test::runProcess(
        {"/usr/bin/opj_decompress", "-i", file.string(), "-o", (out / "decoded.pgx").string()});
    if (r.exitCode != 0 || !fs::exists(out / "decoded_0.pgx")) return "damaged";
    const std::string head = korvel::test::readFile(out / "decoded_0.pgx");
    return head.substr(0, head.find('\n'));
}

}  // namespace

// The save a sweep runs in its child; alone, one of the test's own.
TEST(Jp2Saving, WritesAFile) {
    const auto given = korvel::test::sweptSaveTarget();
    korvel::test::TempDir dir;
    const fs::path target = given ? *given : dir / "saved.jp2";
    encoder();
    korvel::test::markSaveBegins();
    const std::string refused = encode(target, 16);
    if (!refused.empty()) {
        korvel::test::tellSaveRefused(refused);
        return;
    }
    korvel::test::markSaveReported();
    if (!given) {
        EXPECT_THAT(widthOf(target), testing::HasSubstr(" 16 16"));
    }
}

// The save killed, and failed with each error its call can meet, at each
// of its system calls, where there was no file and over an older file of
// another size.
void sweepEncoding(bool existing) {
    korvel::test::TempDir dir;
    ASSERT_EQ(encode(dir / "old.jp2", 8), "");
    ASSERT_EQ(encode(dir / "new.jp2", 16), "");
    const std::string old = korvel::test::readFile(dir / "old.jp2");
    const std::string oldWidth = widthOf(dir / "old.jp2"), newWidth = widthOf(dir / "new.jp2");
    korvel::test::TracedSave save;
    save.childTest = "Jp2Saving.WritesAFile";
    save.fileName = "swept.jp2";
    if (existing) save.prepare = [&old](const fs::path& name) { korvel::test::writeFile(name, old); };
    save.holds = [&](const fs::path& file) -> std::string {
        if (!fs::exists(file)) return existing ? "no file" : "old";
        const std::string width = widthOf(file);
        if (width == newWidth) return "new";
        if (existing && width == oldWidth) return "old";
        return width;
    };
    if (!korvel::test::sweepSaveUnderStrace(save)) GTEST_SKIP() << "strace is not installed";
}

TEST(Jp2Saving, ANewFileIsWholeOrNoneAfterEveryFault) { sweepEncoding(false); }
TEST(Jp2Saving, AnOlderFileIsKeptOrReplacedWholeAfterEveryFault) { sweepEncoding(true); }

// A save refused for a full disk or a read-only file system says so after
// the module's own text.
TEST(Jp2Saving, RefusalsNameTheirCause) {
    using korvel::test::FailurePlace;
    const struct {
        const char* label;
        FailurePlace place;
    } cases[] = {
        {"a full disk", FailurePlace::fullDisk},
        {"a read-only file system", FailurePlace::readOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto saved = korvel::test::saveAt(
            c.place, [](const fs::path& name) { encode(name, 8); },
            [](const fs::path& name) { return encode(name, 512); }, "held.jp2");
        if (!saved.notMade.empty()) GTEST_SKIP() << c.label << " could not be made: " << saved.notMade;
        EXPECT_THAT(saved.refusal, testing::StartsWith("Unable to "));
        EXPECT_THAT(saved.refusal, testing::EndsWith(korvel::test::causeTextAt(c.place)));
    }
}
