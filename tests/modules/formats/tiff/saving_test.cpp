// Saving a TIFF file as a user's machine has it fail: killed, or with a
// system call failing, at each call of the save in turn (the name then
// holds the old file or the new one, whole, as tiffinfo reads it), and
// refused for a cause a user can remedy (a full disk, a read-only file
// system, a file another program holds), which the refusal names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "failure_places.h"
#include "save_sweep.h"
#include "tiff_test_support.h"

using namespace tiffgate_test;
using korvel::test::readFile;
using korvel::test::writeFile;
using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

void setGray(Gate& gate, const krArray* id, double size) {
    for (const auto& [tag, value] : {std::pair{256.0, size}, {257.0, size}, {262.0, 1.0}, {258.0, 8.0}, {277.0, 1.0}})
        gate.set(id, tag, value);
}

// A finished grey image of size x size in one strip; the raised message
// where a step fails.
std::string writeGray(Gate& gate, const krArray* id, std::size_t size) {
    setGray(gate, id, double(size));
    Array image = patternImage(krUINT8_CLASS, size, size, 0), one = num(1);
    const CallResult r = gate.call("writeEncodedStrip", {id, one.get(), image.get()}, 0);
    return r.ok() ? "" : r.error->message;
}

// The file a sweep finds before the save: one 4 x 4 image.
std::string oldFile() {
    korvel::test::TempDir dir;
    Gate gate;
    Array id = gate.open(dir / "old.tif", "w");
    writeGray(gate, id.get(), 4);
    gate.close(id.get());
    return readFile(dir / "old.tif");
}

// What tiffinfo reads of a file, its data decoded: the sizes of its images
// in order, and "damaged" when it meets an error.
std::string imagesIn(const fs::path& file) {
    const std::string listing = runTool({"/usr/bin/tiffinfo", "-D", file.string()});
    if (listing.find("rror") != std::string::npos || listing.find("Cannot") != std::string::npos) return "damaged";
    std::string sizes;
    for (std::size_t at = 0; (at = listing.find("Image Width: ", at)) != std::string::npos; ++at) {
        const std::size_t end = listing.find('\n', at);
        sizes += listing.substr(at, end - at) + ";";
    }
    if (listing.find("ImageDescription: swept") != std::string::npos) sizes += "described;";
    return sizes;
}

const std::string kSmall = "Image Width: 4 Image Length: 4;";
const std::string kLarge = "Image Width: 8 Image Length: 8;";

// The save a sweep runs in its child, in the mode given; alone, a save of
// the test's own, judged by tiffinfo.
void saveIn(const char* mode, const std::string& expected) {
    const auto given = korvel::test::sweptSaveTarget();
    korvel::test::TempDir dir;
    const fs::path target = given ? *given : dir / "saved.tif";
    if (!given && std::string(mode) != "w") writeFile(target, oldFile());
    Gate gate;
    Array name = text(target.string()), m = text(mode);
    korvel::test::markSaveBegins();
    const CallResult opened = gate.call("open", {name.get(), m.get()});
    if (!opened.ok()) {
        korvel::test::tellSaveRefused(opened.error->message);
        return;
    }
    const krArray* id = opened.output(0);
    std::string refused;
    if (std::string(mode) == "r+") {
        Array tag = num(270), value = text("swept");
        const CallResult set = gate.call("setField", {id, tag.get(), value.get()}, 0);
        if (!set.ok()) refused = set.error->message;
    } else {
        refused = writeGray(gate, id, 8);
    }
    const CallResult closed = gate.call("close", {id}, 0);
    if (refused.empty() && !closed.ok()) refused = closed.error->message;
    if (!refused.empty()) {
        korvel::test::tellSaveRefused(refused);
        return;
    }
    korvel::test::markSaveReported();
    if (!given) {
        EXPECT_EQ(imagesIn(target), expected);
    }
}

}  // namespace

TEST(TiffSaving, WritesANewFile) { saveIn("w", kLarge); }
TEST(TiffSaving, AppendsAnImage) { saveIn("a", kSmall + kLarge); }
TEST(TiffSaving, UpdatesAField) { saveIn("r+", kSmall + "described;"); }

// Each save killed, and failed with each error its call can meet, at each
// of its system calls: a new file, one written anew ("w"), one an image is
// appended to ("a") and one a field of is updated ("r+").
class TiffSweep : public testing::Test {
protected:
    void sweep(const char* childTest, bool existing, const std::string& made, const char* nextTest = "") {
        const std::string old = oldFile();
        korvel::test::TracedSave save;
        save.childTest = childTest;
        save.nextTest = nextTest;
        save.fileName = "swept.tif";
        if (existing) save.prepare = [old](const fs::path& name) { writeFile(name, old); };
        save.holds = [existing, made](const fs::path& file) -> std::string {
            if (!fs::exists(file)) return existing ? "no file" : "old";
            const std::string images = imagesIn(file);
            if (images == made) return "new";
            if (existing && images == kSmall) return "old";
            return images.empty() ? "no image" : images;
        };
        const auto tally = korvel::test::sweepSaveUnderStrace(save);
        if (!tally) GTEST_SKIP() << "strace is not installed";
    }
};

TEST_F(TiffSweep, ANewFile) { sweep("TiffSaving.WritesANewFile", false, kLarge); }
TEST_F(TiffSweep, AFileWrittenAnew) { sweep("TiffSaving.WritesANewFile", true, kLarge); }
TEST_F(TiffSweep, AFileAnImageIsAppendedTo) {
    sweep("TiffSaving.AppendsAnImage", true, kSmall + kLarge, "TiffSaving.UpdatesAField");
}
TEST_F(TiffSweep, AFileAFieldOfIsUpdated) { sweep("TiffSaving.UpdatesAField", true, kSmall + "described;"); }

// A save refused for a cause a user can remedy says which, after the
// module's own text: a full disk, a read-only file system, and a file
// another program holds for writing.
TEST(TiffSaving, RefusalsNameTheirCause) {
    using korvel::test::FailurePlace;
    const std::string old = oldFile();
    struct Case {
        const char* label;
        FailurePlace place;
        const char* mode;
        const char* text;
    };
    const Case cases[] = {
        {"a full disk", FailurePlace::fullDisk, "w", "Unable to "},
        {"a read-only file system", FailurePlace::readOnly, "r+", "Unable to open TIFF file \""},
        {"a read-only file system, written anew", FailurePlace::readOnly, "w", "Unable to open TIFF file \""},
        {"a file held by another program", FailurePlace::lockedElsewhere, "a", "Unable to open TIFF file \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto saved = korvel::test::saveAt(
            c.place, [&old](const fs::path& name) { writeFile(name, old); },
            [&c](const fs::path& name) {
                Gate gate;
                Array file = text(name.string()), m = text(c.mode);
                const CallResult opened = gate.call("open", {file.get(), m.get()});
                if (!opened.ok()) return opened.error->message;
                const krArray* id = opened.output(0);
                // An image larger than the disk's last free page.
                std::string refused = writeGray(gate, id, 256);
                const CallResult closed = gate.call("close", {id}, 0);
                if (refused.empty() && !closed.ok()) refused = closed.error->message;
                return refused;
            },
            "held.tif");
        if (!saved.notMade.empty()) GTEST_SKIP() << c.label << " could not be made: " << saved.notMade;
        EXPECT_THAT(saved.refusal, HasSubstr(c.text));
        EXPECT_THAT(saved.refusal, testing::EndsWith(korvel::test::causeTextAt(c.place)));
    }
}
