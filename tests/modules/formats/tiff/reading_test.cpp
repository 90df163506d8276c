// Files made by tifffile, tiffcp and tiffset read through the module, and
// damaged files that must fail with the module's errors, never crash.
#include <fstream>
#include <random>
#include <tuple>

#include "tiff_test_support.h"

using namespace tiffgate_test;
using testing::HasSubstr;

namespace {

std::string py(const std::filesystem::path& p) { return "r'" + p.string() + "'"; }

// Every element of a block equals the pattern at (r0 + i, c0 + j, k0 + k).
void expectPattern(const krArray* a, krClassID cls, std::size_t n, std::size_t m, std::size_t p, std::size_t r0,
                   std::size_t c0, std::size_t k0) {
    ASSERT_EQ(krGetClassID(a), cls);
    const size_t* d = krGetDimensions_730(a);
    ASSERT_EQ(d[0], n);
    ASSERT_EQ(d[1], m);
    ASSERT_EQ(krGetNumberOfElements(a), n * m * (p ? p : 1));
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < (p ? p : 1); ++k)
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < n; ++i) wrong += elementAt(a, i, j, k) != patternValue(cls, r0 + i, c0 + j, k0 + k);
    EXPECT_EQ(wrong, 0u);
}

class TiffReading : public testing::Test {
protected:
    korvel::test::TempDir dir;
    Gate gate;

    CallResult read(const char* command, const krArray* id, double number, int nlhs = 1) {
        Array n = num(number);
        return gate.call(command, {id, n.get()}, nlhs);
    }
};

// Python of the damaged-file tests: patch(path, tag name, {index: value})
// overwrites elements of a tag's value where the file keeps it;
// setLong(path, tag name, value) makes a classic file's one-value entry a
// LONG of that value.
const std::string kPatchTag =
    "import os, struct, tifffile\n"
    "def patch(path, name, values):\n"
    "    with tifffile.TiffFile(path) as t:\n"
    "        tag = t.pages[0].tags[name]\n"
    "        at, code = tag.valueoffset, t.byteorder + {3: 'H', 4: 'I', 16: 'Q'}[int(tag.dtype)]\n"
    "    with open(path, 'r+b') as f:\n"
    "        for index, value in values.items():\n"
    "            f.seek(at + index * struct.calcsize(code)); f.write(struct.pack(code, value))\n"
    "def setLong(path, name, value):\n"
    "    with tifffile.TiffFile(path) as t:\n"
    "        at, order = t.pages[0].tags[name].offset, t.byteorder\n"
    "    with open(path, 'r+b') as f:\n"
    "        f.seek(at + 2); f.write(struct.pack(order + 'HII', 4, 1, value))\n";

}  // namespace

TEST_F(TiffReading, FilesOfTheToolsGiveTheirValues) {
    const auto rgb = dir / "rgb.tif", planes = dir / "planes.tif", wide = dir / "wide.tif", one = dir / "one.tif",
               bilevel = dir / "bilevel.tif", palette = dir / "palette.tif", lzwTiles = dir / "lzw-tiles.tif";
    oracle("import tifffile\n"
           "tifffile.imwrite(" + py(rgb) + ", pattern(np.uint8, (40, 30, 3)), photometric='rgb', rowsperstrip=16)\n"
           "tifffile.imwrite(" + py(planes) + ", np.moveaxis(pattern(np.uint16, (10, 7, 3)), -1, 0).copy(), photometric='rgb',"
           " planarconfig='separate', rowsperstrip=5)\n"
           "tifffile.imwrite(" + py(wide) + ", pattern(np.int16, (20, 100)), tile=(64, 64))\n"
           "tifffile.imwrite(" + py(one) + ", pattern(np.float32, (5, 9)))\n"
           "tifffile.imwrite(" + py(bilevel) + ", pattern(np.bool_, (9, 13)), rowsperstrip=9)\n"
           "i = np.arange(256)\n"
           "tifffile.imwrite(" + py(palette) + ", pattern(np.uint8, (6, 6)), photometric='palette',"
           " colormap=np.array([i * 257, (255 - i) * 257, i * 0], np.uint16),"
           " extratags=[(301, 'H', 768, list(range(768)), True)])\n");
    runTool({"/usr/bin/tiffcp", "-c", "lzw", "-t", "-w", "16", "-l", "16", rgb.string(), lzwTiles.string()});

    // 8-bit RGB, RowsPerStrip 16, ImageLength 40: strip 3 has 8 rows, strip 4 does not exist.
    Array id = gate.open(rgb, "r");
    CallResult s3 = read("readEncodedStrip", id.get(), 3);
    ASSERT_OK(s3);
    expectPattern(s3.output(0), krUINT8_CLASS, 8, 30, 3, 32, 0, 0);
    CallResult s4 = read("readEncodedStrip", id.get(), 4);
    EXPECT_EQ(errorOf(s4), "KORVEL:tiffgate:readEncodedStrip:badStripNumber");
    EXPECT_EQ(s4.error->message, "The strip number must be between 1 and 3.");
    EXPECT_EQ(errorOf(read("readEncodedTile", id.get(), 1)), "KORVEL:tiffgate:readEncodedTile:strippedImage");
    EXPECT_EQ(errorOf(read("readEncodedStrip", id.get(), 0)), "KORVEL:tiffgate:unpack_tstrip_t:illegalValue");
    Array bigImage = patternImage(krUINT8_CLASS, 16, 30, 3), n1 = num(1);
    EXPECT_EQ(errorOf(gate.call("writeEncodedStrip", {id.get(), n1.get(), bigImage.get()}, 0)),
              "KORVEL:tiffgate:writeEncodedStrip:failure");
    gate.close(id.get());

    // The same pixels after tiffcp made LZW tiles of them.
    id = gate.open(lzwTiles, "r");
    CallResult t4 = read("readEncodedTile", id.get(), 4);  // second row of tiles, last column: 14 wide
    ASSERT_OK(t4);
    expectPattern(t4.output(0), krUINT8_CLASS, 16, 14, 3, 16, 16, 0);
    CallResult t6 = read("readEncodedTile", id.get(), 6);  // last row: 8 rows
    ASSERT_OK(t6);
    expectPattern(t6.output(0), krUINT8_CLASS, 8, 14, 3, 32, 16, 0);
    EXPECT_EQ(errorOf(read("readEncodedStrip", id.get(), 1)), "KORVEL:tiffgate:readEncodedStrip:tiledImage");
    EXPECT_EQ(errorOf(read("readEncodedTile", id.get(), 7)), "KORVEL:tiffgate:readEncodedTile:badTileNumber");
    EXPECT_EQ(errorOf(gate.get(id.get(), 273)), "KORVEL:tiffgate:retrievePerTilePerStrip:tiledImage");
    EXPECT_EQ(valuesOf(gate.get(id.get(), 325).output(0)).size(), 6u);
    EXPECT_EQ(krGetScalar(gate.get(id.get(), 259).output(0)), 5);
    gate.close(id.get());

    // Separate planes of 10 rows in strips of 5: strips 2, 4 and 6 end their planes.
    id = gate.open(planes, "r");
    EXPECT_EQ(valuesOf(gate.get(id.get(), 273).output(0)).size(), 6u);
    for (int strip = 1; strip <= 6; ++strip) {
        CallResult r = read("readEncodedStrip", id.get(), strip);
        ASSERT_OK(r);
        expectPattern(r.output(0), krUINT16_CLASS, 5, 7, 0, (strip - 1) % 2 * 5, 0, (strip - 1) / 2);
    }
    gate.close(id.get());

    // A 100-wide image in 64-wide tiles: the second tile of a row has 36 columns.
    id = gate.open(wide, "r");
    CallResult t2 = read("readEncodedTile", id.get(), 2, 1);
    ASSERT_OK(t2);
    expectPattern(t2.output(0), krINT16_CLASS, 20, 36, 0, 0, 64, 0);
    CallResult t2extra = gate.call("readEncodedTile", {id.get(), num(2).get(), text("unused").get()});
    EXPECT_OK(t2extra);
    gate.close(id.get());

    id = gate.open(one, "r");
    CallResult only = read("readEncodedStrip", id.get(), 1);
    ASSERT_OK(only);
    expectPattern(only.output(0), krSINGLE_CLASS, 5, 9, 0, 0, 0, 0);
    CallResult s2 = read("readEncodedStrip", id.get(), 2);
    EXPECT_EQ(s2.error->message, "The strip number must be 1.");
    gate.close(id.get());

    id = gate.open(bilevel, "r");
    CallResult bits = read("readEncodedStrip", id.get(), 1);
    ASSERT_OK(bits);
    expectPattern(bits.output(0), krLOGICAL_CLASS, 9, 13, 0, 0, 0, 0);
    gate.close(id.get());

    // Palette: the colormap scaled to 0..1 and the transfer function's three tables.
    id = gate.open(palette, "r");
    CallResult cm = gate.get(id.get(), 320);
    ASSERT_OK(cm);
    ASSERT_EQ(krGetM(cm.output(0)), 256u);
    EXPECT_DOUBLE_EQ(elementAt(cm.output(0), 255, 0), 1.0);
    EXPECT_DOUBLE_EQ(elementAt(cm.output(0), 0, 1), 1.0);
    EXPECT_DOUBLE_EQ(elementAt(cm.output(0), 100, 1), 155 / 255.0);
    CallResult tf = gate.get(id.get(), 301);
    ASSERT_OK(tf);
    ASSERT_EQ(krGetM(tf.output(0)), 1u);  // one sample per pixel: one table, as a row
    ASSERT_EQ(krGetN(tf.output(0)), 256u);
    EXPECT_EQ(elementAt(tf.output(0), 0, 255), 255);
    expectPattern(read("readEncodedStrip", id.get(), 1).output(0), krUINT8_CLASS, 6, 6, 0, 0, 0, 0);
    gate.close(id.get());
}

TEST_F(TiffReading, TagsSetByTiffset) {
    const auto path = dir / "set.tif";
    oracle("import tifffile\ntifffile.imwrite(" + py(path) +
           ", np.zeros((4, 4), np.uint8), metadata=None, extratags=[(32781, 's', 0, 'first', True)])\n");
    runTool({"/usr/bin/tiffset", "-s", "270", "described by tiffset", path.string()});
    runTool({"/usr/bin/tiffset", "-s", "32781", "image-7", path.string()});
    runTool({"/usr/bin/tiffset", "-s", "305", "tiffset", path.string()});
    Array id = gate.open(path, "r");
    EXPECT_EQ(textOf(gate.get(id.get(), 270).output(0)), "described by tiffset");
    EXPECT_EQ(textOf(gate.get(id.get(), 305).output(0)), "tiffset");
    // ImageID is not one of libtiff's own fields: it comes back by the count libtiff keeps with it.
    CallResult image = gate.get(id.get(), 32781);
    ASSERT_OK(image);
    EXPECT_EQ(textOf(image.output(0)), "image-7");
    gate.close(id.get());
}

namespace {

std::string contents(const std::filesystem::path& p) { return korvel::test::readFile(p); }

void save(const std::filesystem::path& p, const std::string& bytes) { korvel::test::writeFile(p, bytes); }

}  // namespace

TEST_F(TiffReading, DamagedFilesFailWithTheModulesErrors) {
    const auto good = dir / "good.tif";
    oracle("import tifffile\ntifffile.imwrite(" + py(good) +
           ", pattern(np.uint8, (32, 32)), rowsperstrip=8, compression='zlib')\n");
    const std::string bytes = contents(good);

    // Garbage for a header.
    const auto garbage = dir / "garbage.tif";
    save(garbage, "II*\0garbage");
    Array p = text(garbage.string()), mode = text("r");
    EXPECT_EQ(errorOf(gate.call("open", {p.get(), mode.get()})), "KORVEL:tiffgate:open:unableToOpenFile");

    // Compressed data overwritten: the decode fails and the read says so
    // instead of handing back zeros.
    Array id = gate.open(good, "r");
    CallResult offsets = gate.get(id.get(), 273);
    ASSERT_OK(offsets);
    const std::size_t second = static_cast<std::size_t>(valuesOf(offsets.output(0))[1]);
    gate.close(id.get());
    std::string broken = bytes;
    for (std::size_t i = second; i < second + 12; ++i) broken[i] = static_cast<char>(0xA5);
    const auto damaged = dir / "damaged.tif";
    save(damaged, broken);
    id = gate.open(damaged, "r");
    CallResult r = read("readEncodedStrip", id.get(), 2);
    EXPECT_EQ(errorOf(r), "KORVEL:tiffgate:readEncodedStrip:failure");
    EXPECT_EQ(r.error->message, "Unable to read strip #2.");
    EXPECT_OK(read("readEncodedStrip", id.get(), 1));
    gate.close(id.get());

    // Cut off inside the strips.
    const auto cut = dir / "cut.tif";
    save(cut, bytes.substr(0, second + 4));
    Array cp = text(cut.string());
    CallResult opened = gate.call("open", {cp.get(), mode.get()});
    if (opened.ok()) {
        EXPECT_EQ(errorOf(read("readEncodedStrip", opened.output(0), 4)), "KORVEL:tiffgate:readEncodedStrip:failure");
        gate.close(opened.output(0));
    } else {
        EXPECT_EQ(errorOf(opened), "KORVEL:tiffgate:open:unableToOpenFile");
    }
}

// Uncompressed blocks: samples of the other byte order come out swapped,
// and a last block cut short fails instead of coming out partly made up.
TEST_F(TiffReading, UncompressedBlocksByteOrderAndShortFiles) {
    const auto bigEndian = dir / "big-endian.tif", strips = dir / "strips.tif", tiles = dir / "tiles.tif";
    oracle("import tifffile\n"
           "tifffile.imwrite(" + py(bigEndian) + ", pattern(np.uint16, (12, 10, 3)), photometric='rgb', byteorder='>',"
           " rowsperstrip=5)\n"
           "tifffile.imwrite(" + py(strips) + ", pattern(np.int32, (12, 10)), rowsperstrip=5)\n"
           "tifffile.imwrite(" + py(tiles) + ", pattern(np.float64, (20, 40)), tile=(16, 16))\n");
    Array id = gate.open(bigEndian, "r");
    CallResult last = read("readEncodedStrip", id.get(), 3);
    ASSERT_OK(last);
    expectPattern(last.output(0), krUINT16_CLASS, 2, 10, 3, 10, 0, 0);
    gate.close(id.get());

    // The last strip holds 2 rows of 10 int32; a tile is always stored whole.
    const std::tuple<std::filesystem::path, const char*, int, double, std::size_t> cases[] = {
        {strips, "readEncodedStrip", 3, 273, 2 * 10 * 4}, {tiles, "readEncodedTile", 6, 324, 16 * 16 * 8}};
    for (const auto& [path, command, number, offsetsTag, blockBytes] : cases) {
        id = gate.open(path, "r");
        CallResult offsets = gate.get(id.get(), offsetsTag);
        ASSERT_OK(offsets);
        const std::size_t lastOffset = static_cast<std::size_t>(valuesOf(offsets.output(0)).back());
        CallResult whole = read(command, id.get(), number);
        ASSERT_OK(whole);
        gate.close(id.get());
        // Cut one byte short of the last block's end (the directory comes first).
        const std::string bytes = contents(path);
        ASSERT_LE(lastOffset + blockBytes, bytes.size());
        const auto cut = dir / "cut.tif";
        save(cut, bytes.substr(0, lastOffset + blockBytes - 1));
        id = gate.open(cut, "r");
        EXPECT_EQ(errorOf(read(command, id.get(), number)), std::string("KORVEL:tiffgate:") + command + ":failure")
            << path;
        gate.close(id.get());
    }
    id = gate.open(tiles, "r");
    expectPattern(read("readEncodedTile", id.get(), 6).output(0), krDOUBLE_CLASS, 4, 8, 0, 16, 32, 0);
    gate.close(id.get());
}

// Files with bytes changed at random go through every reading command:
// whatever libtiff makes of them, the module answers without crashing
// (the sanitizer build watches memory).
TEST_F(TiffReading, RandomlyDamagedFilesNeverCrash) {
    const auto strips = dir / "strips.tif";
    const auto tiles = dir / "tiles.tif";
    oracle("import tifffile\n"
           "tifffile.imwrite(" + py(strips) + ", pattern(np.uint16, (24, 20, 3)), photometric='rgb', rowsperstrip=8,"
           " compression='zlib', extratags=[(34735,'H',8,[1,1,0,1,1024,0,1,2],True),(33550,'d',3,[1.,2.,3.],True)])\n"
           "tifffile.imwrite(" + py(tiles) + ", pattern(np.uint8, (3, 40, 40)), planarconfig='separate',"
           " photometric='rgb', tile=(16, 16))\n");
    const std::vector<double> tags = {254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 284, 301, 320, 322, 323,
                                      324, 325, 330, 333, 338, 339, 340, 34735, 33550, 33922, 34737, 700, 34377};
    std::mt19937 random(20261214);
    Array mode = text("r");
    int opened = 0;
    for (const auto& source : {strips, tiles}) {
        const std::string bytes = contents(source);
        for (int variant = 0; variant < 40; ++variant) {
            std::string damaged = bytes;
            for (int flips = 0; flips < 4; ++flips) {
                damaged[random() % damaged.size()] = static_cast<char>(random() & 0xFF);
            }
            const auto path = dir / "fuzz.tif";
            save(path, damaged);
            Array p = text(path.string());
            CallResult o = gate.call("open", {p.get(), mode.get()});
            if (!o.ok()) continue;
            ++opened;
            const krArray* id = o.output(0);
            for (double tag : tags) gate.get(id, tag);
            for (const char* command : {"numberOfStrips", "numberOfTiles", "isTiled", "lastDirectory"}) {
                gate.call(command, {id});
            }
            for (double n = 1; n <= 8; ++n) {
                read("readEncodedStrip", id, n, 3);
                read("readEncodedTile", id, n, 3);
            }
            gate.call("readDirectory", {id}, 0);
            gate.close(id);
        }
    }
    EXPECT_GT(opened, 0);
}

// Uncompressed blocks of a file opened "r" are taken from the mapped file;
// "rm" (no mapping) and "r+" keep libtiff's decoding. Both roads give the
// same arrays, partial last strips and tiles included, and samples of the
// other byte order (libtiff's road) come out swapped on both.
TEST_F(TiffReading, UncompressedBlocksAgreeInPlaceAndThroughLibtiff) {
    const auto strips = dir / "strips.tif", tiles = dir / "tiles.tif", planes = dir / "planes.tif",
               swapped = dir / "swapped.tif", bilevel = dir / "bilevel.tif";
    oracle("import tifffile\n"
           "tifffile.imwrite(" + py(strips) + ", pattern(np.uint8, (37, 30, 3)), photometric='rgb', rowsperstrip=8)\n"
           "tifffile.imwrite(" + py(tiles) + ", pattern(np.uint8, (40, 50, 3)), photometric='rgb', tile=(16, 32))\n"
           "tifffile.imwrite(" + py(planes) + ", np.moveaxis(pattern(np.int16, (21, 19, 3)), -1, 0).copy(),"
           " photometric='rgb', planarconfig='separate', tile=(16, 16))\n"
           "tifffile.imwrite(" + py(swapped) + ", pattern(np.float32, (11, 7)), byteorder='>', rowsperstrip=4)\n"
           "tifffile.imwrite(" + py(bilevel) + ", pattern(np.bool_, (19, 13)), rowsperstrip=6)\n");
    struct File {
        std::filesystem::path path;
        const char* command;
        double blocks;
    };
    const File files[] = {{strips, "readEncodedStrip", 5},
                          {tiles, "readEncodedTile", 6},
                          {planes, "readEncodedTile", 12},
                          {swapped, "readEncodedStrip", 3},
                          {bilevel, "readEncodedStrip", 4}};
    for (const File& f : files) {
        Array inPlace = gate.open(f.path, "r"), mapless = gate.open(f.path, "rm"), update = gate.open(f.path, "r+");
        for (double b = 1; b <= f.blocks; ++b) {
            CallResult a = read(f.command, inPlace.get(), b), c = read(f.command, mapless.get(), b),
                       u = read(f.command, update.get(), b);
            ASSERT_OK(a);
            ASSERT_OK(c);
            ASSERT_OK(u);
            for (const CallResult* other : {&c, &u}) {
                const krArray* x = a.output(0);
                const krArray* y = other->output(0);
                EXPECT_EQ(krGetClassID(x), krGetClassID(y));
                EXPECT_EQ(krGetNumberOfDimensions_730(x), krGetNumberOfDimensions_730(y));
                EXPECT_EQ(krGetDimensions_730(x)[0], krGetDimensions_730(y)[0]);
                EXPECT_EQ(krGetDimensions_730(x)[1], krGetDimensions_730(y)[1]);
                EXPECT_EQ(valuesOf(x), valuesOf(y)) << f.path << " block " << b;
            }
        }
        for (const Array* id : {&inPlace, &mapless, &update}) gate.close(id->get());
    }
    // The last blocks against the pattern itself.
    Array id = gate.open(strips, "r");
    expectPattern(read("readEncodedStrip", id.get(), 5).output(0), krUINT8_CLASS, 5, 30, 3, 32, 0, 0);
    gate.close(id.get());
    id = gate.open(tiles, "r");
    expectPattern(read("readEncodedTile", id.get(), 6).output(0), krUINT8_CLASS, 8, 18, 3, 32, 32, 0);
    gate.close(id.get());
    id = gate.open(planes, "r");
    expectPattern(read("readEncodedTile", id.get(), 12).output(0), krINT16_CLASS, 5, 3, 0, 16, 16, 2);
    gate.close(id.get());
    id = gate.open(swapped, "r");
    expectPattern(read("readEncodedStrip", id.get(), 3).output(0), krSINGLE_CLASS, 3, 7, 0, 8, 0, 0);
    gate.close(id.get());
}

// Strip and tile offsets or byte counts that reach past the end of the file
// (or wrap around it) fail the read on either road, and the blocks that
// are whole still read. A byte count beyond the end after a whole tile
// fails in a mapped file, as libtiff has it, and reads without the mapping.
TEST_F(TiffReading, BlocksBeyondTheEndOfTheFileFail) {
    const auto strips = dir / "strips.tif", tiles = dir / "tiles.tif";
    oracle(kPatchTag +
           "tifffile.imwrite(" + py(strips) + ", pattern(np.uint8, (24, 20, 3)), photometric='rgb', rowsperstrip=8)\n"
           "tifffile.imwrite(" + py(tiles) + ", pattern(np.uint16, (32, 32)), tile=(16, 16))\n"
           "size = os.path.getsize(" + py(strips) + ")\n"
           "patch(" + py(strips) + ", 'StripOffsets', {1: size + 4096, 2: 0xFFFFFF00})\n"
           "patch(" + py(tiles) + ", 'TileByteCounts', {3: 0xFFF0})\n"
           "patch(" + py(tiles) + ", 'TileOffsets', {2: os.path.getsize(" + py(tiles) + ") - 100})\n");
    for (const char* mode : {"r", "rm"}) {
        Array id = gate.open(strips, mode);
        expectPattern(read("readEncodedStrip", id.get(), 1).output(0), krUINT8_CLASS, 8, 20, 3, 0, 0, 0);
        for (double s : {2.0, 3.0}) {
            CallResult r = read("readEncodedStrip", id.get(), s);
            EXPECT_EQ(errorOf(r), "KORVEL:tiffgate:readEncodedStrip:failure") << mode << " strip " << s;
        }
        gate.close(id.get());
        id = gate.open(tiles, mode);
        expectPattern(read("readEncodedTile", id.get(), 1).output(0), krUINT16_CLASS, 16, 16, 0, 0, 0, 0);
        EXPECT_EQ(errorOf(read("readEncodedTile", id.get(), 3)), "KORVEL:tiffgate:readEncodedTile:failure") << mode;
        CallResult overstated = read("readEncodedTile", id.get(), 4);
        if (std::string(mode) == "r") {
            EXPECT_EQ(errorOf(overstated), "KORVEL:tiffgate:readEncodedTile:failure");
        } else {
            ASSERT_OK(overstated);
            expectPattern(overstated.output(0), krUINT16_CLASS, 16, 16, 0, 16, 16, 0);
        }
        gate.close(id.get());
    }
}

// A directory claiming blocks far larger than the file (a damaged width or
// tile size, a block offset past the end) fails the read before a buffer
// of the claimed size is asked for, uncompressed, with a codec that cannot
// expand the rest of the file that far, or with one libtiff lacks; and an uncompressed block
// stored at an offset that is not a multiple of its sample size still
// reads right.
TEST_F(TiffReading, DamagedSizesFailBeforeTheirBuffersAreAllocated) {
    const auto wide = dir / "wide.tif", deflated = dir / "deflated.tif", lzw = dir / "lzw.tif", tall = dir / "tall.tif",
               zipped = dir / "zipped.tif", unknown = dir / "unknown.tif", odd = dir / "odd.tif";
    oracle("import tifffile\n"
           "rgb = pattern(np.uint16, (32, 32, 3))\n"
           "tifffile.imwrite(" + py(wide) + ", rgb, photometric='rgb', rowsperstrip=8)\n"
           "tifffile.imwrite(" + py(deflated) + ", rgb, photometric='rgb', rowsperstrip=8, compression='zlib')\n"
           "tifffile.imwrite(" + py(tall) + ", rgb, photometric='rgb', tile=(16, 16))\n"
           "tifffile.imwrite(" + py(zipped) + ", rgb, photometric='rgb', tile=(16, 16), compression='zlib')\n"
           "tifffile.imwrite(" + py(unknown) + ", rgb, photometric='rgb', tile=(16, 16))\n"
           "tifffile.imwrite(" + py(odd) + ", pattern(np.int32, (12, 10)), rowsperstrip=12)\n");
    runTool({"/usr/bin/tiffcp", "-c", "lzw", wide.string(), lzw.string()});
    oracle(kPatchTag +
           "for path in (" + py(wide) + ", " + py(deflated) + ", " + py(lzw) + "):\n"
           "    setLong(path, 'ImageWidth', 0xFFFFFFF0)\n"
           "for path in (" + py(tall) + ", " + py(zipped) + ", " + py(unknown) + "):\n"
           "    setLong(path, 'TileWidth', 0xFFF0); setLong(path, 'TileLength', 0x80000000)\n"
           "patch(" + py(zipped) + ", 'TileOffsets', {0: os.path.getsize(" + py(zipped) + ") + 4096})\n"
           "patch(" + py(unknown) + ", 'Compression', {0: 64})\n"
           "with tifffile.TiffFile(" + py(odd) + ") as t:\n"
           "    at = t.pages[0].dataoffsets[0]; size = t.pages[0].databytecounts[0]\n"
           "data = open(" + py(odd) + ", 'rb').read()[at:at + size]\n"
           "with open(" + py(odd) + ", 'ab') as f:\n"
           "    moved = os.path.getsize(" + py(odd) + ") // 4 * 4 + 5; f.write(b'\\0' * (moved - f.tell())); f.write(data)\n"
           "patch(" + py(odd) + ", 'StripOffsets', {0: moved})\n");
    const std::tuple<std::filesystem::path, const char*> damaged[] = {
        {wide, "readEncodedStrip"}, {deflated, "readEncodedStrip"}, {lzw, "readEncodedStrip"},
        {tall, "readEncodedTile"},   {zipped, "readEncodedTile"},   {unknown, "readEncodedTile"}};
    for (const char* mode : {"r", "rm"}) {
        for (const auto& [path, command] : damaged) {
            Array id = gate.open(path, mode);
            EXPECT_EQ(errorOf(read(command, id.get(), 1)), std::string("KORVEL:tiffgate:") + command + ":failure")
                << path << " " << mode;
            gate.close(id.get());
        }
        Array id = gate.open(odd, mode);
        CallResult r = read("readEncodedStrip", id.get(), 1);
        ASSERT_OK(r);
        expectPattern(r.output(0), krINT32_CLASS, 12, 10, 0, 0, 0, 0);
        gate.close(id.get());
    }
}
