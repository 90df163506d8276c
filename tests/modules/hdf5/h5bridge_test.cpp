/*
 * Drives the h5bridge module through its one entry point, where the first argument names the
 * operation, and checks both the results and the exact error identifiers and messages. Identifiers
 * cross the boundary as doubles, so a test takes one from a create or open call, hands it to later
 * operations and must close it again. Many tests end by checking that no library object stays
 * open. Files are exchanged with h5py and h5dump so that the module is not its own only judge. The
 * error walk tests also register functions with the shared host, which the module calls back by
 * name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "h5bridge_fixture.h"

using namespace h5test;
using korvel::host::Host;
using korvel::test::TempDir;
using testing::HasSubstr;

namespace {

// Walks the cell in index order, so the result keeps the order in which the module listed the
// texts; the sorting check on the operation names depends on that. An empty cell gives an empty
// vector.
std::vector<std::string> cellTexts(const krArray* cell) {
    std::vector<std::string> out;
    for (size_t i = 0; i < krGetNumberOfElements(cell); ++i) out.push_back(str(krGetCell_730(cell, i)));
    return out;
}

// Serves "feval" the way the environment does for a function given by name.
void serveFeval() {
    // The first argument names the target and is dropped before the call goes on, so a call with a
    // name, a number and a struct reaches the target with two arguments. The target writes
    // straight into the caller's output slots. At least the name must be present, as it is read
    // without looking at the count.
    Host::instance().registerFunction("feval", [](int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
        Host::instance().callByName(str(prhs[0]), nlhs, plhs, nrhs - 1, prhs + 1);
    });
}

}  // namespace

// ------------------------------------------------------------------ gateway

TEST_F(H5bridgeTest, GatewayChecksTheOperationArgument) {
    // These two cases go to the module directly, because the fixture's own call takes the
    // operation name as text and so cannot leave it out or replace it by a number.
    std::vector<const krArray*> none;
    EXPECT_RAISES(module_->call(1, none), "KORVEL:h5bridge:tooFewArguments", "Must provide at least one input argument.");
    Array number(krCreateDoubleScalar(3));
    EXPECT_RAISES(module_->call(1, {number.get()}), "KORVEL:h5bridge:firstArgNotChar",
                  "First argument must be a function string.");
    // The message starts with the text as given, so an empty name leaves a leading space, and a
    // name with a trailing space shows two spaces in a row. Neither case nor surrounding blanks
    // are adjusted before the name is matched.
    EXPECT_RAISES(call(1, ""), "KORVEL:h5bridge:invalidOperation", " is not a valid operation.");
    EXPECT_RAISES(call(1, "h5fopen"), "KORVEL:h5bridge:invalidOperation", "h5fopen is not a valid operation.");
    EXPECT_RAISES(call(1, "H5Fopen "), "KORVEL:h5bridge:invalidOperation", "H5Fopen  is not a valid operation.");
    // The name is matched character by character: one beyond ASCII or a NUL
    // inside matches no operation, whatever the rest is; the same text as a
    // column names the same operation.
    const auto characters = [](const std::u16string& text, bool column) {
        // A row is 1 by n and a column n by 1; the characters are stored in the same sequence in
        // both.
        const size_t dims[2] = {column ? text.size() : 1, column ? 1 : text.size()};
        Array a(krCreateCharArray_730(2, dims));
        std::copy(text.begin(), text.end(), krGetChars(a.get()));
        return a;
    };
    // The explicit length 9 counts the eight letters and the NUL. Without it the string would end
    // at the NUL and become the valid name H5Fclose.
    for (const std::u16string& text : {std::u16string(u"H5Fclose\0", 9), std::u16string(u"H5Fclos\u00e9")}) {
        Array name = characters(text, false);
        const CallResult r = module_->call(0, {name.get()});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->identifier, "KORVEL:h5bridge:invalidOperation");
    }
    // The complaint about the argument count proves that the name was recognised, since an unknown
    // name would have been refused as an invalid operation before that.
    Array column = characters(u"H5Fclose", true);
    EXPECT_RAISES(module_->call(0, {column.get()}), "KORVEL:h5bridge:H5Fclose:badInputArgumentCount",
                  "Wrong number of input arguments.");
}

// Each pair holds an operation and a number of arguments it must refuse, not counting the
// operation name. H5Fopen stands in the table with 2 and with 4, which pins its accepted count of
// 3 from both sides.
TEST_F(H5bridgeTest, EveryOperationChecksItsArgumentCountFirst) {
    // Counts the operation refuses; the arguments are never read, so their
    // class does not matter.
    const std::vector<std::pair<std::string, int>> cases = {
        {"H5close", 1},         {"H5open", 1},          {"H5garbage_collect", 1}, {"H5get_libversion", 2},
        {"H5set_free_list_limits", 5}, {"H5Eclear", 1}, {"H5Eget_major", 0},      {"H5Eget_minor", 2},
        {"H5Ewalk", 1},         {"H5Fclose", 0},        {"H5Fcreate", 3},         {"H5Fflush", 1},
        {"H5Fget_access_plist", 2}, {"H5Fget_create_plist", 0}, {"H5Fget_filesize", 2}, {"H5Fget_freespace", 0},
        {"H5Fget_info", 2},     {"H5Fget_mdc_config", 0}, {"H5Fget_mdc_hit_rate", 2}, {"H5Fget_mdc_size", 0},
        {"H5Fget_name", 2},     {"H5Fget_obj_ids", 2},  {"H5Fget_obj_count", 3},  {"H5Fis_hdf5", 0},
        {"H5Fmount", 3},        {"H5Fopen", 2},         {"H5Fopen", 4},           {"H5Freopen", 0},
        {"H5Fset_mdc_config", 1}, {"H5Funmount", 3},    {"H5Idec_ref", 0},        {"H5Iget_file_id", 2},
        {"H5Iget_name", 0},     {"H5Iget_ref", 2},      {"H5Iget_type", 0},       {"H5Iinc_ref", 2},
        {"H5KVget_constant_value", 0}, {"H5KVget_constant_names", 1}, {"H5KVcompare_values", 1}};
    for (const auto& [operation, count] : cases) {
        SCOPED_TRACE(operation);
        EXPECT_RAISES(call(1, operation, std::vector<Arg>(count, Arg(krCreateCellMatrix_730(1, 1)))),
                      "KORVEL:h5bridge:" + operation + ":badInputArgumentCount", "Wrong number of input arguments.");
    }
    // Kept out of the table because the identifier has the same form but the message is worded
    // differently.
    EXPECT_RAISES(call(1, "H5KVget_function_names", {1.0}), "KORVEL:h5bridge:H5KVget_function_names:badInputArgumentCount",
                  "Too many input arguments.");
}

// The count of 310 is fixed here, so adding or removing an operation means changing both places
// where the number stands.
TEST_F(H5bridgeTest, FunctionNamesListEveryOperationOnceInByteOrder) {
    CallResult r = call(1, "H5KVget_function_names");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(krGetM(r.output(0)), 310u);
    ASSERT_EQ(krGetN(r.output(0)), 1u);
    const std::vector<std::string> names = cellTexts(r.output(0));
    // Sorting alone would let equal neighbours pass, so the set in the next check is what rules
    // out duplicates.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 310u);
    // Every listed name reaches a handler: none is an invalid operation.
    for (const std::string& name : names) {
        // Nine empty cells must make each operation fail, by their count or by their class, so the
        // loop can go through all names without useful arguments. The identifier then tells a
        // known name with bad arguments from an unknown one.
        CallResult c = call(1, name, std::vector<Arg>(9, Arg(krCreateCellMatrix_730(0, 0))));
        ASSERT_FALSE(c.ok()) << name;
        EXPECT_NE(c.error->identifier, "KORVEL:h5bridge:invalidOperation") << name;
    }
}

// -------------------------------------------------------------------- files

TEST_F(H5bridgeTest, FileCreatedThroughTheModuleOpensInIndependentReaders) {
    TempDir dir;
    const std::string path = (dir / "made.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    ASSERT_GT(file, 0);
    EXPECT_EQ(value("H5Iget_type", {file}), H5I_FILE);
    EXPECT_EQ(str(call(1, "H5Fget_name", {file}).output(0)), path);
    // Flush and close come before the outside readers start, so that these find a complete file
    // which this process no longer holds open.
    ASSERT_TRUE(call(0, "H5Fflush", {file, "H5F_SCOPE_GLOBAL"}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    // The expected output is 0 for the number of members in the empty root group and 1 for a valid
    // file handle.
    auto py = korvel::test::runOracle("import h5py\nf = h5py.File('" + path +
                                      "', 'r')\nprint(len(f.keys()), f.id.valid)\n");
    EXPECT_EQ(py.exitCode, 0) << py.err;
    EXPECT_EQ(py.out, "0 1\n");
    auto dump = korvel::test::runProcess({"/usr/bin/h5dump", "-H", path});
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_THAT(dump.out, HasSubstr("GROUP \"/\""));

    // The number 2 is the same flag; the open-only flag is refused by the
    // library for creation, with its own words.
    const double again = value("H5Fcreate", {path, 2.0, "H5P_DEFAULT", "H5P_DEFAULT"});
    ASSERT_GT(again, 0);
    // Creating over the existing file worked because the flag truncates. It must be closed again
    // before the next attempt, so that the refusal there comes from the flag and not from a file
    // that is still open.
    ASSERT_TRUE(call(0, "H5Fclose", {again}).ok());
    CallResult rdwr = call(1, "H5Fcreate", {path, "H5F_ACC_RDWR", "H5P_DEFAULT", "H5P_DEFAULT"});
    ASSERT_FALSE(rdwr.ok());
    EXPECT_EQ(rdwr.error->identifier, "KORVEL:h5bridge:H5Fcreate:failure");
    // An unknown constant name fails in the lookup of constants, so the identifier is that of the
    // lookup and not of H5Fcreate.
    EXPECT_RAISES(call(1, "H5Fcreate", {path, "H5F_ACC_TRUNCATE", "H5P_DEFAULT", "H5P_DEFAULT"}),
                  "KORVEL:h5bridge:get_constant_value", "Value (H5F_ACC_TRUNCATE) not found in library.");
    EXPECT_EQ(openObjects(), 0);
}

TEST_F(H5bridgeTest, FileFromAnIndependentWriterOpensAndReports) {
    TempDir dir;
    const std::string path = (dir / "py.h5").string();
    auto py = korvel::test::runOracle("import h5py\nwith h5py.File('" + path +
                                      "', 'w') as f:\n    f['x'] = list(range(1000))\n");
    ASSERT_EQ(py.exitCode, 0) << py.err;

    // The answer has three outcomes: positive for an HDF5 file, zero for a readable file of
    // another kind, and negative when the file cannot be opened. The test of file failures covers
    // the other two.
    EXPECT_GT(value("H5Fis_hdf5", {path}), 0);
    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    ASSERT_GT(file, 0);
    // The file is open for reading only, so its size on disk cannot change between this query and
    // the one through the module.
    const auto bytes = std::filesystem::file_size(path);
    EXPECT_EQ(value("H5Fget_filesize", {file}), double(bytes));
    EXPECT_GE(value("H5Fget_freespace", {file}), 0);

    CallResult info = call(1, "H5Fget_info", {file});
    ASSERT_TRUE(info.ok());
    // The result is a nested struct, read here as sohm, then msgs_info, then heap_size. The outer
    // field is asserted first because the next line reads through it.
    const krArray* sohm = krGetField_730(info.output(0), 0, "sohm");
    ASSERT_NE(sohm, nullptr);
    EXPECT_NE(krGetField_730(krGetField_730(sohm, 0, "msgs_info"), 0, "heap_size"), nullptr);
    EXPECT_EQ(krGetFieldNumber(info.output(0), "super_ext_size"), 0);

    CallResult sizes = call(4, "H5Fget_mdc_size", {file});
    ASSERT_TRUE(sizes.ok());
    ASSERT_EQ(sizes.outputs.size(), 4u);
    EXPECT_GT(krGetScalar(sizes.output(0)), 0);
    EXPECT_GE(krGetScalar(sizes.output(3)), 0);
    // The number of results follows the number asked for: four above, one here.
    EXPECT_EQ(call(1, "H5Fget_mdc_size", {file}).outputs.size(), 1u);
    EXPECT_GE(value("H5Fget_mdc_hit_rate", {file}), 0);

    // A second handle of the same file, and the access list of the file.
    const double reopened = value("H5Freopen", {file});
    const double fapl = value("H5Fget_access_plist", {file});
    const double fcpl = value("H5Fget_create_plist", {file});
    EXPECT_EQ(value("H5Iget_type", {fapl}), H5I_GENPROP_LST);
    EXPECT_EQ(value("H5Iget_type", {fcpl}), H5I_GENPROP_LST);
    // This returns an identifier with a reference of its own, which has to be given back
    // separately; that is why it appears beside reopened in the closing loop at the end.
    const double fileOfReopened = value("H5Iget_file_id", {reopened});
    EXPECT_EQ(value("H5Iget_type", {fileOfReopened}), H5I_FILE);

    CallResult ids = call(2, "H5Fget_obj_ids", {file, "H5F_OBJ_ALL", 10.0});
    ASSERT_TRUE(ids.ok());
    const double count = value("H5Fget_obj_count", {file, "H5F_OBJ_ALL"});
    // At least the first handle and the reopened one are counted. The property lists are open too,
    // but they are not among the object types this query covers.
    EXPECT_GE(count, 2);
    EXPECT_EQ(krGetScalar(ids.output(0)), count);
    ASSERT_EQ(krGetM(ids.output(1)), size_t(count));
    std::set<double> listed(krGetPr(ids.output(1)), krGetPr(ids.output(1)) + krGetM(ids.output(1)));
    EXPECT_TRUE(listed.count(file) && listed.count(reopened) && listed.count(fileOfReopened));
    // The first result is the number found whatever the room; the list
    // holds at most the largest number of identifiers, every one of them
    // among those open.
    for (const double largest : {0.0, 1.0, count - 1, count, 2147483647.0}) {
        SCOPED_TRACE(largest);
        // 31 is the numeric form of H5F_OBJ_ALL, the sum of the five type bits 1, 2, 4, 8 and 16,
        // so the count has to match the one obtained by name.
        CallResult some = call(2, "H5Fget_obj_ids", {file, 31.0, largest});
        ASSERT_TRUE(some.ok());
        EXPECT_EQ(krGetScalar(some.output(0)), count);
        // With three identifiers open, room for 2 gives two rows and room for 2147483647 gives
        // three, so the list must be sized by what was found and not by the room offered. Room for
        // 0 gives an empty list that still has one column.
        EXPECT_EQ(krGetM(some.output(1)), size_t(std::min(largest, count)));
        EXPECT_EQ(krGetN(some.output(1)), 1u);
        for (size_t i = 0; i < krGetM(some.output(1)); ++i) EXPECT_TRUE(listed.count(krGetPr(some.output(1))[i]));
    }
    // Only file handles are open in this file, so counting files gives the same number as counting
    // everything.
    EXPECT_EQ(value("H5Fget_obj_count", {file, "H5F_OBJ_FILE"}), count);
    EXPECT_EQ(value("H5Fget_obj_count", {file, "H5F_OBJ_GROUP"}), value("H5Fget_obj_count", {file, 4.0}));
    EXPECT_RAISES(call(1, "H5Fget_obj_count", {file, "H5F_OBJ_GROUPS"}), "KORVEL:h5bridge:unpack_obj_type:badTypeString",
                  "\"H5F_OBJ_GROUPS\" is not a recognized object type.");

    // Reference counts of an identifier the module handed out.
    EXPECT_EQ(value("H5Iget_ref", {fapl}), 1);
    // The count goes from 1 to 2, back to 1 and then to 0, and each call returns the value after
    // its change.
    EXPECT_EQ(value("H5Iinc_ref", {fapl}), 2);
    EXPECT_EQ(value("H5Idec_ref", {fapl}), 1);
    EXPECT_EQ(value("H5Idec_ref", {fapl}), 0);  // closes it
    // For a closed identifier the reference query answers with a negative number, while the type
    // query below raises an error.
    EXPECT_LT(value("H5Iget_ref", {fapl}), 0);
    CallResult closed = call(1, "H5Iget_type", {fapl});
    ASSERT_FALSE(closed.ok());
    EXPECT_THAT(closed.error->identifier, testing::StartsWith("KORVEL:h5bridge:"));
    EXPECT_THAT(closed.error->identifier, testing::EndsWith(":failure"));

    // The access list is missing here because its last reference is already gone. The creation
    // list is a property list and not a file, so it is released by dropping its reference instead
    // of by H5Fclose.
    for (double id : {fcpl, fileOfReopened, reopened, file}) {
        ASSERT_TRUE(call(0, id == fcpl ? "H5Idec_ref" : "H5Fclose", {id}).ok());
    }
    EXPECT_EQ(openObjects(), 0);
}

TEST_F(H5bridgeTest, FileFailuresCarryTheLibrarysOwnWords) {
    TempDir dir;
    const std::string missing = (dir / "missing.h5").string();
    EXPECT_RAISES(call(1, "H5Fopen", {missing, "H5F_ACC_RDONLY", "H5P_DEFAULT"}), "KORVEL:h5bridge:H5Fopen:failure",
                  "The HDF5 library encountered an error:  \"unable to open file\"");
    // A negative answer is a result here and not an error, unlike H5Fopen on the same path.
    EXPECT_LT(value("H5Fis_hdf5", {missing}), 0);
    korvel::test::writeFile(dir / "plain.txt", "not a container of any kind, just text\n");
    EXPECT_EQ(value("H5Fis_hdf5", {(dir / "plain.txt").string()}), 0);

    // The module matches the open flags against names of its own for this parameter, so a constant
    // that H5Fcreate accepts is still refused, and in the module's words instead of the library's.
    EXPECT_RAISES(call(1, "H5Fopen", {missing, "H5F_ACC_TRUNC", "H5P_DEFAULT"}),
                  "KORVEL:h5bridge:unpackHidT:noMatchingStringComparison",
                  "Could not match the input string H5F_ACC_TRUNC to any known values for the flags input parameter.");
    // This identifier ends in H5Finfo:failed and not in the operation name with failure, so code
    // that matches on identifiers depends on this exact spelling.
    EXPECT_RAISES(call(1, "H5Fget_info", {-1.0}), "KORVEL:h5bridge:H5Finfo:failed",
                  "The HDF5 library encountered an error:  \"not a valid object ID\"");
    // A logical true is not converted to the identifier 1; the class must be double.
    EXPECT_RAISES(call(1, "H5Fclose", {Arg(krCreateLogicalScalar(true))}), "KORVEL:h5bridge:unpackHidT:inputArrayNotDouble",
                  "The input file identifier parameter must be double precision.");
    EXPECT_RAISES(call(1, "H5Fcreate", {1.0, 2.0, "H5P_DEFAULT", "H5P_DEFAULT"}),
                  "KORVEL:h5bridge:unpackName:inputArrayNotChar", "The input \"file name\" parameter must be a string.");
    EXPECT_RAISES(call(1, "H5Fcreate", {missing, 2.0, Arg(krCreateNumericMatrix_730(1, 1, krINT8_CLASS, krREAL)),
                                        "H5P_DEFAULT"}),
                  "KORVEL:h5bridge:unpack_property_list:badDatatype",
                  "The input \"file creation property list\" parameter cannot have datatype int8.");
    // A name query on something outside any file gives the empty text.
    EXPECT_EQ(str(call(1, "H5Fget_name", {constant("H5T_NATIVE_INT")}).output(0)), "");
    EXPECT_EQ(str(call(1, "H5Iget_name", {-1.0}).output(0)), "");
    EXPECT_EQ(openObjects(), 0);
}

TEST_F(H5bridgeTest, MountingAFileBelowAnother) {
    TempDir dir;
    const std::string parentPath = (dir / "parent.h5").string(), childPath = (dir / "child.h5").string();
    // The parent needs an existing group to serve as the mount point, so it is written into the
    // file beforehand.
    auto py = korvel::test::runOracle("import h5py\nwith h5py.File('" + parentPath +
                                      "', 'w') as f:\n    f.create_group('mnt')\nwith h5py.File('" + childPath +
                                      "', 'w') as f:\n    f['v'] = 5\n");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // Reading access is enough for both files, since a mount exists only in the open handles and
    // changes nothing on disk.
    const double parent = value("H5Fopen", {parentPath, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double child = value("H5Fopen", {childPath, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    ASSERT_TRUE(call(0, "H5Fmount", {parent, "/mnt", child, "H5P_DEFAULT"}).ok());
    ASSERT_TRUE(call(0, "H5Funmount", {parent, "/mnt"}).ok());
    // Nothing is mounted there any more, so the second attempt must fail instead of passing
    // silently.
    CallResult again = call(0, "H5Funmount", {parent, "/mnt"});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error->identifier, "KORVEL:h5bridge:H5Funmount:failure");
    ASSERT_TRUE(call(0, "H5Fclose", {child}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {parent}).ok());
    EXPECT_EQ(openObjects(), 0);
}

TEST_F(H5bridgeTest, CacheConfigurationRoundTrip) {
    TempDir dir;
    const double file = value("H5Fcreate", {(dir / "c.h5").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    CallResult got = call(1, "H5Fget_mdc_config", {file});
    ASSERT_TRUE(got.ok());
    krArray* config = got.output(0);
    // The later loop runs over field numbers up to 28 and relies on this count, so a different
    // number ends the test here.
    ASSERT_EQ(krGetNumberOfFields(config), 29);
    EXPECT_STREQ(krGetFieldNameByNumber(config, 0), "version");
    EXPECT_STREQ(krGetFieldNameByNumber(config, 28), "dirty_bytes_threshold");
    EXPECT_TRUE(krIsLogical(krGetField_730(config, 0, "evictions_enabled")));

    // Change a few settings, send them back, read them again.
    Array changed(krDuplicateArray(config));
    // The library takes over initial_size only when this flag is set, so the two must be changed
    // together. The edits go into a copy, which leaves config as the library reported it for the
    // cases further down.
    krSetField_730(changed.get(), 0, "set_initial_size", krCreateLogicalScalar(true));
    krSetField_730(changed.get(), 0, "initial_size", krCreateDoubleScalar(3 * 1024 * 1024));
    krSetField_730(changed.get(), 0, "min_clean_fraction", krCreateDoubleScalar(0.4));
    krSetField_730(changed.get(), 0, "epoch_length", krCreateDoubleScalar(60000));
    krSetField_730(changed.get(), 0, "decr_mode", krCreateDoubleScalar(0));
    // The argument takes over the array it is given, so a duplicate is sent and changed stays
    // available for the comparison.
    ASSERT_TRUE(call(0, "H5Fset_mdc_config", {file, Arg(krDuplicateArray(changed.get()))}).ok());
    CallResult back = call(1, "H5Fget_mdc_config", {file});
    ASSERT_TRUE(back.ok());
    // The initial size is applied once; the library then reports the flag
    // as cleared.
    for (int i = 1; i < 29; ++i) {
        // The loop starts at 1 and so leaves out field 0, the version of the structure.
        const char* field = krGetFieldNameByNumber(config, i);
        if (std::string(field) == "set_initial_size") continue;
        SCOPED_TRACE(field);
        const krArray* want = krGetField_730(changed.get(), 0, field);
        const krArray* have = krGetField_730(back.output(0), 0, field);
        // Text fields are compared as strings; the rest, flags and numbers alike, hold one value
        // and are compared as scalars.
        if (krIsChar(want)) {
            EXPECT_EQ(str(have), str(want));
        } else {
            EXPECT_EQ(krGetScalar(have), krGetScalar(want));
        }
    }
    EXPECT_EQ(krGetScalar(krGetField_730(back.output(0), 0, "initial_size")), 3 * 1024 * 1024);

    // Every field is required before any is read.
    Array partial(krDuplicateArray(config));
    // The last field is the one taken out, which shows that the check for missing fields runs to
    // the end of the list.
    krRemoveField(partial.get(), krGetFieldNumber(partial.get(), "dirty_bytes_threshold"));
    EXPECT_RAISES(call(0, "H5Fset_mdc_config", {file, Arg(partial.release())}),
                  "KORVEL:h5bridge:unpackMdcConfig:missingField",
                  "The \"dirty_bytes_threshold\" field was missing from the metadata cache struct.");
    // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit integer can hold, so the
    // module refuses it while converting, before the library sees the struct. The release in the
    // next call gives changed away, so it cannot be used after that.
    krSetField_730(changed.get(), 0, "max_size", krCreateDoubleScalar(4294967296.0));
    EXPECT_RAISES(call(0, "H5Fset_mdc_config", {file, Arg(changed.release())}),
                  "KORVEL:h5bridge:h5krGetScalar:inputOutOfRange", "Scalar value is out of range.");
    // The library checks the values themselves.
    Array bad(krDuplicateArray(config));
    // A fraction of 2.0 is a valid double and passes the conversion, but the library accepts only
    // values from 0 to 1.
    krSetField_730(bad.get(), 0, "min_clean_fraction", krCreateDoubleScalar(2.0));
    CallResult refused = call(0, "H5Fset_mdc_config", {file, Arg(bad.release())});
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error->identifier, testing::EndsWith(":failure"));
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
}

// ------------------------------------------------------- library and errors

TEST_F(H5bridgeTest, LibraryOperations) {
    CallResult version = call(3, "H5get_libversion");
    ASSERT_TRUE(version.ok());
    unsigned major, minor, release;
    // Asking the library directly gives the expected numbers, so no version is written into the
    // test.
    H5get_libversion(&major, &minor, &release);
    EXPECT_EQ(krGetScalar(version.output(0)), major);
    EXPECT_EQ(krGetScalar(version.output(1)), minor);
    EXPECT_EQ(krGetScalar(version.output(2)), release);
    // Asking for no result still returns one, the first.
    EXPECT_EQ(call(0, "H5get_libversion").outputs.size(), 1u);

    // A limit of -1 means no limit, and the operation takes exactly six of them.
    std::vector<Arg> unlimited(6, Arg(-1.0));
    EXPECT_TRUE(call(0, "H5set_free_list_limits", std::move(unlimited)).ok());
    std::vector<Arg> tooLarge;
    // Only the fourth value is too large: 3e9 lies above 2147483647, the largest signed 32-bit
    // integer. This shows that the range check covers more than the first argument.
    for (int i = 0; i < 6; ++i) tooLarge.emplace_back(i == 3 ? 3e9 : -1.0);
    EXPECT_RAISES(call(0, "H5set_free_list_limits", std::move(tooLarge)), "KORVEL:h5bridge:h5krGetScalar:inputOutOfRange",
                  "Scalar value is out of range.");
    EXPECT_TRUE(call(0, "H5garbage_collect").ok());

    // Shut down and started again: the module goes on working, also with the
    // identifiers of predefined types it read when it was loaded.
    TempDir dir;
    ASSERT_TRUE(call(0, "H5close").ok());
    ASSERT_TRUE(call(0, "H5open").ok());
    // H5F_ACC_EXCL refuses to replace an existing file, which cannot happen in a fresh directory.
    const double file = value("H5Fcreate", {(dir / "r.h5").string(), "H5F_ACC_EXCL", "H5P_DEFAULT", "H5P_DEFAULT"});
    EXPECT_GT(file, 0);
    EXPECT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(value("H5Iget_type", {constant("H5T_NATIVE_DOUBLE")}), H5I_DATATYPE);
}

// Compares the walk in both directions over one error stack. The failed open fills the stack, and
// no operation that clears it may come between that and the walks.
TEST_F(H5bridgeTest, ErrorStackWalkCallsTheFunctionForEveryEntry) {
    serveFeval();
    struct Entry {
        double number;
        std::string function, description;
        double major;
    };
    std::vector<Entry> seen;
    Host::instance().registerFunction("collect", [&](int, krArray* plhs[], int nrhs, krArray* prhs[]) {
        EXPECT_EQ(nrhs, 2);
        const krArray* e = prhs[1];
        seen.push_back({krGetScalar(prhs[0]), str(krGetField_730(e, 0, "func_name")),
                        str(krGetField_730(e, 0, "desc")), krGetScalar(krGetField_730(e, 0, "maj_num"))});
        EXPECT_EQ(krGetNumberOfFields(e), 6);
        // Zero tells the walk to go on to the next entry; a negative answer would stop it.
        plhs[0] = krCreateDoubleScalar(0);
    });
    TempDir dir;
    ASSERT_FALSE(call(1, "H5Fopen", {(dir / "none.h5").string(), "H5F_ACC_RDONLY", "H5P_DEFAULT"}).ok());
    ASSERT_TRUE(call(0, "H5Ewalk", {"H5E_WALK_DOWNWARD", "collect"}).ok());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].number, 0);
    EXPECT_EQ(seen[0].function, "H5Fopen");
    EXPECT_EQ(seen[0].description, "unable to open file");
    EXPECT_EQ(seen[1].number, 1);
    // The major number crosses as an identifier the module reads back.
    EXPECT_EQ(str(call(1, "H5Eget_major", {seen[0].major}).output(0)), "File accessibility");

    const size_t entries = seen.size();
    seen.clear();
    // The number 0 means upward, so the same entries arrive in reverse and H5Fopen, first in the
    // downward walk, is now last. That the entry count is unchanged also shows that reading the
    // major text left the stack alone.
    ASSERT_TRUE(call(0, "H5Ewalk", {0.0, "collect"}).ok());
    ASSERT_EQ(seen.size(), entries);
    EXPECT_EQ(seen.back().function, "H5Fopen");

    EXPECT_RAISES(call(0, "H5Ewalk", {"H5E_WALK_SIDEWAYS", "collect"}),
                  "KORVEL:h5bridge:hdf5_enum_get_value:badStringInput",
                  "Unable to match \"H5E_WALK_SIDEWAYS\" to any allowed string inputs.");
    // The two directions have the values 0 and 1, so 2 is the first number outside the range.
    EXPECT_RAISES(call(0, "H5Ewalk", {2.0, "collect"}), "KORVEL:h5bridge:hdf5_enum_get_value:badNumericInput",
                  "Invalid input value (2) specified. Valid values are whole numbers less than 2.");
    EXPECT_RAISES(call(0, "H5Ewalk", {Arg(krCreateDoubleMatrix_730(1, 2, krREAL)), "collect"}),
                  "KORVEL:h5bridge:hdf5_enum_get_value:badInput",
                  "Invalid input type provided. Only string and numeric scalars are allowed.");
    ASSERT_TRUE(call(0, "H5Eclear").ok());
    seen.clear();
    // Walking an empty stack succeeds without calling the function once.
    ASSERT_TRUE(call(0, "H5Ewalk", {1.0, "collect"}).ok());
    EXPECT_TRUE(seen.empty());
}

// An error must not leave the callback through the library's own frames, so the module has to hold
// it back until the walk has returned. The test checks that the error arrives unchanged and that
// arrays and library objects are released on the way.
TEST_F(H5bridgeTest, ErrorInsideAWalkCallbackLeavesTheLibraryUsable) {
    serveFeval();
    int calls = 0;
    Host::instance().registerFunction("explode", [&](int, krArray*[], int, krArray*[]) {
        ++calls;
        korvel::kr::raise("test:explode", "The callback failed on purpose.");
    });
    Host::instance().registerFunction("stopWithFailure", [&](int, krArray* plhs[], int, krArray*[]) {
        ++calls;
        plhs[0] = krCreateDoubleScalar(-1);
    });
    TempDir dir;
    // All three walks below use the stack this failure leaves behind; if it were empty, the
    // callbacks would never run and no error could come from them.
    ASSERT_FALSE(call(1, "H5Fopen", {(dir / "none.h5").string(), "H5F_ACC_RDONLY", "H5P_DEFAULT"}).ok());
    // Taken after the failed open, so that only arrays left behind by the walks and the file
    // operations can change the count.
    const std::size_t arrays = korvel::kr::liveArrayCount();

    // The function's own error ends the operation, after the walk finished.
    EXPECT_RAISES(call(0, "H5Ewalk", {"H5E_WALK_UPWARD", "explode"}), "test:explode", "The callback failed on purpose.");
    // The stack holds more than one entry, so a count of 1 shows that the function is not called
    // again once it has failed.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(korvel::kr::liveArrayCount(), arrays);
    // A negative answer stops the walk, which the operation reports.
    EXPECT_RAISES(call(0, "H5Ewalk", {"H5E_WALK_UPWARD", "stopWithFailure"}),
                  "KORVEL:h5bridge:H5Ewalk:callbackFunctionFailed",
                  "H5Ewalk failed due to non-zero return status in user-specified function.");
    // The name is looked up only when the walk makes its first call, so the error is the host's
    // and names the missing function.
    EXPECT_RAISES(call(0, "H5Ewalk", {"H5E_WALK_UPWARD", "noSuchFunction"}), "KORVEL:UndefinedFunction",
                  "Undefined function or variable 'noSuchFunction'.");

    // The library goes on: a file is made, written, closed; nothing stays open.
    const double file = value("H5Fcreate", {(dir / "after.h5").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    ASSERT_GT(file, 0);
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
    EXPECT_EQ(korvel::kr::liveArrayCount(), arrays);
}

TEST_F(H5bridgeTest, ErrorReportWithAnEmptyStack) {
    // H5Eclear succeeds on an empty stack; a fixed-identifier report of an
    // empty stack would show empty quotes.
    ASSERT_TRUE(call(0, "H5Eclear").ok());
    // An identifier that stands for no message gives the empty text instead of an error, and so
    // does NaN, which cannot be converted to an identifier at all.
    EXPECT_EQ(str(call(1, "H5Eget_major", {-1.0}).output(0)), "");
    EXPECT_EQ(str(call(1, "H5Eget_minor", {Arg(krCreateDoubleScalar(std::nan("")))}).output(0)), "");
}

// ------------------------------------------------------- own operations

TEST_F(H5bridgeTest, CompareValues) {
    auto same = [&](Arg a, Arg b) { return value("H5KVcompare_values", {std::move(a), std::move(b)}) != 0; };
    EXPECT_TRUE(same(2.0, Arg(krCreateNumericMatrix_730(1, 1, krINT8_CLASS, krREAL))) == false);
    // A 2 stored as int16 equals the double 2, so the comparison goes by value and not by class.
    krArray* two = krCreateNumericMatrix_730(1, 1, krINT16_CLASS, krREAL);
    static_cast<int16_t*>(krGetData(two))[0] = 2;
    EXPECT_TRUE(same(2.0, Arg(two)));
    // NaN differs even from itself, as in ordinary floating-point comparison.
    EXPECT_FALSE(same(std::nan(""), std::nan("")));
    EXPECT_TRUE(krIsLogical(call(1, "H5KVcompare_values", {1.0, 1.0}).output(0)));
}
