// Files written through the module, read back by tifffile and libtiff's
// tools, and read again through the module.
#include <cmath>
#include <sstream>

#include "tiff_test_support.h"

using namespace tiffgate_test;
using testing::HasSubstr;

namespace {

// One file to write: the tag values as they go into the file, the class of the arrays, and what
// the tools should report. Both tests with tables or loops and the helpers below take their sizes
// from it, so the fields must agree with each other.
struct Layout {
    const char* name;
    uint32_t width, length;
    uint16_t bits, samples, photometric, sampleFormat, planar, compression;
    uint32_t rowsPerStrip;            // 0 for tiled images
    // Both are 0 for images in strips.
    uint32_t tileWidth, tileLength;
    krClassID cls;
    // The numpy type the Python check expects. An empty name leaves the file out of that check.
    const char* numpyType;
    std::vector<std::string> toolShows;  // lines of tiffinfo's report

    // A zero in rowsPerStrip is the only mark of a tiled layout, so a layout in strips must give a
    // nonzero value.
    bool tiled() const { return rowsPerStrip == 0; }
    bool separate() const { return planar == 2; }
};

// A strip or tile and its place in the image: first row, column and plane, counted from 0, then
// its size. A p of 0 stands for a two-dimensional array.
struct Block {
    double number;  // 1-based strip or tile number
    std::size_t r0, c0, k0, n, m, p;
};

// Lists the blocks in TIFF numbering: left to right, then top to bottom, then plane by plane. For
// 70 by 50 pixels in 32 by 32 tiles this gives 3 across and 2 down. Tile 6 starts at row 32,
// column 64 and holds 18 rows and 6 columns.
std::vector<Block> blocksOf(const Layout& l) {
    std::vector<Block> blocks;
    const std::size_t planes = l.separate() ? l.samples : 1;
    // Only interleaved samples need a third dimension. Separate planes hold one sample per block,
    // and so does a single-sample image.
    const std::size_t p = l.separate() || l.samples == 1 ? 0 : l.samples;
    // A strip is treated as a tile as wide as the image, so strips and tiles share the same
    // arithmetic and a strip layout has one block across.
    const std::size_t bw = l.tiled() ? l.tileWidth : l.width, bh = l.tiled() ? l.tileLength : l.rowsPerStrip;
    // Rounds up, so a partly filled last block counts: 23 rows in strips of 10 give (23 + 9) / 10
    // = 3.
    const std::size_t across = (l.width + bw - 1) / bw, down = (l.length + bh - 1) / bh;
    // The number runs on over the planes and does not start again. With 20 rows in strips of 10
    // there are two strips per plane, so the second plane begins with strip 3.
    double number = 1;
    for (std::size_t k = 0; k < planes; ++k)
        for (std::size_t y = 0; y < down; ++y)
            for (std::size_t x = 0; x < across; ++x) {
                const std::size_t r0 = y * bh, c0 = x * bw;
                // Cut at the image's edge: with 23 rows, the strip from row 20 holds 3. The
                // subtraction is unsigned but cannot wrap, since each block starts inside the
                // image.
                blocks.push_back({number++, r0, c0, k, std::min(bh, l.length - r0), std::min(bw, l.width - c0), p});
            }
    return blocks;
}

// Sets the tags shared by all layouts. Tags that only some images need, such as the colormap or
// the subsampling, are set by the caller afterwards, but before the first block is written.
void setLayout(Gate& gate, const krArray* id, const Layout& l) {
    gate.set(id, 256, l.width);
    gate.set(id, 257, l.length);
    gate.set(id, 262, l.photometric);
    gate.set(id, 258, l.bits);
    gate.set(id, 277, l.samples);
    gate.set(id, 339, l.sampleFormat);
    gate.set(id, 284, l.planar);
    gate.set(id, 259, l.compression);
    // Strip and tile tags exclude each other: once a tile size is set, libtiff treats the image as
    // tiled.
    if (l.tiled()) {
        gate.set(id, 322, l.tileWidth);
        gate.set(id, 323, l.tileLength);
    } else {
        gate.set(id, 278, l.rowsPerStrip);
    }
}

// Blocks at the edge are handed over at their cut size, so none is larger than its strip or tile
// and no clipping warning may appear. A fatal check here leaves only this function, and the
// calling test goes on.
void writeBlocks(Gate& gate, const krArray* id, const Layout& l) {
    for (const Block& b : blocksOf(l)) {
        Array image = patternBlock(l.cls, b.r0, b.c0, b.k0, b.n, b.m, b.p), number = num(b.number);
        CallResult r = gate.call(l.tiled() ? "writeEncodedTile" : "writeEncodedStrip", {id, number.get(), image.get()}, 0);
        ASSERT_OK(r);
        EXPECT_TRUE(r.warnings.empty());
    }
}

// Every block read through the module equals the pattern.
void expectBlocksReadBack(Gate& gate, const std::filesystem::path& path, const Layout& l) {
    Array id = gate.open(path, "r");
    for (const Block& b : blocksOf(l)) {
        Array number = num(b.number);
        CallResult r = gate.call(l.tiled() ? "readEncodedTile" : "readEncodedStrip", {id.get(), number.get()});
        ASSERT_OK(r);
        const krArray* a = r.output(0);
        ASSERT_EQ(krGetClassID(a), l.cls) << l.name;
        // Blocks at the edge must come back cut to the image, not at full tile size.
        const size_t* d = krGetDimensions_730(a);
        ASSERT_EQ(d[0], b.n) << l.name << " block " << b.number;
        ASSERT_EQ(d[1], b.m) << l.name << " block " << b.number;
        // The element count covers the third dimension without reading d[2], which a
        // two-dimensional array does not have.
        ASSERT_EQ(krGetNumberOfElements(a), b.n * b.m * (b.p ? b.p : 1));
        // Mismatches are counted and reported once per block, since a wrong block could otherwise
        // print a failure for each of its elements.
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < (b.p ? b.p : 1); ++k)
            for (std::size_t j = 0; j < b.m; ++j)
                for (std::size_t i = 0; i < b.n; ++i)
                    wrong += elementAt(a, i, j, k) != patternValue(l.cls, b.r0 + i, b.c0 + j, b.k0 + k);
        EXPECT_EQ(wrong, 0u) << l.name << " block " << b.number;
    }
    gate.close(id.get());
}

// The numbers follow the order of the fields, width before length. The first entry is 30 wide and
// 40 long, so strips of 16 rows give blocks of 16, 16 and 8 rows. Several sizes are no multiple of
// the block size on purpose, to cover the cut blocks at the right and lower edges.
const Layout kLayouts[] = {
    {"rgb8-lzw-strips", 30, 40, 8, 3, 2, 1, 1, 5, 16, 0, 0, krUINT8_CLASS, "uint8",
     {"Compression Scheme: LZW", "Photometric Interpretation: RGB color", "Rows/Strip: 16", "Samples/Pixel: 3"}},
    {"gray16-deflate-tiles", 70, 50, 16, 1, 1, 1, 1, 8, 0, 32, 32, krUINT16_CLASS, "uint16",
     {"Compression Scheme: AdobeDeflate", "Tile Width: 32 Tile Length: 32", "Bits/Sample: 16"}},
    {"rgb8-separate-strips", 25, 20, 8, 3, 2, 1, 2, 1, 10, 0, 0, krUINT8_CLASS, "uint8",
     {"Planar Configuration: separate image planes", "Rows/Strip: 10"}},
    // Each plane ends in a strip of 3 rows, handed to libtiff at its size.
    {"rgb8-separate-short-last-strips", 19, 23, 8, 3, 2, 1, 2, 1, 10, 0, 0, krUINT8_CLASS, "uint8",
     {"Planar Configuration: separate image planes", "Rows/Strip: 10"}},
    {"rgba8-separate-tiles", 40, 36, 8, 3, 2, 1, 2, 32946, 0, 16, 16, krUINT8_CLASS, "uint8",
     {"Planar Configuration: separate image planes", "Compression Scheme: Deflate"}},
    {"float32-strips", 21, 9, 32, 1, 1, 3, 1, 1, 4, 0, 0, krSINGLE_CLASS, "float32",
     {"Sample Format: IEEE floating point", "Bits/Sample: 32"}},
    {"int32-packbits", 11, 7, 32, 1, 1, 2, 1, 32773, 3, 0, 0, krINT32_CLASS, "int32",
     {"Sample Format: signed integer", "Compression Scheme: PackBits"}},
    {"uint32-strips", 5, 6, 32, 1, 1, 1, 1, 1, 6, 0, 0, krUINT32_CLASS, "uint32", {"Bits/Sample: 32"}},
    {"int16-tiles", 20, 18, 16, 1, 0, 2, 1, 1, 0, 16, 16, krINT16_CLASS, "int16",
     {"Photometric Interpretation: min-is-white", "Sample Format: signed integer"}},
    {"int8-strips", 10, 10, 8, 1, 1, 2, 1, 1, 10, 0, 0, krINT8_CLASS, "int8", {"Sample Format: signed integer"}},
    {"double-strips", 7, 5, 64, 1, 1, 3, 1, 8, 2, 0, 0, krDOUBLE_CLASS, "float64",
     {"Bits/Sample: 64", "Sample Format: IEEE floating point"}},
    {"bilevel-strips", 13, 9, 1, 1, 1, 1, 1, 1, 4, 0, 0, krLOGICAL_CLASS, "bool_", {"Bits/Sample: 1"}},
    {"bilevel-fax4", 21, 9, 1, 1, 0, 1, 1, 4, 9, 0, 0, krLOGICAL_CLASS, "", {"Compression Scheme: CCITT Group 4"}},
    {"palette8", 17, 12, 8, 1, 3, 1, 1, 32773, 12, 0, 0, krUINT8_CLASS, "uint8",
     {"Photometric Interpretation: palette color (RGB from colormap)", "Color Map: (present)"}},
};

// A colormap of 256 entries whose values are exact in 16 bits.
Array paletteColormap() {
    // The array is stored by columns, so red fills entries 0 to 255, green 256 to 511 and blue 512
    // to 767.
    std::vector<double> cm(256 * 3);
    for (int i = 0; i < 256; ++i) {
        // Scaled to 16 bits, i / 255 becomes i * 65535 / 255 = i * 257, a whole number, so
        // rounding loses nothing. Entry 1 is stored as 257, which is what the Python check
        // compares with.
        cm[i] = i / 255.0;
        cm[256 + i] = (255 - i) / 255.0;
        cm[512 + i] = (i % 2) ? 1.0 : 0.0;
    }
    return matrix(256, 3, cm);
}

}  // namespace

// Each layout is written, closed, described by tiffinfo and read back through the module. The
// comparison with tifffile is only collected as script text in the loop and runs once at the end,
// so Python starts a single time for all files.
TEST(TiffRoundTrip, WrittenThroughTheModuleReadIdenticallyByTheTools) {
    korvel::test::TempDir dir;
    Gate gate;
    std::string checks = "import tifffile, subprocess\n";
    for (const Layout& l : kLayouts) {
        const auto path = dir / (std::string(l.name) + ".tif");
        Array id = gate.open(path, "w");
        setLayout(gate, id.get(), l);
        // After setLayout, because the size of the map depends on BitsPerSample, and before the
        // first block, because a palette image without a colormap is refused for writing.
        if (l.photometric == 3) {
            Array cm = paletteColormap();
            gate.set(id.get(), 320, cm.get());
        }
        writeBlocks(gate, id.get(), l);
        gate.close(id.get());

        // The tool reads the file from disk, so this has to follow the close, which writes the
        // directory.
        const std::string info = runTool({"/usr/bin/tiffinfo", path.string()});
        for (const std::string& line : l.toolShows) EXPECT_THAT(info, HasSubstr(line)) << l.name;
        expectBlocksReadBack(gate, path, l);

        // No Python check for this layout; the Group 4 file rests on tiffinfo and on the module's
        // own reading.
        if (*l.numpyType == '\0') continue;
        // tifffile has no LZW decoder here: libtiff's own tool undoes it first.
        std::string readable = path.string();
        if (l.compression == 5) {
            readable = (dir / (std::string(l.name) + "-plain.tif")).string();
            runTool({"/usr/bin/tiffcp", "-c", "none", path.string(), readable});
        }
        // numpy counts rows first, so the length comes before the width, and a samples axis is
        // added only when there is more than one.
        const std::string shape = std::to_string(l.length) + "," + std::to_string(l.width) +
                                  (l.samples > 1 ? "," + std::to_string(l.samples) : "");
        checks += "a = tifffile.imread(r'" + readable + "')\n";
        // Separate planes arrive as (samples, rows, columns). The first axis is moved to the end
        // to match the expected shape.
        if (l.separate()) checks += "a = np.moveaxis(a, 0, -1)\n";
        checks += "e = pattern(np." + std::string(l.numpyType) + ", (" + shape + "))\n";
        // The type and shape are compared as well, since array_equal alone would accept equal
        // values of another type. The printed name followed by True is what the loop after the
        // script looks for.
        checks += "print('" + std::string(l.name) + "', a.dtype == e.dtype and a.shape == e.shape and "
                  "np.array_equal(a, e), a.dtype, a.shape)\n";
        if (l.photometric == 3) {
            checks += "cm = tifffile.TiffFile(r'" + readable + "').pages[0].colormap\n"
                      "i = np.arange(256)\n"
                      "print('colormap', np.array_equal(cm, np.array([i * 257, (255 - i) * 257, (i % 2) * 65535])))\n";
        }
    }
    const std::string report = oracle(checks);
    for (const Layout& l : kLayouts) {
        if (*l.numpyType) {
            EXPECT_THAT(report, HasSubstr(std::string(l.name) + " True")) << report;
        }
    }
    EXPECT_THAT(report, HasSubstr("colormap True")) << report;
}

// A 48 by 32 image in two strips of 16 rows. Each strip is written as three images, first in two
// faulty ways and then correctly, and the second strip is read back and compared within JPEG's
// loss.
TEST(TiffRoundTrip, YCbCrWithJpegCompression) {
    korvel::test::TempDir dir;
    Gate gate;
    const auto path = dir / "ycbcr.tif";
    const std::size_t width = 48, length = 32;
    Array id = gate.open(path, "w");
    gate.set(id.get(), 256, width);
    gate.set(id.get(), 257, length);
    gate.set(id.get(), 262, 6);
    gate.set(id.get(), 258, 8);
    gate.set(id.get(), 277, 3);
    gate.set(id.get(), 284, 1);
    gate.set(id.get(), 259, 7);
    gate.set(id.get(), 278, 16);
    // Horizontal factor first: chroma has half the columns and all the rows, so a strip takes 16
    // by 48 for Y and 16 by 24 for Cb and Cr.
    Array sub = row({2, 1});
    gate.set(id.get(), 530, sub.get());
    // Smooth planes survive JPEG nearly unchanged.
    auto plane = [](std::size_t n, std::size_t m, double base, double step) {
        Array a(krCreateNumericMatrix_730(n, m, krUINT8_CLASS, krREAL));
        uint8_t* d = static_cast<uint8_t*>(krGetData(a.get()));
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < n; ++i) d[i + j * n] = static_cast<uint8_t>(base + step * (i + j));
        return a;
    };
    for (double strip : {1.0, 2.0}) {
        // The ramps stay within a byte: Y ends at 40 + 2 * (15 + 47) = 164, Cb at 100 + 38 = 138
        // and Cr at 150 + 38 = 188. A larger step could wrap in the cast and put a sharp edge into
        // the plane.
        Array y = plane(16, width, 40, 2), cb = plane(16, width / 2, 100, 1), cr = plane(16, width / 2, 150, 1);
        Array number = num(strip), single = plane(16, width, 0, 0);
        // The refused calls use the same file and strip as the correct write after them, so that
        // write also shows that a refusal leaves the strip writable.
        EXPECT_EQ(errorOf(gate.call("writeEncodedStrip", {id.get(), number.get(), single.get()}, 0)),
                  "KORVEL:tiffgate:ycbcrRequiresThreeImages");
        // One row short of the 16 that a vertical factor of 1 requires. The other two planes are
        // right, so Cb alone causes the refusal.
        Array wrongCb = plane(15, width / 2, 0, 0);
        EXPECT_EQ(errorOf(gate.call("writeEncodedStrip", {id.get(), number.get(), y.get(), wrongCb.get(), cr.get()}, 0)),
                  "KORVEL:tiffgate:validateImages:badYCbCrDimensions");
        ASSERT_OK(gate.call("writeEncodedStrip", {id.get(), number.get(), y.get(), cb.get(), cr.get()}, 0));
    }
    gate.close(id.get());

    const std::string info = runTool({"/usr/bin/tiffinfo", path.string()});
    EXPECT_THAT(info, HasSubstr("Compression Scheme: JPEG"));
    EXPECT_THAT(info, HasSubstr("Photometric Interpretation: YCbCr"));
    EXPECT_THAT(info, HasSubstr("YCbCr Subsampling: 2, 1"));

    id = gate.open(path, "r");
    Array two = num(2);
    CallResult r = gate.call("readEncodedStrip", {id.get(), two.get()}, 3);
    ASSERT_OK(r);
    ASSERT_EQ(r.outputs.size(), 3u);
    const krArray* planes[3] = {r.output(0), r.output(1), r.output(2)};
    // Must match the base and step values given to the planes at writing. The ramps restart in
    // each strip, so i and j count from the strip's own corner.
    const double base[3] = {40, 100, 150}, step[3] = {2, 1, 1};
    for (int c = 0; c < 3; ++c) {
        const size_t* d = krGetDimensions_730(planes[c]);
        ASSERT_EQ(d[0], 16u);
        ASSERT_EQ(d[1], c ? width / 2 : width);
        double worst = 0;
        // Keeps only the largest difference, which gives one check and one message per plane.
        for (std::size_t j = 0; j < d[1]; ++j)
            for (std::size_t i = 0; i < d[0]; ++i)
                worst = std::max(worst, std::fabs(elementAt(planes[c], i, j) - (base[c] + step[c] * (i + j))));
        EXPECT_LE(worst, 4) << "plane " << c;
    }
    // Asked for one result, the call fills one slot only.
    CallResult one = gate.call("readEncodedStrip", {id.get(), two.get()}, 1);
    ASSERT_OK(one);
    EXPECT_EQ(one.outputs.size(), 1u);
    EXPECT_EQ(krGetDimensions_730(one.output(0))[0], 16u);
    gate.close(id.get());
}

TEST(TiffRoundTrip, GeoTiffTags) {
    korvel::test::TempDir dir;
    Gate gate;
    const auto path = dir / "geo.tif";
    const Layout l = {"geo", 16, 8, 8, 1, 1, 1, 1, 1, 8, 0, 0, krUINT8_CLASS, "uint8", {}};
    Array id = gate.open(path, "w");
    setLayout(gate, id.get(), l);
    // Header and five keys, one per row; the semi-major axis and the
    // citation point into the double and ASCII parameters.
    const std::vector<double> keys = {1, 1, 0, 5,  1024, 0, 1, 1,  1025, 0, 1, 1,  2057, 34736, 1, 0,
                                      3072, 0, 1, 32633,  3073, 34737, 8, 0};
    // The keys are listed row by row for reading, but arrays are stored by columns. The 34736 in
    // row 3, column 1 is keys[13] and moves to position 3 + 1 * 6 = 9.
    std::vector<double> keyColumns(keys.size());
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 4; ++j) keyColumns[i + j * 6] = keys[i * 4 + j];
    // The citation has 8 characters including the closing bar, as its key in the directory says.
    // Changing the text means changing the 8 there too. The report below shows it without the bar.
    Array keyDirectory = matrix(6, 4, keyColumns), scale = row({30, 30, 0}),
          tiepoint = row({0, 0, 0, 500000, 4600000, 0}), doubles = row({6378137}), ascii = text("UTM 33N|");
    gate.set(id.get(), 34735, keyDirectory.get());
    gate.set(id.get(), 33550, scale.get());
    gate.set(id.get(), 33922, tiepoint.get());
    gate.set(id.get(), 34736, doubles.get());
    gate.set(id.get(), 34737, ascii.get());
    // The same 24 numbers as a single row are refused, since the shape counts and not only the
    // number of values. The directory set before must survive this, which the reading further down
    // confirms.
    Array flat = row(keys);
    EXPECT_EQ(errorOf(gate.call("setField", {id.get(), Array(krCreateDoubleScalar(34735)).get(), flat.get()}, 0)),
              "KORVEL:tiffgate:wrongSizeArray");
    writeBlocks(gate, id.get(), l);
    gate.close(id.get());

    // An independent reader resolves the keys. The citation and the semi-major axis appear only if
    // their keys point correctly into the text and double parameters.
    const std::string geo = runTool({"/usr/bin/listgeo", path.string()});
    EXPECT_THAT(geo, HasSubstr("ModelTiepointTag"));
    EXPECT_THAT(geo, HasSubstr("ModelPixelScaleTag"));
    EXPECT_THAT(geo, HasSubstr("GTModelTypeGeoKey (Short,1): ModelTypeProjected"));
    EXPECT_THAT(geo, HasSubstr("ProjectedCSTypeGeoKey (Short,1): PCS_WGS84_UTM_zone_33N"));
    EXPECT_THAT(geo, HasSubstr("PCSCitationGeoKey (Ascii,8): \"UTM 33N\""));
    EXPECT_THAT(geo, HasSubstr("GeogSemiMajorAxisGeoKey (Double,1): 6378137"));

    id = gate.open(path, "r");
    CallResult k = gate.get(id.get(), 34735);
    ASSERT_OK(k);
    // The directory must come back as 6 rows of 4 and not as a flat list; the values are then
    // compared in column order, the order in which they were handed in.
    EXPECT_EQ(krGetM(k.output(0)), 6u);
    EXPECT_EQ(valuesOf(k.output(0)), keyColumns);
    CallResult t = gate.get(id.get(), 33922);
    ASSERT_OK(t);
    EXPECT_EQ(krGetM(t.output(0)), 1u);
    EXPECT_EQ(valuesOf(t.output(0)), std::vector<double>({0, 0, 0, 500000, 4600000, 0}));
    EXPECT_EQ(valuesOf(gate.get(id.get(), 33550).output(0)), std::vector<double>({30, 30, 0}));
    EXPECT_EQ(valuesOf(gate.get(id.get(), 34736).output(0)), std::vector<double>({6378137}));
    EXPECT_EQ(textOf(gate.get(id.get(), 34737).output(0)), "UTM 33N|");
    gate.close(id.get());
    // The pixel data must be unaffected by the additional tags.
    expectBlocksReadBack(gate, path, l);
}

// One file is refused for two reasons in turn: first because the subsampling tag is absent, and
// after tiffset has added it as 2 by 2, because of the vertical factor.
TEST(TiffRoundTrip, JpegYCbCrWithVerticalSubsamplingIsRefusedForReading) {
    korvel::test::TempDir dir;
    const auto rgb = dir / "rgb.tif", ycc = dir / "ycc.tif";
    oracle("import tifffile\ntifffile.imwrite(r'" + rgb.string() +
           "', pattern(np.uint8, (32, 48, 3)), photometric='rgb', rowsperstrip=16)\n");
    // With JPEG compression tiffcp stores the RGB input as YCbCr, which gives a file with
    // subsampled chroma that the module did not write.
    runTool({"/usr/bin/tiffcp", "-c", "jpeg", "-r", "16", rgb.string(), ycc.string()});
    Gate gate;
    Array id = gate.open(ycc, "r");
    Array one = num(1);
    // Without the tag (its default is 2 by 2) the subsampling cannot be retrieved.
    EXPECT_EQ(errorOf(gate.call("readEncodedStrip", {id.get(), one.get()}, 3)),
              "KORVEL:tiffgate:retrieveImageMetadata:failedToRetrieveYCbCrSubSampling");
    // Closed before the tool changes the file and opened again afterwards, since an open file
    // would keep the directory it has already read.
    gate.close(id.get());
    runTool({"/usr/bin/tiffset", "-s", "530", "2", "2", ycc.string()});
    id = gate.open(ycc, "r");
    EXPECT_EQ(errorOf(gate.call("readEncodedStrip", {id.get(), one.get()}, 3)),
              "KORVEL:tiffgate:jpegYCbCrVerticalSubsamplingNotSupported");
    gate.close(id.get());
}

namespace {

// A uint8 plane of rows x columns, row by row, whose value at (r, c) is f(r, c).
std::vector<uint8_t> planeOf(std::size_t rows, std::size_t columns, const std::function<int(std::size_t, std::size_t)>& f) {
    // Stored row by row, unlike the module's arrays, so that the bytes can go to disk as they are
    // and be reshaped directly by numpy.
    std::vector<uint8_t> plane(rows * columns);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < columns; ++c) plane[r * columns + c] = static_cast<uint8_t>(f(r, c));
    return plane;
}

// The n x m part of a row-by-row plane from (r0, c0), as a uint8 array.
// Past the plane its last row and column repeat: a block that ends inside
// the image is padded smoothly, as JPEG wants (a decoder's chroma
// upsampling reaches into the padding).
Array planeBlock(const std::vector<uint8_t>& plane, std::size_t columns, std::size_t r0, std::size_t c0, std::size_t n,
                 std::size_t m) {
    Array a(krCreateNumericMatrix_730(n, m, krUINT8_CLASS, krREAL));
    uint8_t* d = static_cast<uint8_t*>(krGetData(a.get()));
    const std::size_t rows = plane.size() / columns;
    // The target is filled by columns while the source is indexed by rows. For a plane 40 columns
    // wide and a tile of 32 from column 32, j = 0 to 7 copy columns 32 to 39, and j = 8 to 31
    // repeat column 39.
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < n; ++i)
            d[i + j * n] = plane[std::min(r0 + i, rows - 1) * columns + std::min(c0 + j, columns - 1)];
    return a;
}

}  // namespace

// Every subsampling libtiff's JPEG encoder takes (its raw units for all but
// 1 by 1), in strips whose image length RowsPerStrip does and does not
// divide (the last strip then holds fewer rows, given at its own size or
// padded to RowsPerStrip) and in tiles that end inside the image, also at a
// length the vertical factor does not divide; and, lossless, strips and
// tiles whose last unit row lies partly outside the image. Pillow (and for
// JPEG libtiff's own tool) decode every file to the planes' colours within
// the codec's loss, and no strip or tile is left empty in the file. Through
// the module, lossless blocks, JPEG strips without vertical subsampling and
// JPEG tiles whose line of units is as long as a row of pixels (1 by 1,
// 2 by 2) read back as written. libtiff's raw JPEG decoding steps by a row
// of pixels: the lines of units of strips with vertical subsampling overlap
// (refused), and those of other tiles overrun its block (its decoding
// fails).
TEST(TiffRoundTrip, YCbCrInEverySubsamplingStripsAndTiles) {
    struct Shape {
        const char* name;
        uint16_t compression;
        uint32_t width, length, rowsPerStrip, tileWidth, tileLength;
        bool padded;  // strips given at RowsPerStrip rows, past the image too
    };
    // The 80 by 48 strips of 32 rows end in one of 16, and the 37 by 21 strips of 8 end in one of
    // 5, which a vertical factor of 2 does not divide. Together with the five subsamplings this
    // makes 40 files.
    const Shape shapes[] = {
        {"jpeg-strips-32x16", 7, 32, 16, 16, 0, 0, false},
        {"jpeg-strips-64x48", 7, 64, 48, 16, 0, 0, false},
        {"jpeg-strips-80x48-short-last", 7, 80, 48, 32, 0, 0, false},
        {"jpeg-strips-80x48-short-last-padded", 7, 80, 48, 32, 0, 0, true},
        {"jpeg-tiles-40x64", 7, 40, 64, 0, 32, 32, false},
        {"jpeg-tiles-75x37", 7, 75, 37, 0, 32, 16, false},
        {"lzw-strips-37x21-short-last", 5, 37, 21, 8, 0, 0, false},
        {"deflate-tiles-75x37", 8, 75, 37, 0, 32, 16, false},
    };
    // Horizontal factor first, then vertical.
    const std::pair<uint16_t, uint16_t> subsamplings[] = {{1, 1}, {2, 1}, {2, 2}, {4, 1}, {4, 2}};
    korvel::test::TempDir dir;
    Gate gate;
    // The script rebuilds the expected RGB from the raw planes: it repeats each chroma value v
    // times down and h times across, cuts to the image and converts. The expression -(-a // b) is
    // division rounded up. A decoded image of the wrong shape counts as a difference of 999, and a
    // file without an -rgb copy reports 0 for tiffcp.
    std::string checks =
        "import os, tifffile\n"
        "from PIL import Image\n"
        "def check(name, length, width, h, v):\n"
        "    up = lambda p: np.fromfile(p, np.uint8).reshape(-(-length // v), -(-width // h))"
        ".repeat(v, 0).repeat(h, 1)[:length, :width] - 128.0\n"
        "    y = np.fromfile(name + '.y', np.uint8).reshape(length, width).astype(float)\n"
        "    cb, cr = up(name + '.cb'), up(name + '.cr')\n"
        "    e = np.clip(np.stack([y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb], -1), 0, 255)\n"
        "    counts = tifffile.TiffFile(name + '.tif').pages[0].databytecounts\n"
        "    worst = lambda d: int(np.abs(d - e).max()) if d.shape == (length, width, 3) else 999\n"
        "    a = worst(tifffile.imread(name + '-rgb.tif')) if os.path.exists(name + '-rgb.tif') else 0\n"
        "    p = worst(np.asarray(Image.open(name + '.tif').convert('RGB')))\n"
        "    print(name, 'stored', min(counts) > 0, 'tiffcp', a, 'pillow', p)\n";
    std::vector<std::pair<std::string, bool>> names;  // with whether JPEG
    for (const Shape& shape : shapes)
        for (const auto& [h, v] : subsamplings) {
            const std::string name = std::string(shape.name) + "-" + std::to_string(h) + std::to_string(v);
            SCOPED_TRACE(name);
            // The layout keeps only a pointer to the name, so the string above has to outlive it.
            const Layout l = {name.c_str(), shape.width, shape.length, 8, 3, 6, 1, 1, shape.compression,
                              shape.rowsPerStrip, shape.tileWidth, shape.tileLength, krUINT8_CLASS, "uint8", {}};
            const bool jpeg = l.compression == 7;
            // Rounded up, so the last odd pixel still has a chroma value. A 75 by 37 image at 4 by
            // 2 has (75 + 3) / 4 = 19 columns and (37 + 1) / 2 = 19 rows.
            const std::size_t chromaRows = (l.length + v - 1) / v, chromaColumns = (l.width + h - 1) / h;
            // Smooth planes in the middle of the range, so no colour leaves RGB.
            const auto y = planeOf(l.length, l.width, [&](std::size_t r, std::size_t c) {
                // Runs from 40 to at most 189, because the fraction stays below 1. Cb rises from
                // 110 to at most 139 and Cr falls from 145 to no less than 116, so both stay near
                // the neutral 128.
                return 40 + int((3 * r + 2 * c) * 150 / (3 * l.length + 2 * l.width));
            });
            const auto cb = planeOf(chromaRows, chromaColumns, [&](std::size_t r, std::size_t c) {
                return 110 + int((r + c) * 30 / (chromaRows + chromaColumns));
            });
            const auto cr = planeOf(chromaRows, chromaColumns, [&](std::size_t r, std::size_t c) {
                return 145 - int((2 * r + c) * 30 / (2 * chromaRows + chromaColumns));
            });
            const std::string base = (dir / name).string();
            // The untouched planes go next to the image, where the script finds them by the same
            // base name.
            korvel::test::writeFile(base + ".y", std::string(y.begin(), y.end()));
            korvel::test::writeFile(base + ".cb", std::string(cb.begin(), cb.end()));
            korvel::test::writeFile(base + ".cr", std::string(cr.begin(), cr.end()));

            Array id = gate.open(base + ".tif", "w");
            setLayout(gate, id.get(), l);
            Array sub = row({double(h), double(v)});
            gate.set(id.get(), 530, sub.get());
            // Tiles whole, those at the image's edge padded; strips at the
            // rows they hold unless padded.
            const auto extent = [&](const Block& b) -> std::pair<std::size_t, std::size_t> {
                if (l.tiled()) return {l.tileLength, l.tileWidth};
                return shape.padded ? std::pair<std::size_t, std::size_t>{l.rowsPerStrip, l.width} : std::pair{b.n, b.m};
            };
            for (const Block& b : blocksOf(l)) {
                const auto [n, m] = extent(b);
                // Derived from the size actually handed over, not from the full strip: 5 rows at a
                // vertical factor of 2 need 3 chroma rows.
                const std::size_t n2 = (n + v - 1) / v, m2 = (m + h - 1) / h;
                // The divisions of the start position leave no remainder, since strips and tiles
                // start at multiples of 8 or more and the factors are 1, 2 or 4.
                Array yBlock = planeBlock(y, l.width, b.r0, b.c0, n, m),
                      cbBlock = planeBlock(cb, chromaColumns, b.r0 / v, b.c0 / h, n2, m2),
                      crBlock = planeBlock(cr, chromaColumns, b.r0 / v, b.c0 / h, n2, m2), number = num(b.number);
                CallResult r = gate.call(l.tiled() ? "writeEncodedTile" : "writeEncodedStrip",
                                         {id.get(), number.get(), yBlock.get(), cbBlock.get(), crBlock.get()}, 0);
                ASSERT_OK(r);
                // Padded blocks reach past the image but not past their strip or tile, so they
                // must not cause a clipping warning either.
                EXPECT_TRUE(r.warnings.empty());
            }
            gate.close(id.get());
            EXPECT_THAT(runTool({"/usr/bin/tiffinfo", base + ".tif"}),
                        HasSubstr("YCbCr Subsampling: " + std::to_string(h) + ", " + std::to_string(v)));

            id = gate.open(base + ".tif", "r");
            for (const Block& b : blocksOf(l)) {
                Array number = num(b.number);
                CallResult back =
                    gate.call(l.tiled() ? "readEncodedTile" : "readEncodedStrip", {id.get(), number.get()}, 3);
                // The refusal is expected for each strip, not just the first, so the loop
                // continues with the next one.
                if (jpeg && !l.tiled() && v > 1) {
                    EXPECT_EQ(errorOf(back), "KORVEL:tiffgate:jpegYCbCrVerticalSubsamplingNotSupported");
                    continue;
                }
                // A unit holds h * v luma and 2 chroma samples and covers h columns, while h
                // pixels of three samples take 3 * h. The lengths agree for 1 by 1 (3 and 3) and 2
                // by 2 (6 and 6), but not for 2 by 1 (4 and 6), 4 by 1 (6 and 12) or 4 by 2 (10
                // and 12).
                if (jpeg && l.tiled() && h * v + 2 != 3 * h) {
                    EXPECT_EQ(errorOf(back), "KORVEL:tiffgate:readEncodedTile:failure");
                    continue;
                }
                ASSERT_OK(back);
                const std::vector<uint8_t>* planes[3] = {&y, &cb, &cr};
                for (int c = 0; c < 3; ++c) {
                    const std::size_t sv = c ? v : 1, sh = c ? h : 1;
                    // The expected size is the block's part of the image, even where a padded one
                    // was written. The last tile of a 75 wide image holds 11 columns, so at a
                    // factor of 4 it returns 3 chroma columns.
                    Array written = planeBlock(*planes[c], c ? chromaColumns : l.width, b.r0 / sv, b.c0 / sh,
                                               (b.n + sv - 1) / sv, (b.m + sh - 1) / sh);
                    const std::vector<double> expected = valuesOf(written.get()), got = valuesOf(back.output(c));
                    ASSERT_EQ(got.size(), expected.size()) << "block " << b.number << " plane " << c;
                    double worst = 0;
                    for (std::size_t k = 0; k < got.size(); ++k) worst = std::max(worst, std::fabs(got[k] - expected[k]));
                    // Lossless compression has to return exactly what was written, so no
                    // difference is allowed there.
                    EXPECT_LE(worst, jpeg ? 8 : 0) << "block " << b.number << " plane " << c;
                }
            }
            gate.close(id.get());
            // tifffile has no JPEG decoder here: libtiff's own tool decodes to
            // RGB first, and the subsampling tag it carries over (meaningless
            // for RGB, refused by tifffile) goes.
            if (jpeg) {
                runTool({"/usr/bin/tiffcp", "-c", "none", base + ".tif", base + "-rgb.tif"});
                runTool({"/usr/bin/tiffset", "-u", "530", base + "-rgb.tif"});
            }
            // Adds one call per file; each prints a single line that starts with the base path,
            // which the loop at the end looks up.
            checks += "check(r'" + base + "', " + std::to_string(l.length) + ", " + std::to_string(l.width) + ", " +
                      std::to_string(h) + ", " + std::to_string(v) + ")\n";
            names.emplace_back(base, jpeg);
        }
    const std::string report = oracle(checks);
    for (const auto& [base, jpeg] : names) {
        // The space after the base keeps a path from matching a longer one. If the line is
        // missing, find returns npos, which is cut to the report's length; substr then gives an
        // empty string, and the name check fails with the whole report.
        std::istringstream line(report.substr(std::min(report.find(base + " "), report.size())));
        std::string name, stored, storedAll, tiffcp, pillow;
        // A line that ends early leaves -1 in the numbers it does not reach, and the checks
        // against 0 below catch that.
        int viaTiffcp = -1, viaPillow = -1;
        // The order must follow the print call in the script. Fields are split at blanks, so
        // labels and paths have to be single words.
        line >> name >> stored >> storedAll >> tiffcp >> viaTiffcp >> pillow >> viaPillow;
        ASSERT_EQ(name, base) << report;
        EXPECT_EQ(storedAll, "True") << name << ": a strip or tile is empty in the file";
        // Lossless files differ by the rounding of the colour conversion at most.
        const int loss = jpeg ? 8 : 1;
        EXPECT_LE(viaTiffcp, loss) << name;
        EXPECT_GE(viaTiffcp, 0) << name;
        EXPECT_LE(viaPillow, loss) << name;
        EXPECT_GE(viaPillow, 0) << name;
    }
}
