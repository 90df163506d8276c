// Text through the module, judged by h5py: a text is stored whole or
// refused before anything is written, never cut with success; limits cut at
// characters; fixed-length strings follow their character set; names beyond
// ASCII record UTF-8.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <string>
#include <vector>

#include "h5bridge_fixture.h"

using namespace h5test;
using korvel::host::Host;
using korvel::test::TempDir;

namespace {

// A char array of the characters, one column of `rows` per element; a
// row of them by default.
Arg chars(const std::u16string& text, size_t rows) {
    // The copy writes every character, but the array holds only rows * (size / rows) elements, so
    // the length must be a multiple of rows. Eight characters with four rows make a 4x2 array
    // whose first column is the first four characters, since elements are laid out column by
    // column.
    const size_t dims[2] = {rows, text.size() / rows};
    krArray* a = krCreateCharArray_730(2, dims);
    std::copy(text.begin(), text.end(), krGetChars(a));
    return Arg(a);
}
Arg chars(const std::u16string& text) {
    const size_t dims[2] = {1, text.size()};
    krArray* a = krCreateCharArray_730(2, dims);
    std::copy(text.begin(), text.end(), krGetChars(a));
    return Arg(a);
}

// Builds the string from the element count, not from a terminator, so embedded and trailing NULs
// take part in each comparison. A matrix comes out column after column.
std::u16string charsOf(const krArray* a) { return {krGetChars(a), krGetChars(a) + krGetNumberOfElements(a)}; }

// The result holds unit.size() * count UTF-16 units; its UTF-8 length, which the limits below are
// about, is usually different.
std::u16string repeated(const std::u16string& unit, size_t count) {
    std::u16string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// One UTF-16 unit that takes three bytes in UTF-8 (E6 97 A5).
const std::u16string kSun = u"\u65E5";
// A surrogate pair, so two UTF-16 units, and four bytes in UTF-8. A cut by bytes or by units can
// fall inside it.
const std::u16string kSmile = u"\U0001F600";

// Ties each test to one file in its own temporary folder: the test writes through the module,
// closes everything, then lets h5py read the file named by path.
class H5bridgeTextTest : public H5bridgeTest {
protected:
    // Also sets path, so a later oracle call reads this file without being told its name. The
    // caller owns the returned identifier and closes it with H5Fclose.
    double createFile(const std::string& name) {
        path = (dir / name).string();
        return value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    }
    // The file path goes in on standard input, which the two prologue lines consume, and the
    // script then finds the open file as f. Call it after the module has closed the file, so that
    // h5py sees finished contents.
    std::string oracle(const std::string& script) {
        const auto py = korvel::test::runOracle("import h5py, sys\nf = h5py.File(sys.stdin.read(), 'r')\n" + script,
                                                path);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that returns a string.
        EXPECT_EQ(py.exitCode, 0) << py.err;
        return py.out;
    }
    TempDir dir;
    // Set by createFile, or by the test itself when h5py makes the file; oracle opens whatever it
    // names at the time of the call.
    std::string path;
};

// A NUL would end the C string the library takes: in a variable-length
// string, in a name and in a word the module matches, it is refused before
// anything is written instead of cutting the text there.
TEST_F(H5bridgeTextTest, NulInTextIsRefusedNotCut) {
    const double file = createFile("nul.h5");
    const double two = value("H5Screate_simple", {1.0, row({2}), none()});
    const double vlen = value("H5Tcopy", {"H5T_C_S1"});
    ASSERT_TRUE(call(0, "H5Tset_size", {vlen, "H5T_VARIABLE"}).ok());
    ASSERT_TRUE(call(0, "H5Tset_cset", {vlen, "H5T_CSET_UTF8"}).ok());
    const double dataset = value("H5Dcreate", {file, "texts", vlen, two, "H5P_DEFAULT"});
    const double attribute = value("H5Acreate", {dataset, "notes", vlen, two, "H5P_DEFAULT"});
    // The first text is valid and only the second holds a NUL. If the module wrote cell by cell
    // and stopped at the bad one, "whole" would be in the file; the h5py check at the end expects
    // two empty strings.
    krArray* cells = krCreateCellMatrix_730(2, 1);
    krSetCell_730(cells, 0, krCreateString("whole"));
    // The explicit length 5 is needed: built from the bare literal, the string would itself stop
    // at the NUL. The cell gets a duplicate because the array made here belongs to a temporary Arg
    // that is gone after this statement.
    krSetCell_730(cells, 1, krDuplicateArray(chars(std::u16string(u"ab\0cd", 5)).array.get()));
    const Arg texts(cells);
    const char* nulMessage = "The string would end at the character U+0000 (NUL), cutting the text short.";
    EXPECT_RAISES(call(0, "H5Dwrite", {dataset, vlen, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", texts}),
                  "KORVEL:HDF5String:textHoldsNul", nulMessage);
    EXPECT_RAISES(call(0, "H5Awrite", {attribute, vlen, texts}), "KORVEL:HDF5String:textHoldsNul", nulMessage);

    // Names and matched words are refused under the h5bridge identifier with this message, while
    // texts written as data use the HDF5String one above.
    const char* nameMessage = "A text given to HDF5 cannot hold the character U+0000 (NUL).";
    EXPECT_RAISES(call(1, "H5Gcreate", {file, chars(std::u16string(u"ab\0cd", 5)), 0.0}),
                  "KORVEL:h5bridge:textHoldsNul", nameMessage);
    // Cut at the NUL, these 13 characters would read as the valid word H5P_DEFAULT, so a match on
    // the shortened text would succeed wrongly.
    EXPECT_RAISES(call(1, "H5Pcreate", {chars(std::u16string(u"H5P_DEFAULT\0x", 13))}),
                  "KORVEL:h5bridge:textHoldsNul", nameMessage);
    EXPECT_RAISES(call(0, "H5Pset_fapl_log", {"H5P_DEFAULT", chars(std::u16string(u"a.log\0b", 7)), 0.0, 0.0}),
                  "KORVEL:h5bridge:textHoldsNul", nameMessage);
    const double fapl = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    // The settings structure is read from the library first, so that the later call differs from a
    // valid one in the trace_file_name field alone.
    CallResult config = call(1, "H5Pget_mdc_config", {fapl});
    ASSERT_TRUE(config.ok());
    krArray* settings = krDuplicateArray(config.output(0));
    krSetField_730(settings, 0, "trace_file_name", krDuplicateArray(chars(std::u16string(u"t.log\0x", 7)).array.get()));
    EXPECT_RAISES(call(0, "H5Pset_mdc_config", {fapl, Arg(settings)}), "KORVEL:h5bridge:textHoldsNul", nameMessage);
    ASSERT_TRUE(call(0, "H5Pclose", {fapl}).ok());
    // The attribute is closed before the dataset it belongs to, each with the close function of
    // its own kind.
    for (double id : {attribute, dataset}) ASSERT_TRUE(call(0, id == attribute ? "H5Aclose" : "H5Dclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Tclose", {vlen}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {two}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    // Counts what is still open once the test has closed its own identifiers, so a refused call
    // that left an object behind would show here.
    EXPECT_EQ(openObjects(), 0);

    // One key proves that the refused H5Gcreate made no group "ab". The empty strings are what
    // unwritten variable-length elements read as, in the dataset and in the attribute alike.
    EXPECT_EQ(oracle("print(sorted(f.keys()), list(f['texts'].asstr()[()]), list(f['texts'].attrs['notes']))\n"),
              "['texts'] ['', ''] ['', '']\n");
}

// An unpaired surrogate has no UTF-8: the conversion would hand the library
// U+FFFD in its place and a file, object or member would be made under
// another name. Every text the module hands on refuses it before anything
// is made or written; a surrogate pair is one character and goes through.
TEST_F(H5bridgeTextTest, UnpairedSurrogatesAreRefusedNotReplaced) {
    const double file = createFile("surrogates.h5");
    const double scalar = value("H5Screate", {"H5S_SCALAR"});
    const double vlen = value("H5Tcopy", {"H5T_C_S1"});
    ASSERT_TRUE(call(0, "H5Tset_size", {vlen, "H5T_VARIABLE"}).ok());
    // This type records UTF-8 and holds 4 bytes, while vlen keeps the ASCII character set of
    // H5T_C_S1, so the data refusals are checked under both character sets.
    const double fixed = value("H5Tcopy", {"H5T_C_S1"});
    ASSERT_TRUE(call(0, "H5Tset_size", {fixed, 4.0}).ok());
    ASSERT_TRUE(call(0, "H5Tset_cset", {fixed, "H5T_CSET_UTF8"}).ok());
    const double texts = value("H5Dcreate", {file, "texts", vlen, scalar, "H5P_DEFAULT"});
    const double fixedTexts = value("H5Dcreate", {file, "fixed", fixed, scalar, "H5P_DEFAULT"});
    const double fapl = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
    CallResult config = call(1, "H5Pget_mdc_config", {fapl});
    ASSERT_TRUE(config.ok());

    // Full paths send any file made by mistake into the temporary folder, where the listing at the
    // end finds it.
    const std::string folder = dir.path().string() + "/";
    // Widens byte by byte, which is correct only as long as the folder's path is plain ASCII.
    const std::u16string folder16(folder.begin(), folder.end());
    const std::u16string lone[] = {u"\xD800", u"\xDFFF", u"\xDC00\xD800"};
    for (const std::u16string& bad : lone) {
        const std::u16string name = u"a" + bad + u"b";
        SCOPED_TRACE(int(bad[0]));
        std::u16string padded = name;
        // Makes the text one full column for the 4-byte string type: "a", one surrogate and "b"
        // gain one NUL, while the reversed pair already gives four units.
        padded.resize(4, u'\0');
        const Arg text = chars(name);
        const Arg fileName = chars(folder16 + name + u".h5");
        const Arg cell = [&] {
            krArray* c = krCreateCellMatrix_730(1, 1);
            krSetCell_730(c, 0, krDuplicateArray(text.array.get()));
            return Arg(c);
        }();
        // The multi driver takes one name for each of its seven memory types, and replaces the %s
        // in each with the name of the file being opened.
        const Arg memberNames = [&] {
            krArray* c = krCreateCellMatrix_730(7, 1);
            for (size_t i = 0; i < 7; ++i) krSetCell_730(c, i, krDuplicateArray(chars(u"%s-" + name).array.get()));
            return Arg(c);
        }();
        krArray* map = krCreateDoubleMatrix_730(7, 1, krREAL);
        krArray* addresses = krCreateDoubleMatrix_730(7, 1, krREAL);
        // Gives the seven members distinct start addresses, from 0 up to 6000000 in steps of a
        // million.
        for (size_t i = 0; i < 7; ++i) krGetPr(addresses)[i] = double(i) * 1e6;
        krArray* settings = krDuplicateArray(config.output(0));
        krSetField_730(settings, 0, "trace_file_name", krDuplicateArray(fileName.array.get()));
        // One refused call: the operation, its arguments and the error identifier expected from
        // it.
        struct Case {
            std::string operation;
            std::vector<Arg> args;
            std::string identifier;
        };
        const std::string names = "KORVEL:h5bridge:textHoldsUnpairedSurrogate";
        const std::string data = "KORVEL:HDF5String:textHoldsUnpairedSurrogate";
        // H5Lcreate_soft stands here twice because it takes two texts: first the link's name is
        // bad, then its target. The last two cases are data, one in a cell and one in a char
        // column, and so expect the other identifier.
        const std::vector<Case> cases = {
            {"H5Fcreate", {fileName, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"}, names},
            {"H5Fopen", {fileName, "H5F_ACC_RDONLY", "H5P_DEFAULT"}, names},
            {"H5Fis_hdf5", {fileName}, names},
            {"H5Gcreate", {file, text, 0.0}, names},
            {"H5Dcreate", {file, text, "H5T_NATIVE_INT", scalar, "H5P_DEFAULT"}, names},
            {"H5Acreate", {texts, text, "H5T_NATIVE_INT", scalar, "H5P_DEFAULT"}, names},
            {"H5Lcreate_soft", {"texts", file, text, "H5P_DEFAULT", "H5P_DEFAULT"}, names},
            {"H5Lcreate_soft", {text, file, "dangling", "H5P_DEFAULT", "H5P_DEFAULT"}, names},
            {"H5Oset_comment", {texts, text}, names},
            {"H5Pset_fapl_log", {fapl, fileName, 1.0, 0.0}, names},
            {"H5Pset_fapl_split", {fapl, text, "H5P_DEFAULT", "-r.h5", "H5P_DEFAULT"}, names},
            {"H5Pset_fapl_multi", {fapl, Arg(map), Arg(krCreateDoubleMatrix_730(7, 1, krREAL)), memberNames,
                                   Arg(addresses), 1.0},
             names},
            {"H5Pset_external", {dcpl, fileName, 0.0, 16.0}, names},
            {"H5Pset_mdc_config", {fapl, Arg(settings)}, names},
            {"H5Dwrite", {texts, vlen, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", cell}, data},
            {"H5Dwrite", {fixedTexts, fixed, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", chars(padded, 4)}, data},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.operation);
            const CallResult r = call(1, c.operation, c.args);
            // Must be fatal, since the next line reads r.error, which is there only after a
            // failure.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error->identifier, c.identifier) << r.error->message;
        }
    }
    CallResult comment = call(1, "H5Oget_comment", {texts});
    ASSERT_TRUE(comment.ok());
    // The refused H5Oset_comment calls left no comment on the dataset, not even one with a
    // replacement character.
    EXPECT_EQ(krGetNumberOfElements(comment.output(0)), 0u);
    // A surrogate pair is a character of its own.
    ASSERT_TRUE(call(0, "H5Gclose", {value("H5Gcreate", {file, "pair\U0001F600", 0.0})}).ok());
    for (double list : {fapl, dcpl}) ASSERT_TRUE(call(0, "H5Pclose", {list}).ok());
    for (double dataset : {texts, fixedTexts}) ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    for (double type : {vlen, fixed}) ASSERT_TRUE(call(0, "H5Tclose", {type}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {scalar}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    // Nothing was made under a replaced name, nor written.
    std::vector<std::string> made;
    // Lists the folder before h5py runs. One expected entry also makes the unspecified order of a
    // directory listing harmless.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) made.push_back(entry.path().filename());
    EXPECT_EQ(made, (std::vector<std::string>{"surrogates.h5"}));
    // The three expected names are those made with valid text, so neither a refused group, dataset
    // or soft link nor "dangling" exists. The empty attribute list and the two empty values cover
    // H5Acreate and both H5Dwrite cases.
    EXPECT_EQ(oracle("print(list(f), list(f['texts'].attrs), f['texts'][()], f['fixed'][()])\n"),
              "['fixed', 'pair\U0001F600', 'texts'] [] b'' b''\n");
}

// The library cuts the names it hands back to the module's room by bytes;
// a character outside the basic plane that the cut splits is left out
// whole, never handed on as U+FFFD.
TEST_F(H5bridgeTextTest, LimitsCutAtCharacters) {
    const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
    // The suns fill 2046 * 3 = 6138 bytes and the smile takes bytes 6139 to 6142, so a cut that
    // keeps 6139 to 6141 bytes splits it. The tail makes sure the name runs on past the smile.
    const std::u16string external = repeated(kSun, 2046) + kSmile + u"tail";
    ASSERT_TRUE(call(0, "H5Pset_external", {dcpl, chars(external), 0.0, 100.0}).ok());
    CallResult r = call(1, "H5Pget_external", {dcpl, 0.0});
    ASSERT_TRUE(r.ok());
    // The suns alone come back: the bytes left of the smile are dropped, and neither U+FFFD nor
    // half a pair ends the text.
    EXPECT_EQ(charsOf(r.output(0)), repeated(kSun, 2046));
    ASSERT_TRUE(call(0, "H5Pclose", {dcpl}).ok());

    // The same name in a file h5py wrote.
    path = (dir / "external.h5").string();
    // Run directly and not through oracle, which opens the file for reading only. The external
    // segment of 16 bytes matches four elements of four bytes.
    const auto py = korvel::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import h5py, sys\n"
         "with h5py.File(sys.argv[1], 'w') as f:\n"
         "    f.create_dataset('d', shape=(4,), dtype='i4', external=[('\u65e5' * 2046 + '\U0001f600tail', 0, 16)])\n",
         path});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double dataset = value("H5Dopen", {file, "d"});
    const double stored = value("H5Dget_create_plist", {dataset});
    r = call(1, "H5Pget_external", {stored, 0.0});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(charsOf(r.output(0)), repeated(kSun, 2046));
    ASSERT_TRUE(call(0, "H5Pclose", {stored}).ok());
    ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());

    // A filter of the test's own, registered straight with the library the
    // module uses, under a name of 998 suns and a smile.
    const std::string name = [] {
        // Spelled out as UTF-8 bytes because the library takes the name as a C string. The suns
        // need 998 * 3 = 2994 bytes and the smile bytes 2995 to 2998.
        std::string s;
        for (int i = 0; i < 998; ++i) s += "\xE6\x97\xA5";
        return s + "\xF0\x9F\x98\x80";
    }();
    // Static, because the filter class holds only a pointer to the name. The text must live as
    // long as the registration, which outlasts this function if an assertion leaves it before
    // H5Zunregister.
    static std::string registeredName;
    registeredName = name;
    // Value initialisation leaves the optional can_apply and set_local callbacks null, so the
    // library calls neither.
    H5Z_class2_t filter{};
    filter.version = H5Z_CLASS_T_VERS;
    // The same number ties together the registration, H5Pset_filter and H5Zunregister below.
    filter.id = 333;
    filter.encoder_present = 1;
    filter.decoder_present = 1;
    filter.name = registeredName.c_str();
    // Returning the byte count unchanged reports success; zero would mean that the filter failed.
    filter.filter = [](unsigned, size_t, const unsigned[], size_t bytes, size_t*, void**) -> size_t { return bytes; };
    ASSERT_GE(H5Zregister(&filter), 0);
    // Made straight with the library, so the identifier has to be put into the module's form with
    // encodedIdentifier before each call, and is closed with the library's own H5Pclose.
    const hid_t list = H5Pcreate(H5P_DATASET_CREATE);
    ASSERT_GE(H5Pset_filter(list, 333, H5Z_FLAG_OPTIONAL, 0, nullptr), 0);
    r = call(4, "H5Pget_filter", {encodedIdentifier(list), 0.0});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(charsOf(r.output(3)), repeated(kSun, 998));
    // Asked again with one more output, since the name must be cut in the same way whichever
    // number of outputs is requested; it is output 3 both times.
    r = call(5, "H5Pget_filter", {encodedIdentifier(list), 0.0});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(charsOf(r.output(3)), repeated(kSun, 998));
    // Asked by number (only the library's own filters can be), the name
    // comes through the same room.
    const double deflated = value("H5Pcreate", {"H5P_DATASET_CREATE"});
    ASSERT_TRUE(call(0, "H5Pset_chunk", {deflated, row({4})}).ok());
    ASSERT_TRUE(call(0, "H5Pset_deflate", {deflated, 6.0}).ok());
    r = call(4, "H5Pget_filter_by_id", {deflated, "H5Z_FILTER_DEFLATE"});
    ASSERT_TRUE(r.ok()) << r.error->message;
    // The compression level given to H5Pset_deflate comes back as the filter's single parameter.
    // The outputs start one place earlier than with H5Pget_filter, as the filter's number is an
    // input here, so the name is output 2.
    EXPECT_EQ(data<double>(r.output(1)), (std::vector<double>{6}));
    EXPECT_EQ(charsOf(r.output(2)), u"deflate");
    ASSERT_TRUE(call(0, "H5Pclose", {deflated}).ok());
    H5Pclose(list);
    // The registration is process-wide, so it is taken back to leave the filter table as other
    // tests expect it.
    H5Zunregister(333);
}

// A trace file name keeps 1023 bytes of UTF-8: one that fits comes back
// whole, a longer one, which would name another file cut, is refused.
TEST_F(H5bridgeTextTest, TraceFileNamesAreKeptWholeOrRefused) {
    const double fapl = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    CallResult config = call(1, "H5Pget_mdc_config", {fapl});
    ASSERT_TRUE(config.ok());
    // Each pair of cases sits on both sides of the limit, counted in UTF-8 bytes and not in
    // characters: 511 two-byte letters and a t make 511 * 2 + 1 = 1023 and fit, while 512 of them
    // make 1024. With the four-byte smile, 1019 + 4 fits and 1020 + 4 does not.
    const struct {
        std::u16string name;
        bool fits;
    } cases[] = {
        {repeated(u"t", 1023), true},
        {repeated(u"t", 1024), false},
        {repeated(u"\u00e9", 511) + u"t", true},
        {repeated(u"\u00e9", 512), false},
        {repeated(u"t", 1019) + kSmile, true},
        {repeated(u"t", 1020) + kSmile, false},
    };
    for (const auto& c : cases) {
        // Traces UTF-16 units, not bytes, so both accented cases show 512 although one fits and
        // the other does not.
        SCOPED_TRACE(c.name.size());
        // A fresh copy for each case keeps the other fields as the library reported them.
        krArray* settings = krDuplicateArray(config.output(0));
        krSetField_730(settings, 0, "trace_file_name", krDuplicateArray(chars(c.name).array.get()));
        const CallResult set = call(0, "H5Pset_mdc_config", {fapl, Arg(settings)});
        if (!c.fits) {
            EXPECT_RAISES(set, "KORVEL:h5bridge:unpackMdcConfig:traceFileNameTooLong",
                          "The trace_file_name field is longer than the 1023 bytes of UTF-8 a trace file name holds.");
            continue;
        }
        ASSERT_TRUE(set.ok()) << set.error->message;
        CallResult back = call(1, "H5Pget_mdc_config", {fapl});
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(charsOf(krGetField_730(back.output(0), 0, "trace_file_name")), c.name);
    }
    ASSERT_TRUE(call(0, "H5Pclose", {fapl}).ok());
}

// Fixed-length strings whose datatype records UTF-8 (h5py's str) carry
// UTF-8 both ways; a text whose bytes do not fit is refused, and a NUL
// inside a null-terminated string too, while a null-padded one holds it.
TEST_F(H5bridgeTextTest, FixedLengthUtf8StringsFollowTheirCharacterSet) {
    // Set by hand because h5py creates this file; oracle reads it again at the end, after the
    // module has added its datasets.
    path = (dir / "fixed.h5").string();
    auto py = korvel::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import h5py, numpy, sys\n"
         "with h5py.File(sys.argv[1], 'w') as f:\n"
         "    f.create_dataset('byH5py', data=numpy.array(['\u00e9\u20ac'.encode(), b'ab'],"
         " dtype=h5py.string_dtype('utf-8', 8)))\n",
         path});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    double file = value("H5Fopen", {path, "H5F_ACC_RDWR", "H5P_DEFAULT"});
    const double byH5py = value("H5Dopen", {file, "byH5py"});
    const double fileType = value("H5Dget_type", {byH5py});
    // The file's own datatype is also the memory type, so the strings arrive with their recorded
    // size and character set.
    CallResult r = call(1, "H5Dread", {byH5py, fileType, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    ASSERT_TRUE(r.ok());
    // The rows follow the size in bytes, not the characters: 8 rows for an 8-byte string, and one
    // column for each of the two elements.
    EXPECT_EQ(dims(r.output(0)), (std::vector<size_t>{8, 2}));
    // The first text is five bytes in the file but two characters once decoded, so six NULs fill
    // its column.
    EXPECT_EQ(charsOf(r.output(0)), std::u16string(u"\u00e9\u20ac\0\0\0\0\0\0ab\0\0\0\0\0\0", 16));
    ASSERT_TRUE(call(0, "H5Tclose", {fileType}).ok());
    ASSERT_TRUE(call(0, "H5Dclose", {byH5py}).ok());

    const double two = value("H5Screate_simple", {1.0, row({2}), none()});
    // Makes a 4-byte UTF-8 string type that differs only in its padding. The caller closes it, and
    // the checks are EXPECT because the lambda returns a value.
    auto utf8Type = [&](const char* padding) {
        const double type = value("H5Tcopy", {"H5T_C_S1"});
        EXPECT_TRUE(call(0, "H5Tset_size", {type, 4.0}).ok());
        EXPECT_TRUE(call(0, "H5Tset_cset", {type, "H5T_CSET_UTF8"}).ok());
        EXPECT_TRUE(call(0, "H5Tset_strpad", {type, padding}).ok());
        return type;
    };
    const double terminated = utf8Type("H5T_STR_NULLTERM");
    const double padded = utf8Type("H5T_STR_NULLPAD");
    const double byModule = value("H5Dcreate", {file, "byModule", terminated, two, "H5P_DEFAULT"});
    const double withNul = value("H5Dcreate", {file, "withNul", padded, two, "H5P_DEFAULT"});
    // Splits eight characters into two columns of four, one per element, and returns the result
    // unchecked so that it serves both the accepted and the refused writes.
    auto write = [&](double dataset, double type, const std::u16string& text) {
        return call(0, "H5Dwrite", {dataset, type, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", chars(text, 4)});
    };
    // The two texts need two and three bytes. The NULs that fill the rest of a column are padding,
    // neither counted against the four bytes nor refused as part of the text.
    ASSERT_TRUE(write(byModule, terminated, std::u16string(u"\u00e9\0\0\0\u20ac\0\0\0", 8)).ok());
    r = call(1, "H5Dread", {byModule, terminated, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    EXPECT_EQ(charsOf(r.output(0)), std::u16string(u"\u00e9\0\0\0\u20ac\0\0\0", 8));
    // Two characters fit the column's four rows but need 2 * 3 = 6 bytes, so the size has to be
    // checked after conversion to UTF-8.
    EXPECT_RAISES(write(byModule, terminated, std::u16string(u"\u65e5\u65e5\0\0abcd", 8)),
                  "KORVEL:HDF5String:textTooLong", "A fixed-length UTF-8 string holds 4 bytes; the text needs more.");
    // Here text follows the NUL, which makes it part of the string and not padding; a
    // null-terminated string would lose the "b".
    EXPECT_RAISES(write(byModule, terminated, std::u16string(u"a\0b\0abcd", 8)), "KORVEL:HDF5String:textHoldsNul",
                  "The string would end at the character U+0000 (NUL), cutting the text short.");
    ASSERT_TRUE(write(withNul, padded, std::u16string(u"a\0b\0\u00e9\0\0\0", 8)).ok());
    for (double type : {terminated, padded}) ASSERT_TRUE(call(0, "H5Tclose", {type}).ok());
    for (double dataset : {byModule, withNul}) ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {two}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    // The first dataset still holds the texts of the accepted write, so the two refused ones
    // changed nothing. The null-padded one keeps the NUL inside "a\0b", and h5py drops only the
    // trailing ones.
    EXPECT_EQ(oracle("print([t.decode('utf-8') for t in f['byModule'][()]], list(f['withNul'][()]),"
                     " f['byModule'].id.get_type().get_cset() == h5py.h5t.CSET_UTF8)\n"),
              "['\u00e9', '\u20ac'] [b'a\\x00b', b'\\xc3\\xa9'] True\n");
}

// A null-terminated string ends at its first NUL; C writers leave whatever
// their buffer held after it. Such a string reads as h5py reads it (up to
// the NUL, the column's rest zero), so what the module read it writes back
// and copies unchanged; null- and space-padded strings keep every byte.
TEST_F(H5bridgeTextTest, NullTerminatedStringsEndAtTheirFirstNul) {
    path = (dir / "terminated.h5").string();
    // Uses h5py's low-level interface to choose the padding and to store bytes after a NUL. Each
    // string is 6 bytes, and the same type serves file and memory, so the bytes are stored as
    // given.
    auto py = korvel::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import h5py, numpy, sys\n"
         "from h5py import h5t, h5s, h5d\n"
         "f = h5py.File(sys.argv[1], 'w')\n"
         "for name, pad, cset, data in [\n"
         "        ('terminated', h5t.STR_NULLTERM, h5t.CSET_ASCII, [b'ab\\0xyz', b'abc\\0\\0q']),\n"
         "        ('terminatedUtf8', h5t.STR_NULLTERM, h5t.CSET_UTF8, ['\u00e9'.encode() + b'\\0xyz', b'\\0abcde']),\n"
         "        ('nullPadded', h5t.STR_NULLPAD, h5t.CSET_ASCII, [b'ab\\0xyz', b'abc\\0\\0\\0']),\n"
         "        ('spacePadded', h5t.STR_SPACEPAD, h5t.CSET_ASCII, [b'ab\\0xyz', b'abc   '])]:\n"
         "    t = h5t.C_S1.copy(); t.set_size(6); t.set_strpad(pad); t.set_cset(cset)\n"
         "    d = h5d.create(f.id, name.encode(), t, h5s.create_simple((2,)))\n"
         "    d.write(h5s.ALL, h5s.ALL, numpy.array(data, dtype='S6'), t)\n",
         path});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const std::string before = oracle("print([list(f[n][()]) for n in sorted(f)])\n");
    // Fatal, because the final comparison expects the same texts again and means nothing if the
    // file did not start out this way. The lists follow the sorted names: nullPadded, spacePadded,
    // terminated, terminatedUtf8.
    ASSERT_EQ(before,
              "[[b'ab\\x00xyz', b'abc'], [b'ab\\x00xyz', b'abc'], [b'ab', b'abc'], "
              "[b'\\xc3\\xa9', b'']]\n");

    // Twelve characters are two columns of six. In "terminated" the leftover "xyz" and "q" become
    // zeros, and the second "terminatedUtf8" string starts with a NUL, so its whole column is
    // zero. The padded types keep "xyz", and the space-padded one also its three trailing spaces.
    const struct {
        const char* name;
        std::u16string read;
    } cases[] = {
        {"terminated", std::u16string(u"ab\0\0\0\0abc\0\0\0", 12)},
        {"terminatedUtf8", std::u16string(u"\u00e9\0\0\0\0\0\0\0\0\0\0\0", 12)},
        {"nullPadded", std::u16string(u"ab\0xyzabc\0\0\0", 12)},
        {"spacePadded", std::u16string(u"ab\0xyzabc   ", 12)},
    };
    const double file = value("H5Fopen", {path, "H5F_ACC_RDWR", "H5P_DEFAULT"});
    const double two = value("H5Screate_simple", {1.0, row({2}), none()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double dataset = value("H5Dopen", {file, c.name});
        // Reading with the dataset's own type means no padding conversion by the library, so what
        // happens to bytes after a NUL is up to the module.
        const double type = value("H5Dget_type", {dataset});
        CallResult r = call(1, "H5Dread", {dataset, type, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_EQ(charsOf(r.output(0)), c.read);
        // Kept as a copy of its own because r is assigned again by the writes below, which both
        // need the text as it was read.
        const Arg read(krDuplicateArray(r.output(0)));
        // Written back where it came from, and into a copy of its own.
        r = call(0, "H5Dwrite", {dataset, type, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", read});
        EXPECT_TRUE(r.ok()) << r.error->message;
        // Same type and same shape as the source. The "Copy" suffix is what the h5py script uses
        // to pair each dataset with its copy and to leave the copies out of the list.
        const double copy = value("H5Dcreate", {file, std::string(c.name) + "Copy", type, two, "H5P_DEFAULT"});
        r = call(0, "H5Dwrite", {copy, type, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", read});
        EXPECT_TRUE(r.ok()) << r.error->message;
        r = call(1, "H5Dread", {copy, type, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_EQ(charsOf(r.output(0)), c.read);
        ASSERT_TRUE(call(0, "H5Dclose", {copy}).ok());
        ASSERT_TRUE(call(0, "H5Tclose", {type}).ok());
        ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    }
    ASSERT_TRUE(call(0, "H5Sclose", {two}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    // h5py reads the same texts from what the module wrote.
    EXPECT_EQ(oracle("print([list(f[n][()]) for n in sorted(f) if not n.endswith('Copy')],"
                     " all((f[n][()] == f[n + 'Copy'][()]).all() for n in f if not n.endswith('Copy')))\n"),
              "[[b'ab\\x00xyz', b'abc'], [b'ab\\x00xyz', b'abc'], [b'ab', b'abc'], "
              "[b'\\xc3\\xa9', b'']] True\n");
}

// Links, groups, datasets, attributes and committed datatypes named beyond
// ASCII record UTF-8, as h5py's own do; ASCII names keep ASCII.
TEST_F(H5bridgeTextTest, NamesBeyondAsciiRecordUtf8) {
    const double file = createFile("names.h5");
    const double scalar = value("H5Screate", {"H5S_SCALAR"});
    // The ASCII name to compare with, expected to record character set 0; the links made below
    // also point to this group.
    ASSERT_TRUE(call(0, "H5Gclose", {value("H5Gcreate", {file, "plain", 0.0})}).ok());
    ASSERT_TRUE(call(0, "H5Gclose", {value("H5Gcreate", {file, "gr\u00FC\u00DFe", 0.0})}).ok());
    // Five arguments with three property lists, against the older form with a size hint used
    // above; both must record the character set.
    ASSERT_TRUE(call(0, "H5Gclose",
                     {value("H5Gcreate", {file, "\u00E9t\u00E9", "H5P_DEFAULT", "H5P_DEFAULT", "H5P_DEFAULT"})})
                    .ok());
    const double dataset = value("H5Dcreate", {file, "\u65E5\u672C", "H5T_NATIVE_INT", scalar, "H5P_DEFAULT"});
    ASSERT_TRUE(call(0, "H5Aclose", {value("H5Acreate", {dataset, "\u00E9", "H5T_NATIVE_INT", scalar, "H5P_DEFAULT"})})
                    .ok());
    ASSERT_TRUE(call(0, "H5Aclose", {value("H5Acreate", {dataset, "ascii", "H5T_NATIVE_INT", scalar, "H5P_DEFAULT"})})
                    .ok());
    ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    // The list keeps its default ASCII encoding on purpose: a link made or moved with it must
    // record UTF-8 all the same.
    const double lcpl = value("H5Pcreate", {"H5P_LINK_CREATE"});
    ASSERT_TRUE(call(0, "H5Lcreate_soft", {"plain", file, "\u00FC-soft", lcpl, "H5P_DEFAULT"}).ok());
    ASSERT_TRUE(call(0, "H5Lcreate_hard", {file, "plain", "H5L_SAME_LOC", "\u00FC-hard", "H5P_DEFAULT", "H5P_DEFAULT"})
                    .ok());
    // The older link calls take no creation list, so the character set can come only from the name
    // itself.
    ASSERT_TRUE(call(0, "H5Glink2", {file, "plain", "H5G_LINK_HARD", "H5G_SAME_LOC", "\u0127ard"}).ok());
    ASSERT_TRUE(call(0, "H5Glink2", {file, "plain", "H5G_LINK_SOFT", "H5G_SAME_LOC", "\u0161oft"}).ok());
    // Renaming makes a new link name, which needs its own character set; the h5py list at the end
    // holds the new names alone.
    ASSERT_TRUE(call(0, "H5Gmove2", {file, "gr\u00FC\u00DFe", "H5G_SAME_LOC", "gr\u00F6\u00DFe"}).ok());
    ASSERT_TRUE(
        call(0, "H5Lmove", {file, "\u00E9t\u00E9", "H5L_SAME_LOC", "\u00E9t\u00E9s", lcpl, "H5P_DEFAULT"}).ok());
    // A copy is needed because the predefined H5T_NATIVE_INT is immutable and cannot be committed.
    const double type = value("H5Tcopy", {"H5T_NATIVE_INT"});
    ASSERT_TRUE(call(0, "H5Tcommit", {file, "\u03C4\u03CD\u03C0\u03BF\u03C2", type}).ok());
    ASSERT_TRUE(call(0, "H5Tclose", {type}).ok());
    // The caller's list is copied, not changed.
    EXPECT_EQ(value("H5Pget_char_encoding", {lcpl}), 0);
    ASSERT_TRUE(call(0, "H5Pclose", {lcpl}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {scalar}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    // And the reverse: names h5py wrote read back whole, with the character
    // set h5py recorded.
    const std::string byH5py = (dir / "byH5py.h5").string();
    // Written under a separate name, leaving path on the module's file for the last oracle call.
    const auto py = korvel::test::runProcess({"/usr/bin/python3", "-c",
                                              "import h5py, sys\n"
                                              "with h5py.File(sys.argv[1], 'w') as f:\n"
                                              "    f.create_group('\u00e9t\u00e9')\n",
                                              byH5py});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const double other = value("H5Fopen", {byH5py, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    // Index 0 is the group h5py made, the single object in the file.
    CallResult named = call(1, "H5Gget_objname_by_idx", {other, 0.0});
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(charsOf(named.output(0)), u"\u00e9t\u00e9");
    CallResult info = call(1, "H5Lget_info", {other, "\u00e9t\u00e9", "H5P_DEFAULT"});
    ASSERT_TRUE(info.ok());
    // 1 is H5T_CSET_UTF8; 0 would be ASCII.
    EXPECT_EQ(krGetScalar(krGetField_730(info.output(0), 0, "cset")), 1);
    ASSERT_TRUE(call(0, "H5Fclose", {other}).ok());

    // Reads the character set recorded for each link and attribute, not just the names. Of the
    // nine links only "plain" has 0, and of the two attributes only "ascii". The last two values
    // show that a hard and a soft link with names beyond ASCII still lead to the group "plain".
    EXPECT_EQ(oracle(R"(
links = {name: f.id.links.get_info(name.encode()).cset for name in f}
attrs = {name: h5py.h5a.get_info(f['日本'].id, name.encode()).cset for name in f['日本'].attrs}
print(sorted(links.items()), sorted(attrs.items()), f['ħard'] == f['plain'], f['šoft'] == f['plain'])
)"),
              "[('größe', 1), ('plain', 0), ('étés', 1), ('ü-hard', 1), ('ü-soft', 1), ('ħard', 1), ('šoft', 1), "
              "('τύπος', 1), ('日本', 1)] [('ascii', 0), ('é', 1)] True True\n");
}

}  // namespace
