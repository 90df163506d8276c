// Property lists through the module: settings checked by h5py's queries and
// h5dump, the user block by h5jam, filtered inputs made by h5repack, and
// files of the family, split and multi drivers opened by h5dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>

#include "h5bridge_fixture.h"

using namespace h5test;
using korvel::test::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Adds to the base fixture what the property tests share: values() and close() run module
// operations through call() and check for errors, and dump() hands a finished file to h5dump. Most
// tests end by expecting openObjects() to be 0, so an identifier obtained along the way, including
// one that arrives inside a result array, has to be closed first.
class H5bridgePropertyTest : public H5bridgeTest {
protected:
    // Every result of a call that must succeed, as scalar values.
    std::vector<double> values(int nlhs, const std::string& operation, std::vector<Arg> args) {
        // A failed call is recorded with EXPECT and then yields an empty vector, because the loop
        // condition tests r.ok() before it touches the outputs. The caller's comparison then fails
        // as well, and no missing result is read.
        CallResult r = call(nlhs, operation, std::move(args));
        EXPECT_TRUE(r.ok()) << operation << ": " << (r.error ? r.error->message : "");
        std::vector<double> out;
        for (size_t i = 0; r.ok() && i < r.outputs.size(); ++i) out.push_back(krGetScalar(r.output(i)));
        return out;
    }
    // The identifiers are closed in the order given. ASSERT_TRUE leaves only this helper when a
    // close fails: the failure is recorded, the rest of the list stays open and the calling test
    // goes on.
    void close(const char* operation, std::initializer_list<double> ids) {
        for (double id : ids) ASSERT_TRUE(call(0, operation, {id}).ok()) << operation;
    }
    // The argument vector is taken by value so that the program path can be put in front; callers
    // pass options and the file only. The exit code is not checked here, so each caller has to
    // look at it before relying on the output.
    korvel::test::ProcessResult dump(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/h5dump");
        return korvel::test::runProcess(args);
    }
    // GoogleTest builds a new fixture object for every test, so each test has a directory of its
    // own and file names may repeat between tests.
    TempDir dir;
};

// A length of 0 is allowed and gives an empty uint8 array, which the argument rules use as a value
// of the right class but the wrong length.
Arg uint8Column(size_t n) { return Arg(krCreateNumericMatrix_730(n, 1, krUINT8_CLASS, krREAL)); }
Arg scalarOf(krClassID cls) { return Arg(krCreateNumericMatrix_730(1, 1, cls, krREAL)); }
// Makes an n-by-1 double array in the order written, where the fixture's row() makes a 1-by-n one.
// The seven-entry member lists of the multi driver are passed in this shape.
Arg column(std::initializer_list<double> values) {
    krArray* a = krCreateDoubleMatrix_730(values.size(), 1, krREAL);
    std::copy(values.begin(), values.end(), krGetPr(a));
    return Arg(a);
}
// Makes an n-by-1 cell array of texts. Cell indices count from 0 here, as they do wherever a test
// reads or replaces a single cell.
Arg cellOf(std::initializer_list<const char*> texts) {
    krArray* a = krCreateCellMatrix_730(texts.size(), 1);
    size_t i = 0;
    for (const char* t : texts) krSetCell_730(a, i++, krCreateString(t));
    return Arg(a);
}

}  // namespace

// The six lists are made once and collect every setting of the table. Afterwards fcpl, dcpl and
// gcpl create a real file, dataset and group, so their settings are checked twice: by the module's
// getters and by other programs. The lists fapl, lcpl and dxpl are checked through getters alone,
// as the file is created with default access.
TEST_F(H5bridgePropertyTest, SettingsReadBackAndReachTheFile) {
    const double fcpl = value("H5Pcreate", {"H5P_FILE_CREATE"});
    const double fapl = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
    const double gcpl = value("H5Pcreate", {"H5P_GROUP_CREATE"});
    const double lcpl = value("H5Pcreate", {"H5P_LINK_CREATE"});
    const double dxpl = value("H5Pcreate", {"H5P_DATASET_XFER"});
    // {setter, its arguments after the list, getter, what the getter gives when all results are asked}
    struct Case {
        const char* setter;
        double list;
        std::vector<Arg> args;
        const char* getter;
        std::vector<double> expected;
    };
    // Pairs such as 8 and 4, or 16 and 4096, differ so that swapped results would show. Constants
    // go in as names and come back as numbers, for example H5F_CLOSE_STRONG as 3. A fraction is
    // dropped on the way in: 4096.9 reads back as 4096. The link creation order 3 is tracked (1)
    // plus indexed (2), since HDF5 does not accept indexing without tracking.
    const std::vector<Case> cases = {
        {"H5Pset_userblock", fcpl, {1024.0}, "H5Pget_userblock", {1024}},
        {"H5Pset_sizes", fcpl, {8.0, 4.0}, "H5Pget_sizes", {8, 4}},
        {"H5Pset_sym_k", fcpl, {32.0, 8.0}, "H5Pget_sym_k", {32, 8}},
        {"H5Pset_istore_k", fcpl, {64.0}, "H5Pget_istore_k", {64}},
        {"H5Pset_alignment", fapl, {16.0, 4096.0}, "H5Pget_alignment", {16, 4096}},
        {"H5Pset_cache", fapl, {0.0, 521.0, 2e6, 0.5}, "H5Pget_cache", {0, 521, 2e6, 0.5}},
        {"H5Pset_libver_bounds", fapl, {"H5F_LIBVER_LATEST", "H5F_LIBVER_LATEST"}, "H5Pget_libver_bounds", {1, 1}},
        {"H5Pset_fclose_degree", fapl, {"H5F_CLOSE_STRONG"}, "H5Pget_fclose_degree", {3}},
        {"H5Pset_sieve_buf_size", fapl, {128.0 * 1024}, "H5Pget_sieve_buf_size", {128.0 * 1024}},
        {"H5Pset_meta_block_size", fapl, {4096.9}, "H5Pget_meta_block_size", {4096}},
        {"H5Pset_small_data_block_size", fapl, {8192.0}, "H5Pget_small_data_block_size", {8192}},
        {"H5Pset_gc_references", fapl, {1.0}, "H5Pget_gc_references", {1}},
        {"H5Pset_family_offset", fapl, {2048.0}, "H5Pget_family_offset", {2048}},
        {"H5Pset_layout", dcpl, {"H5D_COMPACT"}, "H5Pget_layout", {H5D_COMPACT}},
        {"H5Pset_alloc_time", dcpl, {"H5D_ALLOC_TIME_EARLY"}, "H5Pget_alloc_time", {H5D_ALLOC_TIME_EARLY}},
        {"H5Pset_fill_time", dcpl, {"H5D_FILL_TIME_NEVER"}, "H5Pget_fill_time", {H5D_FILL_TIME_NEVER}},
        {"H5Pset_attr_creation_order", dcpl, {1.0}, "H5Pget_attr_creation_order", {1}},
        {"H5Pset_attr_phase_change", dcpl, {4.0, 2.0}, "H5Pget_attr_phase_change", {4, 2}},
        {"H5Pset_link_creation_order", gcpl, {3.0}, "H5Pget_link_creation_order", {3}},
        {"H5Pset_link_phase_change", gcpl, {12.0, 5.0}, "H5Pget_link_phase_change", {12, 5}},
        {"H5Pset_create_intermediate_group", lcpl, {1.0}, "H5Pget_create_intermediate_group", {1}},
        {"H5Pset_char_encoding", lcpl, {"H5T_CSET_UTF8"}, "H5Pget_char_encoding", {1}},
        {"H5Pset_btree_ratios", dxpl, {0.25, 0.5, 0.75}, "H5Pget_btree_ratios", {0.25, 0.5, 0.75}},
        {"H5Pset_edc_check", dxpl, {"H5Z_DISABLE_EDC"}, "H5Pget_edc_check", {0}},
        {"H5Pset_hyper_vector_size", dxpl, {2048.0}, "H5Pget_hyper_vector_size", {2048}},
        {"H5Pset_preserve", dxpl, {1.0}, "H5Pget_preserve", {1}},
    };
    // The list identifier goes in front of the case's own arguments. The length of expected also
    // decides how many results are requested, so a getter that returned too few would fail the
    // comparison. A setter that fails ends the test, because the steps after the loop build on
    // these lists.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setter);
        std::vector<Arg> args{c.list};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(call(0, c.setter, args).ok());
        EXPECT_EQ(values(int(c.expected.size()), c.getter, {c.list}), c.expected);
        // Asked for one result, a getter gives only its first.
        EXPECT_EQ(call(1, c.getter, {c.list}).outputs.size(), 1u);
    }
    // The cache configuration is a struct whose fields have to agree with one another, so the test
    // starts from the one the list holds and changes max_size alone. It works on a duplicate,
    // which leaves the array in cache as it was.
    CallResult cache = call(1, "H5Pget_mdc_config", {fapl});
    ASSERT_TRUE(cache.ok());
    krArray* changed = krDuplicateArray(cache.output(0));
    krSetField_730(changed, 0, "max_size", krCreateDoubleScalar(8 * 1024 * 1024));
    ASSERT_TRUE(call(0, "H5Pset_mdc_config", {fapl, Arg(changed)}).ok());
    EXPECT_EQ(krGetScalar(krGetField_730(call(1, "H5Pget_mdc_config", {fapl}).output(0), 0, "max_size")),
              8 * 1024 * 1024);
    // The table left error detection disabled and read 0; enabling it and reading 1 shows that the
    // getter follows both states.
    ASSERT_TRUE(call(0, "H5Pset_edc_check", {dxpl, "H5Z_ENABLE_EDC"}).ok());
    EXPECT_EQ(value("H5Pget_edc_check", {dxpl}), 1);

    // Chunks keep their element order; the chunk layout replaces the compact one.
    ASSERT_TRUE(call(0, "H5Pset_chunk", {dcpl, row({10, 20})}).ok());
    // The first result is the rank, 2, and the second the sizes as a 1-by-2 row in the order they
    // were set. A reversal for column-major arrays would give 20, 10 here.
    CallResult chunk = call(2, "H5Pget_chunk", {dcpl});
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(krGetScalar(chunk.output(0)), 2);
    EXPECT_EQ(data<double>(chunk.output(1)), (std::vector<double>{10, 20}));
    EXPECT_EQ(dims(chunk.output(1)), (std::vector<size_t>{1, 2}));
    // Filters join the pipeline in the order they are set: shuffle, fletcher32, then deflate. That
    // makes the count of 3 below, which h5py reports again from the file.
    for (const char* filter : {"H5Pset_shuffle", "H5Pset_fletcher32"}) ASSERT_TRUE(call(0, filter, {dcpl}).ok());
    ASSERT_TRUE(call(0, "H5Pset_deflate", {dcpl, 6.0}).ok());
    EXPECT_EQ(value("H5Pget_nfilters", {dcpl}), 3);
    EXPECT_EQ(value("H5Pall_filters_avail", {dcpl}), 1);
    // The array's class has to fit the named type, so the value is an int16 array; a plain double
    // with H5T_NATIVE_INT16 is refused, as ArgumentRulesOfTheirOwn shows. The lambda is called on
    // the spot to build and fill the array inside the argument list.
    ASSERT_TRUE(call(0, "H5Pset_fill_value",
                     {dcpl, "H5T_NATIVE_INT16",
                      [] {
                          krArray* v = krCreateNumericMatrix_730(1, 1, krINT16_CLASS, krREAL);
                          *static_cast<int16_t*>(krGetData(v)) = -7;
                          return Arg(v);
                      }()})
                    .ok());
    // The result takes the class of the type asked for, so it is an int16 array and can be read
    // through an int16_t pointer once krIsInt16 has confirmed it. The negative value would also
    // show a lost sign.
    CallResult fill = call(1, "H5Pget_fill_value", {dcpl, "H5T_NATIVE_INT16"});
    ASSERT_TRUE(fill.ok());
    ASSERT_TRUE(krIsInt16(fill.output(0)));
    EXPECT_EQ(*static_cast<const int16_t*>(krGetData(fill.output(0))), -7);
    EXPECT_EQ(value("H5Pfill_value_defined", {dcpl}), H5D_FILL_VALUE_USER_DEFINED);

    // The settings reach a file: h5py's queries and h5dump read them.
    const std::string path = (dir / "settings.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", fcpl, "H5P_DEFAULT"});
    // HDF5 refuses chunks larger than a fixed-size dataset, so each extent of 40 must be at least
    // the chunk's 10 and 20. The dataset then has 4 by 2, that is 8 chunks. No data is written;
    // only the settings matter here.
    const double space = value("H5Screate_simple", {2.0, row({40, 40}), none()});
    const double dataset = value("H5Dcreate", {file, "d", "H5T_STD_I16LE", space, "H5P_DEFAULT", dcpl, "H5P_DEFAULT"});
    const double group = value("H5Gcreate", {file, "g", "H5P_DEFAULT", gcpl, "H5P_DEFAULT"});
    // With the default close degree HDF5 keeps a file open while objects in it are open, so the
    // dataset and the group are closed before the file. The other programs below need the finished
    // file on disk.
    close("H5Dclose", {dataset});
    close("H5Gclose", {group});
    close("H5Sclose", {space});
    close("H5Fclose", {file});
    close("H5Pclose", {fcpl, fapl, dcpl, gcpl, lcpl, dxpl});
    EXPECT_EQ(openObjects(), 0);

    auto py = korvel::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import h5py, sys\n"
         "with h5py.File(sys.argv[1], 'r') as f:\n"
         "    p = f.id.get_create_plist()\n"
         "    print(p.get_userblock(), p.get_sizes())\n"
         "    d = f['d'].id.get_create_plist()\n"
         "    print(d.get_chunk(), d.get_nfilters(), d.get_fill_time(), d.get_attr_creation_order())\n"
         "    print(f['g'].id.get_create_plist().get_link_creation_order())\n",
         path});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // The first line is the user block and the address and length sizes. The second is the chunk,
    // the three filters, fill time 1 (H5D_FILL_TIME_NEVER) and attribute creation order 1. The
    // third is the group's link order, 3 for tracked and indexed.
    EXPECT_EQ(py.out, "1024 (8, 4)\n(10, 20) 3 1 1\n3\n");
    // The option -p prints the creation properties and -H leaves out the data. The substrings
    // below follow h5dump's own spacing, down to the two blanks in front of -7.
    auto ddl = dump({"-p", "-H", "-d", "/d", path});
    ASSERT_EQ(ddl.exitCode, 0) << ddl.err;
    for (const char* expected :
         {"CHUNKED ( 10, 20 )", "SHUFFLE", "CHECKSUM FLETCHER32", "COMPRESSION DEFLATE { LEVEL 6 }", "VALUE  -7",
          "H5D_FILL_TIME_NEVER", "H5D_ALLOC_TIME_EARLY"}) {
        EXPECT_THAT(ddl.out, HasSubstr(expected));
    }
}

// Goes the other way round from the previous test: other programs make the files and the module
// reads their creation lists. One plain file of 100 integers is the input of both h5jam and
// h5repack, so neither may change it; each writes a new file.
TEST_F(H5bridgePropertyTest, InputsOfIndependentToolsReadThroughTheLists) {
    const std::string plain = (dir / "plain.h5").string();
    auto py = korvel::test::runProcess({"/usr/bin/python3", "-c",
                                        "import h5py, sys\nwith h5py.File(sys.argv[1], 'w') as f:\n"
                                        "    f['x'] = list(range(100))\n",
                                        plain});
    ASSERT_EQ(py.exitCode, 0) << py.err;

    // A user block that h5jam put in front of the file.
    const std::string block = (dir / "block.txt").string();
    // The stream is a temporary destroyed at the end of the statement, so the text is flushed and
    // the file closed before h5jam reads it.
    std::ofstream(block) << "a user block made by another tool";
    const std::string jammed = (dir / "jammed.h5").string();
    auto jam = korvel::test::runProcess({"/usr/bin/h5jam", "-i", plain, "-u", block, "-o", jammed});
    ASSERT_EQ(jam.exitCode, 0) << jam.err;
    double file = value("H5Fopen", {jammed, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    double fcpl = value("H5Fget_create_plist", {file});
    // The text has 33 bytes, but a user block is either absent or a power of two of at least 512
    // bytes, so 512 is expected.
    EXPECT_EQ(value("H5Pget_userblock", {fcpl}), 512);
    close("H5Pclose", {fcpl});
    close("H5Fclose", {file});

    // Filters and chunks that h5repack applied.
    const std::string packed = (dir / "packed.h5").string();
    // The -f options are applied in the order given, which puts shuffle at filter index 0 and
    // deflate at index 1. The lookups by index below depend on that.
    auto repack = korvel::test::runProcess(
        {"/usr/bin/h5repack", "-f", "/x:SHUF", "-f", "/x:GZIP=5", "-l", "/x:CHUNK=10", plain, packed});
    ASSERT_EQ(repack.exitCode, 0) << repack.err;
    file = value("H5Fopen", {packed, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double dataset = value("H5Dopen", {file, "x"});
    const double dcpl = value("H5Dget_create_plist", {dataset});
    // The rank is 1 and the only chunk size is 10. Reading both results as scalars works because
    // the dataset has one dimension; the two-dimensional chunk of the previous test needed data()
    // for its sizes.
    EXPECT_EQ(values(2, "H5Pget_chunk", {dcpl}), (std::vector<double>{1, 10}));
    EXPECT_EQ(value("H5Pget_nfilters", {dcpl}), 2);
    // Looked up by identifier, the filter's client values are result 1, its name result 2 and its
    // configuration result 3. H5Pget_filter puts the identifier in front, so there the values are
    // result 2 and the name result 3.
    CallResult byId = call(4, "H5Pget_filter_by_id", {dcpl, "H5Z_FILTER_DEFLATE"});
    ASSERT_TRUE(byId.ok()) << byId.error->message;
    EXPECT_EQ(data<double>(byId.output(1)), (std::vector<double>{5}));
    EXPECT_EQ(str(byId.output(2)), "deflate");
    EXPECT_GT(krGetScalar(byId.output(3)), 0);  // encoding and decoding enabled
    // The operation is asked for both four and five results: the first four must mean the same in
    // either form, and the number returned must be the number asked for. The argument 1.0 is a
    // position counted from 0, so it selects the second filter, deflate.
    for (int asked : {4, 5}) {
        SCOPED_TRACE(asked);
        CallResult second = call(asked, "H5Pget_filter", {dcpl, 1.0});
        ASSERT_TRUE(second.ok()) << second.error->message;
        ASSERT_EQ(second.outputs.size(), size_t(asked));
        EXPECT_EQ(krGetScalar(second.output(0)), H5Z_FILTER_DEFLATE);
        EXPECT_EQ(data<double>(second.output(2)), (std::vector<double>{5}));
        EXPECT_EQ(str(second.output(3)), "deflate");
    }
    EXPECT_EQ(str(call(4, "H5Pget_filter", {dcpl, 0.0}).output(3)), "shuffle");
    // Filters are removed from a copy, so dcpl keeps its two for the steps after this. With an
    // empty pipeline H5Pmodify_filter gives the module's own message.
    const double copy = value("H5Pcopy", {dcpl});
    ASSERT_TRUE(call(0, "H5Premove_filter", {copy, "H5Z_FILTER_ALL"}).ok());
    EXPECT_EQ(value("H5Pget_nfilters", {copy}), 0);
    EXPECT_RAISES(call(0, "H5Pmodify_filter", {copy, 1.0, 0.0, row({3})}),
                  "KORVEL:h5bridge:H5Pmodify_filter:noFiltersToModify",
                  "There are no filters currently available in the property list. ");
    // Here 1.0 is the filter identifier of deflate, not a position as in H5Pget_filter. The level
    // goes from 5 to 9 and is read back through the same identifier.
    ASSERT_TRUE(call(0, "H5Pmodify_filter", {dcpl, 1.0, 0.0, row({9})}).ok());
    EXPECT_EQ(data<double>(call(2, "H5Pget_filter_by_id", {dcpl, 1.0}).output(1)), (std::vector<double>{9}));
    // The lists started out equal, but one has lost its filters and the other has a new level, so
    // only the comparison of dcpl with itself is positive.
    EXPECT_GT(value("H5Pequal", {dcpl, dcpl}), 0);
    EXPECT_EQ(value("H5Pequal", {dcpl, copy}), 0);
    close("H5Pclose", {dcpl, copy});
    close("H5Dclose", {dataset});
    close("H5Fclose", {file});
    EXPECT_EQ(openObjects(), 0);
}

// Builds one access list for each driver through the module, then uses all three in the same loop:
// create a file, close it and let h5dump open it with the matching driver. The lists therefore
// stay open until after the loop.
TEST_F(H5bridgePropertyTest, FilesOfTheMemberDriversOpenInH5dump) {
    // {driver word of h5dump, file name given to both, how the access list is set}
    const double familyList = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    ASSERT_TRUE(call(0, "H5Pset_fapl_family", {familyList, 1024.0, "H5P_DEFAULT"}).ok());
    // The results are the member size and an identifier of the members' access list. That
    // identifier belongs to the caller and is closed at once, or openObjects() would count it at
    // the end.
    CallResult family = call(2, "H5Pget_fapl_family", {familyList});
    ASSERT_TRUE(family.ok());
    EXPECT_EQ(krGetScalar(family.output(0)), 1024);
    close("H5Pclose", {krGetScalar(family.output(1))});

    const double splitList = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    // The two extensions are appended to the file name, so the name "sp" used below stands for the
    // files sp-m.h5 for metadata and sp-r.h5 for raw data.
    ASSERT_TRUE(call(0, "H5Pset_fapl_split", {splitList, "-m.h5", "H5P_DEFAULT", "-r.h5", "H5P_DEFAULT"}).ok());

    // The library's own default member layout, handed through the module.
    const hid_t defaults = H5Pcreate(H5P_FILE_ACCESS);
    ASSERT_GE(H5Pset_fapl_multi(defaults, nullptr, nullptr, nullptr, nullptr, true), 0);
    // The results are the member map, access lists, names, addresses and the relax flag. Cell 1,
    // counted from 0, is the superblock's member; its %s is replaced by the file name, so "mu"
    // gives mu-s.h5.
    CallResult layout = call(5, "H5Pget_fapl_multi", {encodedIdentifier(defaults)});
    ASSERT_TRUE(layout.ok()) << layout.error->message;
    EXPECT_EQ(str(krGetCell_730(layout.output(2), 1)), "%s-s.h5");
    EXPECT_TRUE(krIsLogicalScalarTrue(layout.output(4)));
    const double multiList = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    std::vector<Arg> multiArgs{multiList};
    // The five results are in the order the setter takes them after the list, so they can be
    // handed back as they are. Duplicates are passed because layout is still read below for the
    // member identifiers.
    for (int i = 0; i < 5; ++i) multiArgs.emplace_back(krDuplicateArray(layout.output(i)));
    ASSERT_TRUE(call(0, "H5Pset_fapl_multi", multiArgs).ok());
    // The getter hands out identifiers of member access lists that the caller has to close, but
    // not before the setter has used them. An entry that is not positive is no open list and is
    // skipped.
    for (double id : data<double>(layout.output(1))) {
        if (id > 0) close("H5Pclose", {id});
    }
    H5Pclose(defaults);

    // The same name goes to H5Fcreate and to h5dump, because each driver derives its member files
    // from it: family fills the printf pattern with the member number, giving fam00000.h5,
    // fam00001.h5 and so on.
    const struct {
        const char* driver;
        const char* name;
        double list;
    } cases[] = {{"family", "fam%05d.h5", familyList}, {"split", "sp", splitList}, {"multi", "mu", multiList}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driver);
        const std::string path = (dir / c.name).string();
        const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", c.list});
        ASSERT_GT(file, 0);
        const double space = value("H5Screate_simple", {1.0, row({1000}), none()});
        // H5Dcreate takes the form with a single property list here, five arguments in all, while
        // the settings test uses the one with three lists.
        const double dataset = value("H5Dcreate", {file, "d", "H5T_STD_I32LE", space, "H5P_DEFAULT"});
        close("H5Dclose", {dataset});
        close("H5Sclose", {space});
        close("H5Fclose", {file});
        // A member file does not tell h5dump how the whole was laid out, so the driver has to be
        // named. Finding the dataset's 1000 elements shows that the metadata was read through the
        // members.
        auto ddl = dump({"-H", std::string("--filedriver=") + c.driver, path});
        EXPECT_EQ(ddl.exitCode, 0) << ddl.err;
        EXPECT_THAT(ddl.out, HasSubstr("DATASPACE  SIMPLE { ( 1000 ) / ( 1000 ) }"));
    }
    // A second family member exists only if the file needed more than the first 1024 bytes, so
    // this shows that the member size set above took effect.
    EXPECT_TRUE(std::filesystem::exists(dir / "fam00001.h5"));

    // The log driver writes the file and its log where it was told, also
    // under a name whose UTF-8 form is longer than its characters.
    const double logList = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    // The name has 12 characters but 17 bytes in UTF-8: one character takes two bytes and two take
    // three each. A buffer sized by the characters would cut it, and the log would turn up under
    // another name.
    const std::string log = (dir / "accès-日志.log").string();
    ASSERT_TRUE(call(0, "H5Pset_fapl_log", {logList, log, constant("H5FD_LOG_LOC_WRITE"), 0.0}).ok());
    const double logged = value("H5Fcreate", {(dir / "logged.h5").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", logList});
    close("H5Fclose", {logged});
    close("H5Pclose", {logList});
    EXPECT_TRUE(std::filesystem::exists(log));
    // The log driver writes an ordinary HDF5 file beside its log, so h5dump opens this one without
    // being told a driver.
    auto loggedDump = dump({"-H", (dir / "logged.h5").string()});
    EXPECT_EQ(loggedDump.exitCode, 0) << loggedDump.err;
    close("H5Pclose", {familyList, splitList, multiList});
    EXPECT_EQ(openObjects(), 0);
}

// A multi-file of the newest format keeps its member addresses where the
// library reads them only through those addresses, so it opens only with
// the very addresses it was made with. libhdf5's own layouts put members
// far above what a double holds exactly: a file made with them (the multi
// driver's default, the split driver's) opens through the module with the
// layout H5Pget_fapl_multi hands out for them, which sets them exactly.
TEST_F(H5bridgePropertyTest, NewestFormatMultiFilesOpenWithTheLibrarysLayoutHandedOut) {
    // Each case sets its driver by a direct library call. The member addresses in the file are
    // then libhdf5's own and have not passed through a double on the way.
    const struct {
        const char* label;
        std::function<herr_t(hid_t)> setDriver;
    } cases[] = {
        {"multi", [](hid_t fapl) { return H5Pset_fapl_multi(fapl, nullptr, nullptr, nullptr, nullptr, true); }},
        {"split", [](hid_t fapl) { return H5Pset_fapl_split(fapl, "-m.h5", H5P_DEFAULT, "-r.h5", H5P_DEFAULT); }},
    };
    // Turns the module's double back into an hid_t, so that the library can be asked directly
    // about a list the module made. libhdf5 keeps the identifier type from bit 56 up, and the
    // module's number has it from bit 44, which keeps the whole below the 2^53 a double holds
    // exactly. For example, 10 * 2^44 + 3 becomes 10 * 2^56 + 3.
    const auto decoded = [](double id) {
        const auto n = static_cast<int64_t>(id);
        return hid_t((n >> 44) << 56 | (n & ((int64_t{1} << 44) - 1)));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = (dir / c.label).string();
        const hid_t made = H5Pcreate(H5P_FILE_ACCESS);
        ASSERT_GE(c.setDriver(made), 0);
        ASSERT_GE(H5Pset_libver_bounds(made, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), 0);
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, made);
        ASSERT_GE(file, 0);
        const hsize_t four = 4;
        const int values[4] = {1, 2, 3, 4};
        const hid_t space = H5Screate_simple(1, &four, nullptr);
        const hid_t dataset = H5Dcreate2(file, "d", H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
        H5Dclose(dataset);
        H5Sclose(space);
        H5Fclose(file);

        // The layout is taken from the list the file was made with and set on a new list through
        // the module. From here on made serves only for comparing addresses, and the reopening
        // relies on the new list alone.
        CallResult layout = call(5, "H5Pget_fapl_multi", {encodedIdentifier(made)});
        ASSERT_TRUE(layout.ok()) << layout.error->message;
        const double list = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        std::vector<Arg> multiArgs{list};
        for (int i = 0; i < 5; ++i) multiArgs.emplace_back(krDuplicateArray(layout.output(i)));
        const CallResult set = call(0, "H5Pset_fapl_multi", multiArgs);
        ASSERT_TRUE(set.ok()) << set.error->message;
        for (double id : data<double>(layout.output(1))) {
            if (id > 0) close("H5Pclose", {id});
        }
        // The very addresses the file was made with.
        H5FD_mem_t map[H5FD_MEM_NTYPES];
        // H5Pget_fapl_multi fills arrays supplied by the caller, one entry for each memory type,
        // so all of them need H5FD_MEM_NTYPES elements.
        hid_t members[H5FD_MEM_NTYPES];
        char* names[H5FD_MEM_NTYPES];
        haddr_t wanted[H5FD_MEM_NTYPES], given[H5FD_MEM_NTYPES];
        hbool_t relax = false;
        // Inside std::pair the arrays decay to pointers, so addresses points into wanted on the
        // first pass and into given on the second. Both lists are thus read by the same library
        // call, and the addresses are compared as integers without a conversion to double.
        for (const auto& [fapl, addresses] : {std::pair{made, wanted}, std::pair{decoded(list), given}}) {
            ASSERT_GE(H5Pget_fapl_multi(fapl, map, members, names, addresses, &relax), 0);
            for (int i = 0; i < H5FD_MEM_NTYPES; ++i) {
                // Each query gives new member lists and names allocated by the library. Both are
                // released on every pass, since the second pass overwrites the arrays that refer
                // to them.
                if (members[i] > 0) H5Pclose(members[i]);
                H5free_memory(names[i]);
            }
        }
        EXPECT_TRUE(std::equal(wanted, wanted + H5FD_MEM_NTYPES, given));
        H5Pclose(made);

        // The list that made the file is already closed. Reading 1 to 4 through the new list shows
        // that its addresses, names and map are enough to find both the metadata and the data.
        const double opened = value("H5Fopen", {path, "H5F_ACC_RDONLY", list});
        const double read = value("H5Dopen", {opened, "d"});
        const CallResult r = call(1, "H5Dread", {read, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_EQ(data<int32_t>(r.output(0)), (std::vector<int32_t>{1, 2, 3, 4}));
        close("H5Dclose", {read});
        close("H5Fclose", {opened});
        close("H5Pclose", {list});
    }
    EXPECT_EQ(openObjects(), 0);
}

// A member list has seven entries, one for each memory type, where 0 means that no list is set.
// The identifiers are kept as given and returned as the same numbers, so member is closed once,
// unlike the new identifiers that H5Pget_fapl_multi hands out.
TEST_F(H5bridgePropertyTest, TransferMembersOfTheMultiDriverAreKeptOnTheList) {
    const double dxpl = value("H5Pcreate", {"H5P_DATASET_XFER"});
    EXPECT_EQ(data<double>(call(1, "H5Pget_dxpl_multi", {dxpl}).output(0)), std::vector<double>(7, 0));
    const double member = value("H5Pcreate", {"H5P_DATASET_XFER"});
    ASSERT_TRUE(call(0, "H5Pset_dxpl_multi", {dxpl, column({member, 0, member, 0, 0, member, 0})}).ok());
    // A second call replaces the whole set rather than merging with it: entries 0, 2 and 5 held
    // member after the first call and read 0 now, while 1 and 6 hold it instead.
    ASSERT_TRUE(call(0, "H5Pset_dxpl_multi", {dxpl, column({0, member, 0, 0, 0, 0, member})}).ok());
    CallResult members = call(1, "H5Pget_dxpl_multi", {dxpl});
    EXPECT_EQ(data<double>(members.output(0)), (std::vector<double>{0, member, 0, 0, 0, 0, member}));
    EXPECT_EQ(dims(members.output(0)), (std::vector<size_t>{7, 1}));
    // A copy of the list keeps them.
    const double copy = value("H5Pcopy", {dxpl});
    EXPECT_EQ(data<double>(call(1, "H5Pget_dxpl_multi", {copy}).output(0)),
              (std::vector<double>{0, member, 0, 0, 0, 0, member}));
    close("H5Pclose", {dxpl, member, copy});
}

// The table holds calls the module refuses, each with its identifier and message. The steps after
// it use the accepted counterparts on the same lists, so they also show that a refused call leaves
// a list usable.
TEST_F(H5bridgePropertyTest, ArgumentRulesOfTheirOwn) {
    const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
    const double fapl = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    const double dxpl = value("H5Pcreate", {"H5P_DATASET_XFER"});
    // An unsigned integer cut to three bytes has no array class of its own. Its fill value comes
    // back as uint32, the smallest class that holds 24 bits.
    const double uint24 = value("H5Tcopy", {"H5T_NATIVE_UINT32"});
    ASSERT_TRUE(call(0, "H5Tset_size", {uint24, 3.0}).ok());
    const double text = value("H5Tcopy", {"H5T_C_S1"});
    EXPECT_TRUE(krIsUint32(call(1, "H5Pget_fill_value", {dcpl, uint24}).output(0)));

    const std::string fillMismatch = "Value datatype doesn't match with the specified type_id.";
    const std::string multiLength =
        "Input parameters memb_map, memb_fapl, memb_name and memb_addr must be of length 7.";
    // Well-formed arguments for the multi driver, with seven entries each, so that a case using
    // them fails only for the one argument it gets wrong.
    const auto seven = [] { return column({0, 0, 0, 0, 0, 0, 0}); };
    const auto names = [] { return cellOf({"a", "b", "c", "d", "e", "f", "g"}); };
    // Some arguments are wrong in one respect only. The text "abcdefg" has the required seven
    // characters, so its class alone is refused. "unlimited" is not the accepted word,
    // H5F_UNLIMITED. The two bad values for "layout" are reported for class or length, although
    // that property cannot be set from bytes at all, so the check of the value comes first.
    const struct {
        std::string operation;
        std::vector<Arg> args;
        std::string id;
        std::string message;
    } cases[] = {
        {"H5Pset",
         {dcpl, "layout", 1.0},
         "KORVEL:h5bridge:H5Pset:badInputArgument",
         "value is not an array of uint8 type or length mismatch."},
        {"H5Pset",
         {dcpl, "layout", uint8Column(0)},
         "KORVEL:h5bridge:H5Pset:badInputArgument",
         "value is not an array of uint8 type or length mismatch."},
        {"H5Pget",
         {dcpl, "no such property"},
         "KORVEL:h5bridge:H5Pget:failure",
         "Unable to get the size of the property (no such property)."},
        {"H5Pget_fill_value",
         {dcpl, text},
         "KORVEL:h5bridge:H5Pget_fill_value:unsupportedDatatype",
         "Specified datatype is not supported."},
        {"H5Pset_fill_value",
         {dcpl, "H5T_NATIVE_INT16", 1.0},
         "KORVEL:h5bridge:H5Pset_fill_value:badInputArgument",
         fillMismatch},
        {"H5Pset_fill_value",
         {dcpl, text, scalarOf(krUINT8_CLASS)},
         "KORVEL:h5bridge:H5Pset_fill_value:badInputArgument",
         fillMismatch},
        {"H5Pset_external",
         {dcpl, 1.0, 0.0, 10.0},
         "KORVEL:h5bridge:H5Pset_external:badInput",
         "name argument not a string / character array."},
        {"H5Pset_external",
         {dcpl, "ext.bin", 0.0, "unlimited"},
         "KORVEL:h5bridge:H5Pset_external:badInputString",
         "Invalid input argument size (unlimited) specified."},
        {"H5Pset_fapl_multi",
         {fapl, row({0, 0, 0, 0, 0, 0}), seven(), names(), seven(), 0.0},
         "KORVEL:h5bridge:H5Pset_fapl_multi:badInputArgument",
         multiLength},
        {"H5Pset_fapl_multi",
         {fapl, seven(), seven(), "abcdefg", seven(), 0.0},
         "KORVEL:h5bridge:H5Pset_fapl_multi:badInputArgument",
         "memb_name must be a cell array."},
        {"H5Pset_fapl_multi",
         {fapl, seven(), seven(), names(), names(), 0.0},
         "KORVEL:h5bridge:H5Pset_fapl_multi:badInputArgument",
         "memb_map, memb_fapl or memb_addr not a double datatype array."},
        {"H5Pset_dxpl_multi",
         {dxpl, row({0, 0, 0, 0, 0, 0})},
         "KORVEL:h5bridge:H5Pset_dxpl_multi:failure",
         "memb_dxpl doesn't match the length"},
        {"H5Pset_chunk",
         {"H5P_DATASET_CREATE", row({4})},
         "KORVEL:h5bridge:unpackHidT:noMatchingStringComparison",
         "Could not match the input string H5P_DATASET_CREATE to any known values for the property list input "
         "parameter."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.message);
        EXPECT_RAISES(call(1, c.operation, c.args), c.id, c.message);
    }

    // The raw value of a property, and the accepted forms of the rules above.
    CallResult compact = call(1, "H5Pget", {dcpl, "max compact attr"});
    ASSERT_TRUE(compact.ok());
    ASSERT_TRUE(krIsUint8(compact.output(0)));
    ASSERT_TRUE(call(0, "H5Pset", {dcpl, "max compact attr", Arg(krDuplicateArray(compact.output(0)))}).ok());
    // With a text type an empty value is accepted, whereas the uint8 value in the table above is
    // refused.
    ASSERT_TRUE(call(0, "H5Pset_fill_value", {dcpl, text, none()}).ok());
    // The order matters: HDF5 accepts no further external file after one of unlimited size, so the
    // file limited to 1024 bytes has to be added first.
    ASSERT_TRUE(call(0, "H5Pset_external", {dcpl, "ext.bin", 0.0, 1024.0}).ok());
    ASSERT_TRUE(call(0, "H5Pset_external", {dcpl, "ext2.bin", 16.0, "H5F_UNLIMITED"}).ok());
    EXPECT_EQ(value("H5Pget_external_count", {dcpl}), 2);
    // External files are counted from 0, so index 1 is ext2.bin with its offset of 16. The
    // unlimited size is the largest 64-bit value, which becomes 2^64 as a double; the expected
    // value is converted in the same way to match.
    CallResult external = call(3, "H5Pget_external", {dcpl, 1.0});
    ASSERT_TRUE(external.ok());
    EXPECT_EQ(str(external.output(0)), "ext2.bin");
    EXPECT_EQ(krGetScalar(external.output(1)), 16);
    EXPECT_EQ(krGetScalar(external.output(2)), double(H5F_UNLIMITED));
    EXPECT_EQ(krGetScalar(call(3, "H5Pget_external", {dcpl, 0.0}).output(2)), 1024);

    // Classes and their names.
    const double cls = value("H5Pget_class", {dcpl});
    EXPECT_EQ(str(call(1, "H5Pget_class_name", {cls}).output(0)), "dataset create");
    EXPECT_GT(value("H5Pisa_class", {dcpl, "H5P_DATASET_CREATE"}), 0);
    EXPECT_GT(value("H5Pexist", {dcpl, "layout"}), 0);
    EXPECT_GT(value("H5Pget_size", {"H5P_DATASET_CREATE", "layout"}), 0);
    const double parent = value("H5Pget_class_parent", {cls});
    EXPECT_EQ(str(call(1, "H5Pget_class_name", {parent}).output(0)), "object create");
    close("H5Pclose_class", {cls, parent});
    close("H5Tclose", {uint24, text});
    close("H5Pclose", {dcpl, fapl, dxpl});
    EXPECT_EQ(openObjects(), 0);
}

// The library's own properties whose values hold its addresses (buffers,
// callbacks and their data, text it keeps, messages pointing at their parts)
// are refused from bytes, before the library is called: with made-up bytes
// it would later follow or call an address nobody gave it. Properties of
// numbers and flat records of numbers are set from bytes as before.
TEST_F(H5bridgePropertyTest, PropertiesHoldingTheLibrarysAddressesAreNotSetFromBytes) {
    const std::string refused = "KORVEL:h5bridge:H5Pset:addressHoldingProperty";
    // The pattern is only a byte value repeated over the requested size. Below, 0x41 makes up an
    // address, and 0 prepares a buffer that memcpy then fills with real values.
    const auto filled = [](size_t n, uint8_t byte) {
        krArray* a = krCreateNumericMatrix_730(n, 1, krUINT8_CLASS, krREAL);
        std::fill_n(static_cast<uint8_t*>(krGetData(a)), n, byte);
        return Arg(a);
    };
    // Gives a property's bytes as H5Pget returns them, or an empty vector if the call fails. A
    // caller that needs the bytes therefore has to check for emptiness first.
    const auto raw = [&](double list, const std::string& name) {
        CallResult r = call(1, "H5Pget", {list, name});
        EXPECT_TRUE(r.ok()) << name;
        return r.ok() ? data<uint8_t>(r.output(0)) : std::vector<uint8_t>{};
    };

    // A transfer list whose conversion buffer is a made-up address, used
    // to read integers as doubles: before, the child died by a signal in
    // the read, as the library converted into that buffer.
    const std::string path = (dir / "converted.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double four = value("H5Screate_simple", {1.0, row({4}), none()});
    const double dataset = value("H5Dcreate", {file, "integers", "H5T_NATIVE_INT32", four, "H5P_DEFAULT"});
    krArray* integers = krCreateNumericMatrix_730(4, 1, krINT32_CLASS, krREAL);
    for (int32_t i = 0; i < 4; ++i) static_cast<int32_t*>(krGetData(integers))[i] = 10 * (i + 1);
    ASSERT_TRUE(
        call(0, "H5Dwrite", {dataset, "H5T_NATIVE_INT32", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", Arg(integers)}).ok());
    const double transfer = value("H5Pcreate", {"H5P_DATASET_XFER"});
    // Runs in a child process so that a crash in the read would show as a failed child and not end
    // the whole test program. The body returns the refusal when H5Pset gives one; only if the
    // bytes were accepted does it go on to the read that would use them.
    const auto child = raisesInChild(refused, [&] {
        CallResult set = call(0, "H5Pset", {transfer, "tconv_buf", filled(sizeof(void*), 0x41)});
        if (!set.ok()) return set;
        return call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", transfer});
    });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // The list still converts through a buffer of the library's own.
    CallResult read = call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", transfer});
    ASSERT_TRUE(read.ok()) << read.error->message;
    EXPECT_THAT(data<double>(read.output(0)), ElementsAre(10, 20, 30, 40));
    close("H5Dclose", {dataset});
    close("H5Sclose", {four});
    close("H5Fclose", {file});

    // From here on this null pointer hides the fixture's none() helper in the test, so that helper
    // can be called only above this line. In the table it means that the message names no
    // operation to use instead.
    const char* const none = nullptr;
    // A property can be reached through more than one class because list classes inherit. Dataset
    // and group creation share "pline" from object creation, and dataset access takes "external
    // link callback" from link access. Both routes are listed so that a refusal does not depend on
    // the class used.
    const struct {
        const char* listClass;
        const char* name;
        const char* operation;  // the one the message names
    } cases[] = {
        {"H5P_DATASET_XFER", "bkgr_buf", none},
        {"H5P_DATASET_XFER", "tconv_buf", none},
        {"H5P_DATASET_XFER", "data_transform", none},
        {"H5P_DATASET_XFER", "filter_cb", none},
        {"H5P_DATASET_XFER", "type_conv_cb", none},
        {"H5P_DATASET_XFER", "vlen_alloc", none},
        {"H5P_DATASET_XFER", "vlen_alloc_info", none},
        {"H5P_DATASET_XFER", "vlen_free", none},
        {"H5P_DATASET_XFER", "vlen_free_info", none},
        {"H5P_DATASET_CREATE", "pline", "H5Pset_filter"},
        {"H5P_GROUP_CREATE", "pline", "H5Pset_filter"},
        {"H5P_DATASET_CREATE", "fill_value", "H5Pset_fill_value"},
        {"H5P_DATASET_CREATE", "efl", "H5Pset_external"},
        {"H5P_DATASET_CREATE", "layout", "H5Pset_layout"},
        {"H5P_FILE_ACCESS", "vfd_info", "an H5Pset_fapl_ operation"},
        {"H5P_FILE_ACCESS", "file_image_info", none},
        {"H5P_FILE_ACCESS", "object_flush_cb", none},
        {"H5P_FILE_ACCESS", "mdc_log_location", none},
        {"H5P_DATASET_ACCESS", "append_flush", none},
        {"H5P_DATASET_ACCESS", "external file prefix", none},
        {"H5P_DATASET_ACCESS", "vds_prefix", none},
        {"H5P_LINK_ACCESS", "external link callback", none},
        {"H5P_DATASET_ACCESS", "external link callback", none},
        {"H5P_LINK_ACCESS", "external link prefix", none},
        {"H5P_OBJECT_COPY", "committed dtype list search", none},
        {"H5P_OBJECT_COPY", "merge committed dtype list", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listClass) + " " + c.name);
        const double list = value("H5Pcreate", {c.listClass});
        // The bytes are read first for two reasons: they give the exact length, so the call cannot
        // be refused for a wrong size, and they let the test check afterwards that the refusal
        // changed nothing.
        const std::vector<uint8_t> before = raw(list, c.name);
        ASSERT_FALSE(before.empty());
        // The message has two endings: it names the operation to use when the case gives one, and
        // otherwise says that the module has none.
        const std::string message =
            "The property '" + std::string(c.name) + "' holds the library's own addresses; " +
            (c.operation ? "it is set with " + std::string(c.operation) + "."
                         : std::string("it is set only through an operation of its own, which the module does not "
                                       "have."));
        EXPECT_RAISES(call(0, "H5Pset", {list, c.name, filled(before.size(), 0x41)}), refused, message);
        EXPECT_EQ(raw(list, c.name), before);
        close("H5Pclose", {list});
    }

    // Numbers and flat records of them: set from bytes, read back, and seen
    // by the library's own readers.
    const double dxpl = value("H5Pcreate", {"H5P_DATASET_XFER"});
    // Three doubles make 24 bytes. They are copied into the uint8 array as they lie in memory, and
    // the typed getter must then find the same three ratios, which shows that the library reads
    // the bytes as its own record.
    const double ratios[] = {0.25, 0.5, 0.75};
    Arg ratioBytes = filled(sizeof ratios, 0);
    std::memcpy(krGetData(ratioBytes.array.get()), ratios, sizeof ratios);
    ASSERT_TRUE(call(0, "H5Pset", {dxpl, "btree_split_ratio", ratioBytes}).ok());
    EXPECT_THAT(values(3, "H5Pget_btree_ratios", {dxpl}), ElementsAre(0.25, 0.5, 0.75));
    // 3 << 20 is 3145728 bytes, unlike the library's default of 1 MiB, so a value that was never
    // stored would not pass. It is copied as a size_t because H5Pset demands the property's exact
    // size.
    const size_t tempBuffer = size_t(3) << 20;
    Arg tempBytes = filled(sizeof tempBuffer, 0);
    std::memcpy(krGetData(tempBytes.array.get()), &tempBuffer, sizeof tempBuffer);
    ASSERT_TRUE(call(0, "H5Pset", {dxpl, "max_temp_buf", tempBytes}).ok());
    std::vector<uint8_t> back = raw(dxpl, "max_temp_buf");
    ASSERT_EQ(back.size(), sizeof tempBuffer);
    size_t tempBack = 0;
    std::memcpy(&tempBack, back.data(), sizeof tempBack);
    EXPECT_EQ(tempBack, tempBuffer);
    close("H5Pclose", {dxpl, transfer});
    EXPECT_EQ(openObjects(), 0);
}

// H5Piterate calls back into the host by function name, so the test registers two host functions:
// feval, which passes a call on, and collect, which notes the property name of each visit.
TEST_F(H5bridgePropertyTest, IterationVisitsEveryPropertyFromTheStartIndex) {
    using korvel::host::Host;
    std::vector<std::string> seen;
    // The first argument is the name of the function to run. It is taken off, so the target sees
    // the remaining nrhs - 1 arguments as its own.
    Host::instance().registerFunction("feval", [](int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
        Host::instance().callByName(str(prhs[0]), nlhs, plhs, nrhs - 1, prhs + 1);
    });
    // The second argument holds the property name. Returning 0 tells the iteration to go on; HDF5
    // stops at any other value. The vector is captured by reference, so collect may run only while
    // this test is active.
    Host::instance().registerFunction("collect", [&](int, krArray* plhs[], int, krArray* prhs[]) {
        seen.push_back(str(prhs[1]));
        plhs[0] = krCreateDoubleScalar(0);
    });
    const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
    const double count = value("H5Pget_nprops", {dcpl});
    CallResult all = call(2, "H5Piterate", {dcpl, 0.0, "collect"});
    ASSERT_TRUE(all.ok()) << all.error->message;
    ASSERT_EQ(all.outputs.size(), 2u);
    EXPECT_EQ(krGetScalar(all.output(0)), 0);
    // The second result is the index at which a further iteration would start. After a full pass
    // it equals the number of properties.
    EXPECT_EQ(krGetScalar(all.output(1)), count);
    EXPECT_EQ(double(seen.size()), count);
    EXPECT_THAT(seen, testing::Contains("layout"));
    seen.clear();
    // Starting at index 2 leaves out two visits, yet the final index is again count, because it is
    // a position in the list and not a number of visits.
    EXPECT_EQ(krGetScalar(call(2, "H5Piterate", {dcpl, 2.0, "collect"}).output(1)), count);
    EXPECT_EQ(double(seen.size()), count - 2);
    close("H5Pclose", {dcpl});
}

namespace {

// Repeats a piece that may be one character of several bytes, so the result has times characters
// but times * piece.size() bytes.
std::string repeated(const std::string& piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// HDF5 does not register a filter without a function, so this one returns the byte count
// unchanged, which means success with the data as it was. A return of 0 would mean failure.
size_t passThrough(unsigned, size_t, const unsigned*, size_t bytes, size_t*, void**) { return bytes; }

// Whether a result is exactly the text; a long text that differs is shown by
// its length in bytes rather than in full.
testing::AssertionResult isText(const krArray* a, const std::string& want) {
    const std::string got = str(a);
    if (got == want) return testing::AssertionSuccess();
    // The size is reduced by at most 6, so a shorter or empty text starts at 0 and substr stays in
    // range. Six bytes show three two-byte or two three-byte characters, enough to see whether a
    // cut fell inside one.
    return testing::AssertionFailure() << "got " << got.size() << " bytes ending \"" << got.substr(got.size() - std::min<size_t>(got.size(), 6))
                                       << "\", want " << want.size() << " bytes";
}

}  // namespace

// Texts the module keeps to a number of characters keep that many whole
// characters, however many bytes their UTF-8 takes: the names HDF5 cuts into
// the module's buffers and the texts the module cuts from its arguments.
TEST_F(H5bridgePropertyTest, TextLimitsCountCharactersNotBytes) {
    const std::string e = "\xC3\xA9", sun = "\xE6\x97\xA5";  // two and three bytes
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    const double list = encodedIdentifier(dcpl);
    // The name has 2100 characters in 4200 bytes. The getter keeps 2047 of them, 4094 bytes; a
    // limit counted in bytes would keep about half as many and could end within a character.
    ASSERT_TRUE(call(0, "H5Pset_external", {list, repeated(e, 2100), 0.0, "H5F_UNLIMITED"}).ok());
    CallResult external = call(1, "H5Pget_external", {list, 0.0});
    ASSERT_TRUE(external.ok()) << external.error->message;
    EXPECT_TRUE(isText(external.output(0), repeated(e, 2047)));
    // The rejected size word is quoted in the message up to 30 characters, so 40 two-byte
    // characters become 30 whole ones, 60 bytes.
    EXPECT_RAISES(call(0, "H5Pset_external", {list, "x.bin", 0.0, repeated(e, 40)}),
                  "KORVEL:h5bridge:H5Pset_external:badInputString",
                  "Invalid input argument size (" + repeated(e, 30) + ") specified.");

    // Filter names: at most 999 characters (a filter of our own is reached
    // by its index; the query by identifier takes the library's filters only).
    const struct {
        H5Z_filter_t id;
        // The first name has 1200 characters and is cut to 999. The second has 600 characters in
        // 1800 bytes: over the limit if bytes were counted, but under it in characters, so it must
        // come back whole.
        std::string name, seen;
    } filters[] = {{300, repeated(sun, 1200), repeated(sun, 999)}, {301, repeated(sun, 600), repeated(sun, 600)}};
    for (const auto& f : filters) {
        // The registered class refers to the name by pointer, so the strings in filters have to
        // live until the filters are unregistered. The two ones state that the filter can both
        // encode and decode.
        const H5Z_class2_t filter = {H5Z_CLASS_T_VERS, f.id, 1, 1, f.name.c_str(), nullptr, nullptr, passThrough};
        ASSERT_GE(H5Zregister(&filter), 0);
        ASSERT_GE(H5Pset_filter(dcpl, f.id, H5Z_FLAG_OPTIONAL, 0, nullptr), 0);
    }
    for (size_t i = 0; i < 2; ++i) {
        CallResult byIndex = call(4, "H5Pget_filter", {list, double(i)});
        ASSERT_TRUE(byIndex.ok()) << byIndex.error->message;
        EXPECT_TRUE(isText(byIndex.output(3), filters[i].seen)) << i;
    }
    // The registration carries the names, as H5Pset_filter receives none, so the filters are
    // unregistered only after the queries have read them.
    for (const auto& f : filters) H5Zunregister(f.id);
    H5Pclose(dcpl);

    // Names of the multi driver's members: at most 1022 characters, kept
    // whole; a longer one, which would name other files cut, is refused.
    const hid_t defaults = H5Pcreate(H5P_FILE_ACCESS);
    ASSERT_GE(H5Pset_fapl_multi(defaults, nullptr, nullptr, nullptr, nullptr, true), 0);
    CallResult layout = call(5, "H5Pget_fapl_multi", {encodedIdentifier(defaults)});
    ASSERT_TRUE(layout.ok()) << layout.error->message;
    const hid_t multi = H5Pcreate(H5P_FILE_ACCESS);
    std::vector<Arg> multiArgs{encodedIdentifier(multi)};
    for (int i = 0; i < 5; ++i) multiArgs.emplace_back(krDuplicateArray(layout.output(i)));
    // Argument 3 is the cell array of member names, after the list, the map and the member access
    // lists. Entry 1 gets 1023 characters, one more than allowed; the cells belong to a duplicate,
    // so layout keeps its names.
    krSetCell_730(multiArgs[3].array.get(), 1, krCreateString(repeated(e, 1023).c_str()));
    EXPECT_RAISES(call(0, "H5Pset_fapl_multi", multiArgs), "KORVEL:h5bridge:H5Pset_fapl_multi:memberNameTooLong",
                  "A memb_name entry is longer than the 1022 characters a member name holds.");
    // Now at the limit exactly: 1022 characters take 2044 bytes. Entry 2 gets 300 three-byte
    // characters, 900 bytes, so both character widths are checked in one round trip.
    krSetCell_730(multiArgs[3].array.get(), 1, krCreateString(repeated(e, 1022).c_str()));
    krSetCell_730(multiArgs[3].array.get(), 2, krCreateString(repeated(sun, 300).c_str()));
    ASSERT_TRUE(call(0, "H5Pset_fapl_multi", multiArgs).ok());
    CallResult names = call(3, "H5Pget_fapl_multi", {encodedIdentifier(multi)});
    ASSERT_TRUE(names.ok()) << names.error->message;
    EXPECT_TRUE(isText(krGetCell_730(names.output(2), 1), repeated(e, 1022)));
    EXPECT_TRUE(isText(krGetCell_730(names.output(2), 2), repeated(sun, 300)));
    for (double id : data<double>(layout.output(1)))
        if (id > 0) close("H5Pclose", {id});
    // The second query handed out member lists of its own, so these are closed in addition to
    // those of layout.
    for (double id : data<double>(names.output(1)))
        if (id > 0) close("H5Pclose", {id});
    H5Pclose(multi);
    H5Pclose(defaults);

    // An enumeration member's name of 400 three-byte characters fits the
    // name buffer of 1023 characters.
    const double colours = value("H5Tenum_create", {"H5T_NATIVE_INT"});
    // The name takes 1200 bytes, more than 1023, so it fits only when the buffer is counted in
    // characters.
    ASSERT_TRUE(call(0, "H5Tenum_insert", {colours, repeated(sun, 400), 3.0}).ok());
    // The member's value is passed as int32 to match H5T_NATIVE_INT, on which the enumeration is
    // based.
    krArray* three = krCreateNumericMatrix_730(1, 1, krINT32_CLASS, krREAL);
    *static_cast<int32_t*>(krGetData(three)) = 3;
    CallResult name = call(1, "H5Tenum_nameof", {colours, Arg(three)});
    ASSERT_TRUE(name.ok()) << name.error->message;
    EXPECT_TRUE(isText(name.output(0), repeated(sun, 400)));
    close("H5Tclose", {colours});
    EXPECT_EQ(openObjects(), 0);
}

// Values that cross as doubles (a filter's client data, the member lists
// of the multi-file transfer setting) are read only from a double array:
// the data of a text of the same length is a quarter as long, and was
// read past its end.
TEST_F(H5bridgePropertyTest, ValuesThatCrossAsDoublesComeOnlyFromDoubleArrays) {
    const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
    // A valid deflate setting with level 6 comes first, so that the end of the test can show that
    // the refused calls did not alter it.
    ASSERT_TRUE(call(0, "H5Pset_filter", {dcpl, "H5Z_FILTER_DEFLATE", 0.0, row({6})}).ok());
    const double dxpl = value("H5Pcreate", {"H5P_DATASET_XFER"});
    struct Case {
        const char* operation;
        std::vector<Arg> args;
        const char* identifier;
    };
    // "seven c" has exactly seven characters, the length the member list requires, so a length
    // check alone would let it through. The class of the array has to be checked for this case to
    // be refused.
    const std::vector<Case> cases = {
        {"H5Pset_filter", {dcpl, "H5Z_FILTER_DEFLATE", 0.0, "eleven char"}, "KORVEL:h5bridge:H5Pset_filter:inputArrayNotDouble"},
        {"H5Pmodify_filter", {dcpl, 1.0, 0.0, "eleven char"}, "KORVEL:h5bridge:H5Pmodify_filter:inputArrayNotDouble"},
        {"H5Pset_dxpl_multi", {dxpl, "seven c"}, "KORVEL:h5bridge:H5Pset_dxpl_multi:failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const CallResult r = call(0, c.operation, c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->identifier, c.identifier);
    }
    // The filter's values as they were set.
    const CallResult filter = call(3, "H5Pget_filter", {dcpl, 0.0});
    ASSERT_TRUE(filter.ok());
    EXPECT_EQ(data<double>(filter.output(2)), std::vector<double>{6});
    for (double list : {dcpl, dxpl}) ASSERT_TRUE(call(0, "H5Pclose", {list}).ok());
}
