// The gateway, file identifiers, warnings, the tag extender and the
// directory and numbering commands.
#include <tiffio.h>

#include "failing_allocation.h"
#include "tiff_test_support.h"

using namespace tiffgate_test;
using korvel::host::Warning;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;

namespace {

// Each test starts with a freshly loaded module, so identifiers begin at 1 and the exit hook can
// be tried without effect on other tests.
class TiffGateway : public testing::Test {
protected:
    // Outlives the gateway, as members are destroyed in reverse order, so files still open at the
    // end of a test are closed before their directory is removed.
    korvel::test::TempDir dir;
    Gate gate;

    // A written 8-bit gray file of the given size: one strip per 16 rows,
    // `pages` directories.
    std::filesystem::path grayFile(const char* name, int width, int length, int pages = 1) {
        const auto path = dir / name;
        // The script gives the shape as rows by columns, hence the length before the width. With
        // 16 rows to a strip, a length of 40 makes strips of 16, 16 and 8 rows.
        oracle("import tifffile\nwith tifffile.TiffWriter(r'" + path.string() + "') as w:\n"
               "    for p in range(" + std::to_string(pages) + "):\n"
               "        w.write(pattern(np.uint8, (" + std::to_string(length) + "," + std::to_string(width) +
               ")), rowsperstrip=16, photometric='minisblack')\n");
        return path;
    }
};

}  // namespace

// Checks come in a fixed order: that there is a command, that it is text, that it is known, that
// the number of arguments fits, and then the arguments themselves. Names must match exactly, in
// case and without a trailing blank.
TEST_F(TiffGateway, CommandLookupAndArgumentCounts) {
    // Plain numbers that just fill argument places. Being doubles, they are no valid file
    // identifiers, which the last row uses to show that the count was accepted.
    Array n = num(1), a = num(2), b = num(3);
    struct Case {
        std::vector<const krArray*> args;
        const char* command;  // null: no command argument
        const char* id;
        const char* message;
    } cases[] = {
        {{}, nullptr, "KORVEL:tiffgate:tooFewArguments", "Must provide at least one input argument."},
        {{n.get()}, nullptr, "KORVEL:tiffgate:firstArgNotChar", "First argument must be a function string."},
        {{}, "Open", "KORVEL:tiffgate:InvalidOperation", "Unrecognized operation:  \"Open\""},
        {{}, "open ", "KORVEL:tiffgate:InvalidOperation", "Unrecognized operation:  \"open \""},
        {{n.get()}, "getVersion", "KORVEL:tiffgate:tooManyInputs", "Too many input arguments."},
        {{n.get(), a.get()}, "setField", "KORVEL:tiffgate:notEnoughInputs", "Not enough input arguments."},
        {{n.get(), a.get(), b.get()}, "readEncodedStrip", "KORVEL:tiffgate:tooManyInputs", "Too many input arguments."},
        // accepted by the count, then refused by the file id reader
        {{n.get(), a.get(), b.get()}, "readEncodedTile", "KORVEL:tiffgate:unpackTiffFileId:badDatatype",
         "The TIFF file ID must have type uint64."},
    };
    for (const Case& c : cases) {
        std::vector<const krArray*> args;
        // Declared outside the condition because the argument list keeps a bare pointer to it
        // until the call is over.
        Array cmd;
        if (c.command) {
            cmd = text(c.command);
            args.push_back(cmd.get());
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Calls the module directly, since the gateway helper takes a command name and two of the
        // rows must do without one.
        CallResult r = gate.module().call(1, args);
        ASSERT_FALSE(r.ok()) << (c.command ? c.command : "-");
        EXPECT_EQ(r.error->identifier, c.id);
        EXPECT_EQ(r.error->message, c.message);
    }
    CallResult v = gate.call("getVersion", {});
    ASSERT_OK(v);
    // Compared with the libtiff that the test itself calls, so no version number has to be kept
    // here.
    EXPECT_EQ(textOf(v.output(0)), TIFFGetVersion());
    // The hook is what closes files left open when the module goes.
    EXPECT_TRUE(gate.module().hasExitHook());
}

TEST_F(TiffGateway, FileIdentifiers) {
    const auto path = grayFile("g.tif", 8, 8);
    Array id = gate.open(path, "r");
    ASSERT_EQ(krGetClassID(id.get()), krUINT64_CLASS);
    // Numbering starts at 1, which leaves 0 free to be refused as an identifier in any state.
    EXPECT_EQ(*static_cast<uint64_t*>(krGetData(id.get())), 1u);

    // Each breaks one rule. The pair and the double both hold 1, the number of the file that is
    // open now, so they are refused for their size and their class and not for an unknown number.
    Array twoIds = uint64Of({1, 1}), asDouble = num(1), zero = uint64Of({0});
    struct Case {
        const krArray* id;
        const char* error;
    } cases[] = {
        {twoIds.get(), "KORVEL:tiffgate:unpackTiffFileId:wrongNumberOfElements"},
        {asDouble.get(), "KORVEL:tiffgate:unpackTiffFileId:badDatatype"},
        {zero.get(), "KORVEL:tiffgate:unpackTiffFileId:badFileId"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf(gate.call("isTiled", {c.id})), c.error);
        // Closing an already closed file is forgiven below, but a malformed identifier is not, so
        // close must run the same checks as the rest.
        EXPECT_EQ(errorOf(gate.call("close", {c.id})), c.error);
    }
    gate.close(id.get());
    // Closed: close again is silent and gives nothing, every other command refuses the id.
    CallResult again = gate.call("close", {id.get()});
    EXPECT_OK(again);
    // An output was asked for, and its place stays null.
    EXPECT_EQ(again.outputs[0], nullptr);
    CallResult r = gate.call("numberOfStrips", {id.get()});
    EXPECT_EQ(errorOf(r), "KORVEL:tiffgate:unpackTiffFileId:invalidFileId");
    EXPECT_EQ(r.error->message, "Invalid TIFF file ID.");
    // Identifiers are never given out twice.
    Array next = gate.open(path, "r");
    // The same file opened again gets 2, not the freed 1. An old identifier can therefore not
    // reach a file opened later, as the next line confirms.
    EXPECT_EQ(*static_cast<uint64_t*>(krGetData(next.get())), 2u);
    EXPECT_EQ(errorOf(gate.call("isTiled", {id.get()})), "KORVEL:tiffgate:unpackTiffFileId:invalidFileId");
    gate.close(next.get());

    Array missing = text((dir / "none.tif").string()), mode = text("r"), numberMode = num(1);
    CallResult failed = gate.call("open", {missing.get(), mode.get()});
    EXPECT_EQ(errorOf(failed), "KORVEL:tiffgate:open:unableToOpenFile");
    EXPECT_EQ(failed.error->message, "Unable to open TIFF file \"" + (dir / "none.tif").string() + "\".");
    // The path does not exist either, yet the error is about the mode: the arguments are checked
    // before the file is tried.
    CallResult badMode = gate.call("open", {missing.get(), numberMode.get()});
    EXPECT_EQ(errorOf(badMode), "KORVEL:tiffgate:argumentWasNotChar");
    EXPECT_EQ(badMode.error->message, "Expected a character argument for the access mode parameter.");
}

TEST_F(TiffGateway, FilesLeftOpenAreClosedWithOneWarningEach) {
    // One file exists and is opened for reading, the other is created by opening it for writing;
    // both kinds must be reported.
    const auto a = grayFile("a.tif", 8, 8), b = dir / "b.tif";
    Array ida = gate.open(a, "r"), idb = gate.open(b, "w");
    // Clearing the module runs its exit hook, with both files still open.
    CallResult r = gate.module().clear();
    EXPECT_OK(r);
    // The matcher fixes the number and the order: the file opened first is named first, each with
    // its full path.
    EXPECT_THAT(r.warnings,
                ElementsAre(Field(&Warning::message, "Closing open TIFF file handle for " + a.string() + "."),
                            Field(&Warning::message, "Closing open TIFF file handle for " + b.string() + ".")));
    for (const Warning& w : r.warnings) EXPECT_EQ(w.identifier, "KORVEL:tiffgate:closingFileHandle");
    // Nothing is left to close the second time.
    EXPECT_TRUE(gate.module().clear().warnings.empty());
}

// Files left open are closed when the module goes, whichever allocation of
// its exit hook fails (each in a child of its own, the nth of them failing):
// every file's directory is written or a warning names the file, and the
// failure is the module's own error.
TEST_F(TiffGateway, FilesLeftOpenAreClosedWhereverMemoryRunsOutAtExit) {
    using korvel::test::AllocationOutcome;
    korvel::test::expectEveryFailingAllocationHandled(
        [&](std::size_t n) {
            // A folder for each failing allocation, so files written in another round cannot be
            // taken for those of this one.
            const auto folder = dir / std::to_string(n);
            std::filesystem::create_directory(folder);
            std::vector<std::filesystem::path> files{folder / "a.tif", folder / "b.tif"};
            for (const auto& file : files) {
                Array id = gate.open(file, "w");
                // Photometric interpretation leads because the setters of BitsPerSample and
                // SamplesPerPixel look it up, and the latter needs BitsPerSample as well.
                for (const auto& [tag, value] : {std::pair{TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK},
                                                 {TIFFTAG_IMAGEWIDTH, 1}, {TIFFTAG_IMAGELENGTH, 1},
                                                 {TIFFTAG_BITSPERSAMPLE, 8}, {TIFFTAG_SAMPLESPERPIXEL, 1}}) {
                    gate.set(id.get(), tag, value);
                }
                // The marker that is looked for afterwards in each file, to tell whether its
                // directory was really written.
                Array description = text("writtenAtExit");
                gate.set(id.get(), TIFFTAG_IMAGEDESCRIPTION, description.get());
            }
            // Declared outside the block because the result is judged after the failing
            // allocations have ended.
            CallResult r;
            bool failed = false;
            {
                // Covers the exit hook and nothing more. The setup before it and the checks after
                // it also allocate and must not be the ones to fail.
                korvel::test::FailingAllocation failing(gate.module().path(), n);
                r = gate.module().clear();
                // Has to be asked while the object still exists, which is until the end of this
                // block.
                failed = failing.failed();
            }
            // True when each file either contains the marker or is named in a warning with the
            // close failure identifier, so no file is lost silently.
            const bool whole = korvel::test::everyFileWrittenOrNamed(files, "writtenAtExit", r.warnings,
                                                                     "KORVEL:tiffgate:close:failure");
            std::printf("%s", errorOf(r).c_str());
            // No allocation failed in this round, so the hook ran undisturbed. It must then have
            // succeeded outright and accounted for both files.
            if (!failed) return r.ok() && whole ? AllocationOutcome::completed : AllocationOutcome::wrong;
            // With a failure, the hook may still have managed or may report its own out-of-memory
            // error. Any other error is wrong, and so is a file left unaccounted for.
            return whole && (r.ok() || errorOf(r) == "KORVEL:tiffgate:outOfMemory") ? AllocationOutcome::failedAsOwnError : AllocationOutcome::wrong;
        },
        "the exit hook", 2000);
}

TEST_F(TiffGateway, LibtiffWarningsBecomeEnvironmentWarnings) {
    const auto path = dir / "unknown.tif";
    // Tag 65000 is in the private range and unknown to libtiff, which makes it warn while reading
    // the directory.
    oracle("import tifffile\ntifffile.imwrite(r'" + path.string() +
           "', np.zeros((4,4),np.uint8), extratags=[(65000,'s',0,'odd',True)])\n");
    // Opened through the plain call because the warnings of the opening itself are what is
    // examined.
    Array p = text(path.string()), mode = text("r");
    CallResult r = gate.call("open", {p.get(), mode.get()});
    ASSERT_OK(r);
    ASSERT_EQ(r.warnings.size(), 1u);
    // The name of the libtiff function that warned becomes part of the identifier, and it also
    // leads the message.
    EXPECT_EQ(r.warnings[0].identifier, "KORVEL:tiffgate:TIFFReadDirectory:libraryWarning");
    EXPECT_EQ(r.warnings[0].message, "TIFFReadDirectory: Unknown field with tag 65000 (0xfde8) encountered.");
    gate.close(r.output(0));
}

namespace {
// At file level because a tag extender is a plain function pointer without a place for context, so
// the count has nowhere else to live.
int foreignExtenderCalls = 0;
void foreignExtender(TIFF*) { ++foreignExtenderCalls; }
}  // namespace

// libtiff has one global tag extender and one global warning handler. The module must call the
// extender it found and put both back when it goes, or libtiff would later call into unloaded
// code.
TEST_F(TiffGateway, GeoTiffExtenderChainsToTheOneBeforeAndIsRemovedAtUnload) {
    // The module loaded by the fixture has not opened anything yet.
    const TIFFExtendProc before = TIFFSetTagExtender(foreignExtender);
    // A null handler is easy to recognize later: finding it again proves that the module put back
    // what it had found.
    const TIFFErrorHandler warningsBefore = TIFFSetWarningHandler(nullptr);
    const auto path = grayFile("g.tif", 8, 8);
    // Counts from here, so that just the two openings in the loop matter.
    foreignExtenderCalls = 0;
    // Opening twice shows that the module does not hook itself in again each time, which would
    // make the chain longer or lead it back to itself.
    for (int i = 0; i < 2; ++i) {
        Array id = gate.open(path, "r");
        // The GeoTIFF fields are known: an absent one is "not set", not "unknown".
        EXPECT_EQ(errorOf(gate.get(id.get(), 33550)), "KORVEL:tiffgate:getField:countpDoubleppTagRetrievalFailed");
        gate.close(id.get());
    }
    EXPECT_EQ(foreignExtenderCalls, 2);
    // Takes the module out of the gateway and destroys it, so the gateway cannot be used for the
    // rest of the test.
    gate.release().reset();  // unload
    // Setting returns the extender in force, so this one line both checks that the foreign one is
    // back and restores the state from before the test.
    EXPECT_EQ(TIFFSetTagExtender(before), foreignExtender);
    // libtiff's warning handler is no longer the module's own.
    EXPECT_EQ(TIFFSetWarningHandler(warningsBefore), nullptr);
}

TEST_F(TiffGateway, DirectoriesAndNumbering) {
    const auto path = grayFile("pages.tif", 20, 40, 2);
    Array id = gate.open(path, "r");
    Array zero = num(0), big = num(65537), oneAndHalf = num(1.5), two = num(2);
    // Gives -1 after a failed call, which matches none of the expected values, so the test reports
    // a mismatch instead of reading an output that is not there.
    auto scalar = [&](const char* command) {
        CallResult r = gate.call(command, {id.get()});
        EXPECT_OK(r);
        return r.ok() ? krGetScalar(r.output(0)) : -1.0;
    };
    // Directories count from 1 here, whereas libtiff counts from 0.
    EXPECT_EQ(scalar("currentDirectory"), 1);
    EXPECT_EQ(scalar("lastDirectory"), 0);
    // 40 rows in strips of 16 make 3, the last of 8 rows.
    EXPECT_EQ(scalar("numberOfStrips"), 3);
    EXPECT_EQ(scalar("isTiled"), 0);
    // 0 is refused as a value before libtiff is asked. 65537 gets a different identifier for being
    // too large, and 9 further down is a proper number for which the file has no directory.
    EXPECT_EQ(errorOf(gate.call("setDirectory", {id.get(), zero.get()})),
              "KORVEL:tiffgate:unpackDirectoryNumber:illegalValue");
    EXPECT_EQ(errorOf(gate.call("setDirectory", {id.get(), big.get()})),
              "KORVEL:tiffgate:unpackDirectoryNumber:outOfRange");
    EXPECT_OK(gate.call("setDirectory", {id.get(), two.get()}, 0));
    EXPECT_EQ(scalar("currentDirectory"), 2);
    EXPECT_EQ(scalar("lastDirectory"), 1);
    // The second directory is the last, so there is no next one, and that is an error rather than
    // a silent stay.
    CallResult past = gate.call("readDirectory", {id.get()}, 0);
    EXPECT_EQ(errorOf(past), "KORVEL:tiffgate:readDirectory:failure");
    EXPECT_EQ(past.error->message, "Unable to read the next directory.");
    // The fraction is dropped, so 1.5 means directory 1. It also shows that the file can still be
    // used after the failed read.
    EXPECT_OK(gate.call("setDirectory", {id.get(), oneAndHalf.get()}, 0));
    EXPECT_EQ(scalar("currentDirectory"), 1);
    CallResult missing = gate.call("setDirectory", {id.get(), Array(krCreateDoubleScalar(9)).get()}, 0);
    EXPECT_EQ(errorOf(missing), "KORVEL:tiffgate:setDirectory:failure");
    EXPECT_EQ(missing.error->message, "Unable to change to directory with dirnum = 9.");

    // Rows beyond the image give the last strip; a plane is refused on a contiguous image.
    Array row1 = num(1), row17 = num(17), row500 = num(500), plane = num(1), rowNeg = num(-5);
    EXPECT_EQ(krGetScalar(gate.call("computeStrip", {id.get(), row1.get()}).output(0)), 1);
    // Rows and strips both count from 1: (17 - 1) / 16 + 1 = 2, so row 17 is the first of the
    // second strip.
    EXPECT_EQ(krGetScalar(gate.call("computeStrip", {id.get(), row17.get()}).output(0)), 2);
    // Held to the last row, 40, which gives (40 - 1) / 16 + 1 = 3. A row below 1 is not adjusted
    // in this way but refused.
    EXPECT_EQ(krGetScalar(gate.call("computeStrip", {id.get(), row500.get()}).output(0)), 3);
    EXPECT_EQ(errorOf(gate.call("computeStrip", {id.get(), row1.get(), plane.get()})),
              "KORVEL:tiffgate:unpack_tsample_t:sampleParameterNotAllowedInChunkyCase");
    EXPECT_EQ(errorOf(gate.call("computeStrip", {id.get(), rowNeg.get()})), "KORVEL:tiffgate:rowNumberOutOfRange");
    EXPECT_EQ(errorOf(gate.call("computeStrip", {id.get(), plane.get(), plane.get(), plane.get()})),
              "KORVEL:tiffgate:tooManyInputs");
    // This file has no SubIFDs tag, so the refusal comes before any offset is compared.
    EXPECT_EQ(errorOf(gate.call("setSubDirectory", {id.get(), row1.get()})), "KORVEL:tiffgate:noSubDirectories");
    gate.close(id.get());
}

// The counterpart to the contiguous file above: with separate planes the plane argument is
// required, and tile numbers run through one plane after the other.
TEST_F(TiffGateway, PlanesTilesAndSubDirectories) {
    const auto path = dir / "planes.tif";
    oracle("import tifffile\nwith tifffile.TiffWriter(r'" + path.string() + "') as w:\n"
           "    w.write(pattern(np.uint8,(3,40,100)), planarconfig='separate', photometric='rgb', tile=(16,32),"
           " subifds=1)\n"
           "    w.write(pattern(np.uint8,(3,20,50)), planarconfig='separate', photometric='rgb', tile=(16,32))\n");
    Array id = gate.open(path, "r");
    Array pixel = row({1, 1}), far = row({1000, 1000}), plane2 = num(2), plane9 = num(9), plane0 = num(0),
          wrong = row({1, 2, 3}), rowAsText = text("ab");
    auto tile = [&](std::initializer_list<const krArray*> args) {
        CallResult r = gate.call("computeTile", args);
        EXPECT_OK(r);
        return r.ok() ? krGetScalar(r.output(0)) : -1.0;
    };
    // 4 tiles across, 3 down, per plane.
    EXPECT_EQ(tile({id.get(), pixel.get(), plane2.get()}), 13);
    // Both the pixel and the plane are held to the largest there is: plane 3 of 3 gives 2 * 12 +
    // 12 = 36.
    EXPECT_EQ(tile({id.get(), far.get(), plane9.get()}), 36);  // last tile of the last plane
    EXPECT_EQ(errorOf(gate.call("computeTile", {id.get(), pixel.get()})),
              "KORVEL:tiffgate:unpack_tsample_t:sampleParameterRequired");
    // Too large is adjusted, but 0 is refused, because planes count from 1.
    EXPECT_EQ(errorOf(gate.call("computeTile", {id.get(), pixel.get(), plane0.get()})),
              "KORVEL:tiffgate:unpack_tsample_t:planeOutOfBounds");
    EXPECT_EQ(errorOf(gate.call("computeTile", {id.get(), pixel.get(), rowAsText.get()})),
              "KORVEL:tiffgate:unpack_tsample_t:wrongPlaneDatatype");
    EXPECT_EQ(errorOf(gate.call("computeTile", {id.get(), wrong.get(), plane2.get()})),
              "KORVEL:tiffgate:computeTile:wrongPixelCount");
    // The text has two characters, which is the right number of elements, so it is the class that
    // is refused.
    EXPECT_EQ(errorOf(gate.call("computeTile", {id.get(), rowAsText.get(), plane2.get()})),
              "KORVEL:tiffgate:computeTile:wrongPixelDatatype");
    // Pixel coordinates count from 1 too. One of the two being 0 is enough.
    Array zeroPixel = row({0, 1});
    EXPECT_EQ(errorOf(gate.call("computeTile", {id.get(), zeroPixel.get(), plane2.get()})),
              "KORVEL:tiffgate:unpackPixelXY:coordinatesOutOfRange");

    CallResult sub = gate.get(id.get(), 330);
    ASSERT_OK(sub);
    // The script asked for one sub-image, so there is one offset.
    ASSERT_EQ(krGetNumberOfElements(sub.output(0)), 1u);
    const double offset = krGetScalar(sub.output(0));
    // A believable number close to the real one, but not in the list. It must be refused by
    // comparison with the tag, not by trying to read a directory there.
    Array wrongOffset = num(offset + 2), goodOffset = num(offset), text2 = text("x");
    EXPECT_EQ(errorOf(gate.call("setSubDirectory", {id.get(), wrongOffset.get()})),
              "KORVEL:tiffgate:noSuchSubDirectory");
    EXPECT_EQ(errorOf(gate.call("setSubDirectory", {id.get(), text2.get()})),
              "KORVEL:tiffgate:unpackDirectoryOffset:badType");
    // Takes the offset just as getField returned it, which is how the two commands are meant to be
    // joined.
    ASSERT_OK(gate.call("setSubDirectory", {id.get(), goodOffset.get()}, 0));
    CallResult width = gate.get(id.get(), 256);
    ASSERT_OK(width);
    // The main image is 100 wide, so 50 proves that the sub-directory is now the current one.
    EXPECT_EQ(krGetScalar(width.output(0)), 50);  // tifffile writes the sub-image of the second write
    gate.close(id.get());
}
