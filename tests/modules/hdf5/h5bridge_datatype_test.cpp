// Datatypes through the module: atomic properties, strings, compounds,
// enumerations, arrays and committed types (read back by h5py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "h5bridge_fixture.h"

using namespace h5test;
using korvel::test::TempDir;
using testing::ElementsAre;

namespace {

template <typename T>
Arg scalarOf(krClassID cls, T value) {
    krArray* a = krCreateNumericMatrix_730(1, 1, cls, krREAL);
    *static_cast<T*>(krGetData(a)) = value;
    return Arg(a);
}

}  // namespace

TEST_F(H5bridgeTest, AtomicDatatypeProperties) {
    const double integer = value("H5Tcopy", {"H5T_NATIVE_INT"});
    EXPECT_EQ(value("H5Tget_class", {integer}), H5T_INTEGER);
    EXPECT_EQ(value("H5Tget_size", {integer}), 4);
    EXPECT_EQ(value("H5Tget_precision", {integer}), 32);
    EXPECT_EQ(value("H5Tget_sign", {integer}), H5T_SGN_2);
    EXPECT_EQ(value("H5Tget_offset", {integer}), 0);
    EXPECT_EQ(value("H5Tget_order", {integer}), 0);
    ASSERT_TRUE(call(0, "H5Tset_order", {integer, "H5T_ORDER_BE"}).ok());
    EXPECT_EQ(value("H5Tequal", {integer, "H5T_STD_I32BE"}), 1);
    ASSERT_TRUE(call(0, "H5Tset_sign", {integer, "H5T_SGN_NONE"}).ok());
    EXPECT_EQ(value("H5Tequal", {integer, "H5T_STD_U32BE"}), 1);
    ASSERT_TRUE(call(0, "H5Tset_precision", {integer, 12.0}).ok());
    ASSERT_TRUE(call(0, "H5Tset_offset", {integer, 4.0}).ok());
    ASSERT_TRUE(call(0, "H5Tset_pad", {integer, "H5T_PAD_ONE", 0.0}).ok());
    CallResult pads = call(2, "H5Tget_pad", {integer});
    EXPECT_EQ(krGetScalar(pads.output(0)), H5T_PAD_ONE);
    EXPECT_EQ(krGetScalar(pads.output(1)), H5T_PAD_ZERO);
    EXPECT_EQ(value("H5Tget_offset", {integer}), 4);
    EXPECT_RAISES(call(0, "H5Tset_precision", {integer, scalarOf<int32_t>(krINT32_CLASS, 8)}),
                  "KORVEL:h5bridge:H5Tset_precision:badInputArgument", "Invalid input arguments.");
    const double native = value("H5Tget_native_type", {"H5T_STD_I32BE", "H5T_DIR_DEFAULT"});
    EXPECT_EQ(value("H5Tequal", {native, "H5T_NATIVE_INT"}), 1);

    const double real = value("H5Tcopy", {"H5T_IEEE_F64LE"});
    CallResult fields = call(5, "H5Tget_fields", {real});
    ASSERT_EQ(fields.outputs.size(), 5u);
    std::vector<double> got;
    for (int i = 0; i < 5; ++i) got.push_back(krGetScalar(fields.output(i)));
    EXPECT_THAT(got, ElementsAre(63, 52, 11, 0, 52));
    EXPECT_EQ(value("H5Tget_ebias", {real}), 1023);
    EXPECT_EQ(value("H5Tget_norm", {real}), H5T_NORM_IMPLIED);
    ASSERT_TRUE(call(0, "H5Tset_ebias", {real, 1000.0}).ok());
    EXPECT_EQ(value("H5Tget_ebias", {real}), 1000);
    // A bias of 0 is the type's, though the C API answers 0 for a failure
    // too: a type with no bias fails.
    ASSERT_TRUE(call(0, "H5Tset_ebias", {real, 0.0}).ok());
    EXPECT_EQ(value("H5Tget_ebias", {real}), 0);
    EXPECT_EQ(call(1, "H5Tget_ebias", {integer}).error->identifier, "KORVEL:h5bridge:H5Tget_ebias:failure");
    ASSERT_TRUE(call(0, "H5Tset_ebias", {real, 1000.0}).ok());
    ASSERT_TRUE(call(0, "H5Tset_fields", {real, 63.0, 52.0, 11.0, 0.0, 52.0}).ok());
    ASSERT_TRUE(call(0, "H5Tset_norm", {real, "H5T_NORM_MSBSET"}).ok());
    ASSERT_TRUE(call(0, "H5Tset_inpad", {real, "H5T_PAD_ZERO"}).ok());
    EXPECT_EQ(value("H5Tget_inpad", {real}), H5T_PAD_ZERO);
    EXPECT_RAISES(call(0, "H5Tset_ebias", {real, scalarOf<int32_t>(krINT32_CLASS, 1)}),
                  "KORVEL:h5bridge:H5Tset_ebias:badInputArgument", "Invalid input arguments.");
    EXPECT_EQ(value("H5Tdetect_class", {real, "H5T_FLOAT"}), 1);

    // A locked type refuses changes and closing (it lives as long as the
    // library); a predefined type is locked as well.
    ASSERT_TRUE(call(0, "H5Tlock", {real}).ok());
    EXPECT_FALSE(call(0, "H5Tset_size", {real, 4.0}).ok());
    EXPECT_FALSE(call(0, "H5Tclose", {real}).ok());
    CallResult fixed = call(0, "H5Tset_size", {constant("H5T_NATIVE_INT"), 2.0});
    ASSERT_FALSE(fixed.ok());
    EXPECT_EQ(fixed.error->identifier, "KORVEL:h5bridge:H5Tset_size:failure");
    for (double id : {integer, native}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
}

TEST_F(H5bridgeTest, StringDatatypes) {
    const double text = value("H5Tcopy", {"H5T_C_S1"});
    // The library in use numbers "no order" differently; the interface's 3
    // comes back.
    EXPECT_EQ(value("H5Tget_order", {text}), constant("H5T_ORDER_NONE"));
    EXPECT_EQ(value("H5Tget_cset", {text}), 0);
    ASSERT_TRUE(call(0, "H5Tset_cset", {text, "H5T_CSET_UTF8"}).ok());
    EXPECT_EQ(value("H5Tget_cset", {text}), 1);
    ASSERT_TRUE(call(0, "H5Tset_strpad", {text, "H5T_STR_NULLPAD"}).ok());
    EXPECT_EQ(value("H5Tget_strpad", {text}), 1);
    EXPECT_EQ(value("H5Tis_variable_str", {text}), 0);
    ASSERT_TRUE(call(0, "H5Tset_size", {text, "H5T_VARIABLE"}).ok());
    EXPECT_EQ(value("H5Tis_variable_str", {text}), 1);
    EXPECT_RAISES(call(0, "H5Tset_size", {text, "variable"}), "KORVEL:h5bridge:H5Tset_size:unrecognizedString",
                  "\"variable\" is not a recognized string input to H5T.set_size.");
    const double sized = value("H5Tcopy", {"H5T_C_S1"});
    ASSERT_TRUE(call(0, "H5Tset_size", {sized, 16.0}).ok());
    EXPECT_EQ(value("H5Tget_size", {sized}), 16);
    // The interface's H5T_VARIABLE number means the variable size too.
    ASSERT_TRUE(call(0, "H5Tset_size", {sized, constant("H5T_VARIABLE")}).ok());
    EXPECT_EQ(value("H5Tis_variable_str", {sized}), 1);
    for (double id : {text, sized}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());

    const double opaque = value("H5Tcreate", {"H5T_OPAQUE", 4.0});
    ASSERT_TRUE(call(0, "H5Tset_tag", {opaque, "blob of four"}).ok());
    EXPECT_EQ(str(call(1, "H5Tget_tag", {opaque}).output(0)), "blob of four");
    ASSERT_TRUE(call(0, "H5Tclose", {opaque}).ok());
    EXPECT_FALSE(call(1, "H5Tget_tag", {"H5T_NATIVE_INT"}).ok());
}

TEST_F(H5bridgeTest, CompoundMembers) {
    const double compound = value("H5Tcreate", {"H5T_COMPOUND", 24.0});
    ASSERT_TRUE(call(0, "H5Tinsert", {compound, "count", 0.0, "H5T_NATIVE_INT"}).ok());
    ASSERT_TRUE(call(0, "H5Tinsert", {compound, "weight", 8.0, "H5T_NATIVE_DOUBLE"}).ok());
    EXPECT_EQ(value("H5Tget_nmembers", {compound}), 2);
    EXPECT_EQ(str(call(1, "H5Tget_member_name", {compound, 1.0}).output(0)), "weight");
    EXPECT_EQ(value("H5Tget_member_index", {compound, "weight"}), 1);
    // The first member lies at offset 0, which is an answer, not a failure.
    EXPECT_EQ(value("H5Tget_member_offset", {compound, 0.0}), 0);
    EXPECT_EQ(value("H5Tget_member_offset", {compound, 1.0}), 8);
    CallResult beyond = call(1, "H5Tget_member_offset", {compound, 2.0});
    ASSERT_FALSE(beyond.ok());
    EXPECT_THAT(beyond.error->identifier, testing::EndsWith(":failure"));
    EXPECT_EQ(value("H5Tget_member_class", {compound, 1.0}), H5T_FLOAT);
    const double member = value("H5Tget_member_type", {compound, 0.0});
    EXPECT_EQ(value("H5Tequal", {member, "H5T_NATIVE_INT"}), 1);
    EXPECT_FALSE(call(1, "H5Tget_member_type", {compound, 5.0}).ok());
    EXPECT_FALSE(call(1, "H5Tget_member_name", {compound, 5.0}).ok());
    EXPECT_EQ(value("H5Tdetect_class", {compound, "H5T_INTEGER"}), 1);
    ASSERT_TRUE(call(0, "H5Tpack", {compound}).ok());
    EXPECT_EQ(value("H5Tget_size", {compound}), 12);
    for (double id : {member, compound}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
}

// Datatypes libhdf5 1.10.8 crashes on, through the C API too, and their
// sound neighbours: H5Tpack sorts a compound's members by a count that
// wraps below zero when there are none, for a compound of no members
// itself and one reached through a member, an array or a sequence; a
// compound an enumeration of no members was inserted in frees what the
// member never had as it closes; H5Tset_offset of a sequence or array of
// compounds writes the offset into the compound's member list, freed from
// that address as it closes. Each case runs in a child of its own (made,
// then every type closed), so that a crash is seen as one.
TEST_F(H5bridgeTest, DatatypesLibhdf5CrashesOnAreRefusedBeforeItSeesThem) {
    // The type a case works on, built from a compound ("c", with a member
    // unless "empty") or an enumeration ("e", with a member unless
    // "empty"): itself, or held as a member, an array or a sequence. (An
    // enumeration of no members the library holds in nothing: an array or
    // sequence of one it refuses to make.)
    struct Case {
        const char* label;
        const char* inner;    // "c", "c empty", "e", "e empty"
        const char* holding;  // "", "member", "array", "sequence", "sequence of sequence"
        const char* operation;  // "pack", "insert" (into a new compound), "offset"
        const char* refusal;    // nothing where the library takes it
    };
    const Case cases[] = {
        {"a compound of no members packed", "c empty", "", "pack", "KORVEL:h5bridge:H5Tpack:emptyCompound"},
        {"one packed as a member", "c empty", "member", "pack", "KORVEL:h5bridge:H5Tpack:emptyCompound"},
        {"one packed through an array", "c empty", "array", "pack", "KORVEL:h5bridge:H5Tpack:emptyCompound"},
        {"one packed through a sequence", "c empty", "sequence", "pack", "KORVEL:h5bridge:H5Tpack:emptyCompound"},
        {"a compound of members packed as a member", "c", "member", "pack", nullptr},
        {"an enumeration of no members inserted", "e empty", "", "insert", "KORVEL:h5bridge:H5Tinsert:emptyEnumeration"},
        {"an enumeration of members inserted", "e", "", "insert", nullptr},
        {"the offset of a sequence of compounds", "c", "sequence", "offset", "KORVEL:h5bridge:H5Tset_offset:compoundBase"},
        {"of an array of them", "c", "array", "offset", "KORVEL:h5bridge:H5Tset_offset:compoundBase"},
        {"of a sequence of sequences of them", "c", "sequence of sequence", "offset", "KORVEL:h5bridge:H5Tset_offset:compoundBase"},
        {"of a sequence of enumerations", "e", "sequence", "offset", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = korvel::test::runInChild([&] {
            const std::string inner = c.inner, holding = c.holding, operation = c.operation;
            std::vector<double> made;
            const auto make = [&](double id) {
                made.push_back(id);
                return id;
            };
            double type = inner[0] == 'c' ? make(value("H5Tcreate", {"H5T_COMPOUND", 8.0})) : make(value("H5Tenum_create", {"H5T_NATIVE_INT"}));
            if (inner == "c") call(0, "H5Tinsert", {type, "x", 0.0, "H5T_NATIVE_INT"});
            if (inner == "e") call(0, "H5Tenum_insert", {type, "A", 1.0});
            if (holding == "member") {
                const double outer = make(value("H5Tcreate", {"H5T_COMPOUND", 40.0}));
                if (!call(0, "H5Tinsert", {outer, "m", 4.0, type}).ok()) return 3;
                type = outer;
            }
            if (holding == "array") type = make(value("H5Tarray_create", {type, 2.0}));
            for (size_t at = holding.find("sequence"); at != std::string::npos; at = holding.find("sequence", at + 1)) {
                type = make(value("H5Tvlen_create", {type}));
            }
            const CallResult r = operation == "pack"     ? call(0, "H5Tpack", {type})
                                 : operation == "offset" ? call(0, "H5Tset_offset", {type, 4.0})
                                                         : call(0, "H5Tinsert", {make(value("H5Tcreate", {"H5T_COMPOUND", 16.0})), "m", 0.0, type});
            std::printf("%s\n", r.ok() ? "ok" : r.error->identifier.c_str());
            for (auto id = made.rbegin(); id != made.rend(); ++id) call(0, "H5Tclose", {*id});
            std::printf("closed\n");
            return 0;
        });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out, std::string(c.refusal ? c.refusal : "ok") + "\nclosed\n");
    }
}

TEST_F(H5bridgeTest, EnumerationValuesInTheirOwnIntegerClass) {
    const double colours = value("H5Tenum_create", {"H5T_NATIVE_SHORT"});
    ASSERT_TRUE(call(0, "H5Tenum_insert", {colours, "RED", 1.0}).ok());
    ASSERT_TRUE(call(0, "H5Tenum_insert", {colours, "GREEN", -2.0}).ok());
    CallResult green = call(1, "H5Tenum_valueof", {colours, "GREEN"});
    ASSERT_TRUE(green.ok());
    EXPECT_TRUE(krIsInt16(green.output(0)));
    EXPECT_EQ(krGetScalar(green.output(0)), -2);
    CallResult member = call(1, "H5Tget_member_value", {colours, 0.0});
    EXPECT_EQ(krGetScalar(member.output(0)), 1);
    EXPECT_EQ(str(call(1, "H5Tenum_nameof", {colours, scalarOf<int16_t>(krINT16_CLASS, -2)}).output(0)), "GREEN");
    // A value array smaller than one enumeration value is refused.
    EXPECT_RAISES(call(1, "H5Tenum_nameof", {colours, scalarOf<int8_t>(krINT8_CLASS, 1)}),
                  "KORVEL:h5bridge:H5Tenum_nameof:badValue",
                  "The value must be a numeric array holding at least one value of the enumeration.");
    EXPECT_RAISES(call(1, "H5Tenum_nameof", {colours, "RED"}), "KORVEL:h5bridge:H5Tenum_nameof:badValue",
                  "The value must be a numeric array holding at least one value of the enumeration.");
    EXPECT_FALSE(call(1, "H5Tenum_valueof", {colours, "BLUE"}).ok());
    const double base = value("H5Tget_super", {colours});
    EXPECT_EQ(value("H5Tequal", {base, "H5T_NATIVE_SHORT"}), 1);

    const double bytes = value("H5Tenum_create", {"H5T_NATIVE_UINT8"});
    ASSERT_TRUE(call(0, "H5Tenum_insert", {bytes, "HIGH", 200.0}).ok());
    CallResult high = call(1, "H5Tenum_valueof", {bytes, "HIGH"});
    EXPECT_TRUE(krIsUint8(high.output(0)));
    EXPECT_EQ(krGetScalar(high.output(0)), 200);
    for (double id : {base, colours, bytes}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
}

TEST_F(H5bridgeTest, ArrayAndVariableLengthDatatypes) {
    const double array = value("H5Tarray_create", {"H5T_NATIVE_INT", row({2, 3})});
    EXPECT_EQ(value("H5Tget_array_ndims", {array}), 2);
    CallResult dims = call(1, "H5Tget_array_dims", {array});
    ASSERT_EQ(krGetN(dims.output(0)), 2u);
    EXPECT_THAT(std::vector<double>(krGetPr(dims.output(0)), krGetPr(dims.output(0)) + 2), ElementsAre(2, 3));
    const double older = value("H5Tarray_create", {"H5T_NATIVE_INT", 2.0, row({2, 3})});
    EXPECT_EQ(value("H5Tequal", {older, array}), 1);
    EXPECT_RAISES(call(1, "H5Tarray_create", {"H5T_NATIVE_INT", 3.0, row({2, 3})}),
                  "KORVEL:h5bridge:H5Tarray_create:rankDoesNotMatchDimsSize",
                  "The given rank does not match the length of the dims argument.");
    EXPECT_RAISES(call(1, "H5Tarray_create", {"H5T_NATIVE_INT", 1.0, row({2}), 0.0, 0.0}),
                  "KORVEL:h5bridge:H5Tarray_create:badInputArgumentCount", "Wrong number of input arguments.");
    EXPECT_RAISES(call(1, "H5Tget_array_dims", {"H5T_NATIVE_INT"}), "KORVEL:h5bridge:H5Tget_array_dims:datatypeHasNoRank",
                  "The supplied datatype has no rank information.  It may not be an array datatype.");
    const double vlen = value("H5Tvlen_create", {"H5T_NATIVE_DOUBLE"});
    EXPECT_EQ(value("H5Tget_class", {vlen}), H5T_VLEN);
    for (double id : {array, older, vlen}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
}

// libhdf5 1.10.8's H5close shuts its datatype interface before the files
// it still has to close: a file of the split or multi-file driver held
// open past its H5Fclose by a committed datatype alone is then closed with
// it and encodes the driver's superblock through conversions already gone
// (a crash, in the C API too). The module closes such datatypes first;
// the file closes whole, its type stored, as with the POSIX driver. Each
// in a child of its own, so that a crash is seen as one.
TEST_F(H5bridgeTest, H5closeClosesAFileACommittedDatatypeHeldOpen) {
    for (const bool split : {true, false}) {
        SCOPED_TRACE(split ? "split" : "sec2");
        TempDir dir;
        const std::string path = (dir / "held.h5").string();
        const auto r = korvel::test::runInChild([&] {
            const double fapl = value("H5Pcreate", {"H5P_FILE_ACCESS"});
            if (split) call(0, "H5Pset_fapl_split", {fapl, "-m.h5", "H5P_DEFAULT", "-r.h5", "H5P_DEFAULT"});
            const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", fapl});
            const double text = value("H5Tcreate", {"H5T_STRING", 2.0});
            const double number = value("H5Tcopy", {"H5T_NATIVE_INT"});
            if (!call(0, "H5Tcommit", {file, "text", text}).ok() || !call(0, "H5Tcommit", {file, "number", number}).ok()) return 3;
            // (A second reference the caller holds, which H5close drops too.)
            call(0, "H5Iinc_ref", {number});
            call(0, "H5Pclose", {fapl});
            call(0, "H5Fclose", {file});
            std::printf("H5close %s\n", call(0, "H5close", {}).ok() ? "ok" : "fail");
            std::printf("H5open %s\n", call(0, "H5open", {}).ok() ? "ok" : "fail");
            return 0;
        });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "H5close ok\nH5open ok\n");
        // What the C API reads of the file: both types stored.
        const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        if (split) H5Pset_fapl_split(fapl, "-m.h5", H5P_DEFAULT, "-r.h5", H5P_DEFAULT);
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl);
        ASSERT_GE(file, 0);
        const hid_t text = H5Topen2(file, "text", H5P_DEFAULT), number = H5Topen2(file, "number", H5P_DEFAULT);
        EXPECT_EQ(H5Tget_class(text), H5T_STRING);
        EXPECT_EQ(H5Tequal(number, H5T_NATIVE_INT), 1);
        for (hid_t id : {text, number}) H5Tclose(id);
        H5Fclose(file);
        H5Pclose(fapl);
    }
}

TEST_F(H5bridgeTest, CommittedDatatypesAreSeenByH5py) {
    TempDir dir;
    const std::string path = (dir / "types.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double pair = value("H5Tcreate", {"H5T_COMPOUND", 16.0});
    ASSERT_TRUE(call(0, "H5Tinsert", {pair, "x", 0.0, "H5T_NATIVE_DOUBLE"}).ok());
    ASSERT_TRUE(call(0, "H5Tinsert", {pair, "y", 8.0, "H5T_NATIVE_DOUBLE"}).ok());
    EXPECT_EQ(value("H5Tcommitted", {pair}), 0);
    ASSERT_TRUE(call(0, "H5Tcommit", {file, "pair", pair}).ok());
    EXPECT_EQ(value("H5Tcommitted", {pair}), 1);
    const double plist = value("H5Tget_create_plist", {pair});
    EXPECT_EQ(value("H5Iget_type", {plist}), H5I_GENPROP_LST);

    // Five arguments: the link creation list fourth, the creation list fifth.
    const double word = value("H5Tcopy", {"H5T_STD_U16LE"});
    ASSERT_TRUE(call(0, "H5Tcommit", {file, "word", word, "H5P_DEFAULT", plist}).ok());
    EXPECT_RAISES(call(0, "H5Tcommit", {file, "w2", word, "H5P_DEFAULT"}), "KORVEL:h5bridge:H5Tcommit:badInputArgumentCount",
                  "Wrong number of input arguments.");

    const double opened = value("H5Topen", {file, "pair"});
    EXPECT_EQ(value("H5Tget_nmembers", {opened}), 2);
    const double openedWithList = value("H5Topen", {file, "word", "H5P_DEFAULT"});
    EXPECT_EQ(value("H5Tequal", {openedWithList, "H5T_STD_U16LE"}), 1);
    EXPECT_FALSE(call(1, "H5Topen", {file, "missing"}).ok());
    for (double id : {opened, openedWithList, pair, word}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Idec_ref", {plist}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    auto py = korvel::test::runOracle("import h5py\nf = h5py.File('" + path +
                                      "', 'r')\nprint(type(f['pair']).__name__, f['pair'].dtype.names, f['word'].dtype)\n");
    EXPECT_EQ(py.exitCode, 0) << py.err;
    EXPECT_EQ(py.out, "Datatype ('x', 'y') uint16\n");
}

namespace {

// A datatype of `levels` compound, variable-length or array types around
// a native int, each holding the next one alone.
hid_t nestedType(char kind, int levels) {
    hid_t type = H5Tcopy(H5T_NATIVE_INT);
    const hsize_t one = 1;
    for (int i = 0; i < levels; ++i) {
        hid_t outer = -1;
        if (kind == 'a') {
            outer = H5Tarray_create2(type, 1, &one);
        } else if (kind == 'v') {
            outer = H5Tvlen_create(type);
        } else {
            outer = H5Tcreate(H5T_COMPOUND, H5Tget_size(type));
            H5Tinsert(outer, "m", 0, type);
        }
        H5Tclose(type);
        type = outer;
    }
    return type;
}

// A file with a scalar dataset "d" of the type holding the int 7 (only the
// types of fixed size are written) and an attribute "a" of it.
void writeNested(const std::string& path, char kind, int levels) {
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t type = nestedType(kind, levels);
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t dataset = H5Dcreate2(file, "d", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t attribute = H5Acreate2(dataset, "a", type, space, H5P_DEFAULT, H5P_DEFAULT);
    const int seven = 7;
    if (kind != 'v') {
        EXPECT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &seven), 0);
        EXPECT_GE(H5Awrite(attribute, type, &seven), 0);
    }
    H5Aclose(attribute);
    H5Dclose(dataset);
    H5Sclose(space);
    H5Tclose(type);
    H5Fclose(file);
}

}  // namespace

// Datatypes nest as deep as a file says, each inner type the library hands
// out is a copy of all it holds, and the library compares nested arrays in
// time that doubles per level: past the stated bound of 16 levels a read
// is refused before the module or the library builds anything, and even a
// type thousands of levels deep is refused at once rather than after
// minutes of copying. Up to the bound the data reads as ever.
TEST_F(H5bridgeTest, DatatypesNestedBeyondTheBoundAreRefusedAtOnce) {
    TempDir dir;
    // Compound members become fields under names the environment makes.
    korvel::host::Host::instance().registerFunction(
        "genvarname", [](int, krArray* plhs[], int, krArray* prhs[]) { plhs[0] = krDuplicateArray(prhs[0]); });
    const std::string refusal = "KORVEL:h5bridge:datatypeNestedTooDeeply";
    for (char kind : {'a', 'c', 'v'}) {
        SCOPED_TRACE(kind);
        const std::string within = (dir / "within.h5").string();
        writeNested(within, kind, 16);
        double file = value("H5Fopen", {within, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
        double dataset = value("H5Dopen", {file, "d"});
        double attribute = value("H5Aopen_name", {dataset, "a"});
        const double memory = value("H5KVget_mem_datatype", {dataset});
        CallResult read = call(1, "H5Dread", {dataset, memory, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
        ASSERT_TRUE(read.ok()) << read.error->message;
        const krArray* inner = read.output(0);
        for (int level = 0; kind == 'c' && level < 16; ++level) inner = krGetFieldByNumber_730(inner, 0, 0);
        if (kind == 'v') {
            EXPECT_TRUE(krIsCell(inner));
        } else {
            EXPECT_EQ(krGetScalar(inner), 7);
        }
        EXPECT_TRUE(call(1, "H5Aread", {attribute, memory}).ok());
        for (double id : {memory}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
        ASSERT_TRUE(call(0, "H5Aclose", {attribute}).ok());
        ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
        ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());

        const std::string beyond = (dir / "beyond.h5").string();
        writeNested(beyond, kind, 17);
        file = value("H5Fopen", {beyond, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
        dataset = value("H5Dopen", {file, "d"});
        attribute = value("H5Aopen_name", {dataset, "a"});
        const double fileType = value("H5Dget_type", {dataset});
        const std::string message = "The datatype nests compound, variable-length or array types more than 16 levels deep.";
        EXPECT_RAISES(call(1, "H5KVget_mem_datatype", {dataset}), refusal, message);
        EXPECT_RAISES(call(1, "H5Dread", {dataset, fileType, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"}), refusal, message);
        EXPECT_RAISES(call(1, "H5Aread", {attribute, fileType}), refusal, message);
        ASSERT_TRUE(call(0, "H5Tclose", {fileType}).ok());
        ASSERT_TRUE(call(0, "H5Aclose", {attribute}).ok());
        ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
        ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    }

    // A thousand levels deep (each level copied whole, and copied again for
    // each level below, before): the module looks no further than the bound.
    // What it looked at is counted by the datatype identifiers the library
    // handed out meanwhile, which it numbers in turn: one for the dataset's
    // type and one for each inner type the walk took, not one for each level.
    const std::string deepest = (dir / "deepest.h5").string();
    writeNested(deepest, 'v', 1000);
    const auto r = korvel::test::runInChild(
        [&] {
            const double file = value("H5Fopen", {deepest, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
            const double dataset = value("H5Dopen", {file, "d"});
            const hid_t before = H5Tcopy(H5T_NATIVE_INT);
            const CallResult memory = call(1, "H5KVget_mem_datatype", {dataset});
            const hid_t after = H5Tcopy(H5T_NATIVE_INT);
            if (memory.ok()) return 2;
            const long long taken = static_cast<long long>(after - before - 1);
            std::printf("%s\n%lld datatypes taken\n", memory.error->identifier.c_str(), taken);
            return memory.error->identifier == refusal && taken <= 2 * (16 + 1) ? 0 : 1;
        });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(openObjects(), 0);
}

// libhdf5 1.10.8 checks an enumeration's names against the one it converts
// to in step and stops once the latter's run out, mapping the source's
// members after that from memory it never set (in the C API too): a
// transfer whose source enumeration, alone or as a compound's member, has a
// name the destination's lacks is refused in either direction, for
// datasets and attributes, and so is such a fill value of H5Dfill; the same
// names in another order convert.
TEST_F(H5bridgeTest, EnumerationsWithNamesTheOtherLacksAreNotConverted) {
    registerStructureFunctions();
    TempDir dir;
    const double file = value("H5Fcreate", {(dir / "enums.h5").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double three = value("H5Screate_simple", {1.0, row({3}), none()});
    auto enumeration = [&](std::vector<std::pair<const char*, double>> members) {
        const double type = value("H5Tenum_create", {"H5T_NATIVE_INT16"});
        for (const auto& [name, v] : members) EXPECT_TRUE(call(0, "H5Tenum_insert", {type, name, v}).ok());
        return type;
    };
    auto values = [](std::vector<int16_t> v) {
        krArray* a = krCreateNumericMatrix_730(1, v.size(), krINT16_CLASS, krREAL);
        std::copy(v.begin(), v.end(), static_cast<int16_t*>(krGetData(a)));
        return Arg(a);
    };
    const double stored = enumeration({{"A", 0}, {"B", 1}, {"C", 2}});
    const double dataset = value("H5Dcreate", {file, "e", stored, three, "H5P_DEFAULT"});
    const double attribute = value("H5Acreate", {dataset, "a", stored, three, "H5P_DEFAULT"});

    // B, C and e3 into A, B and C: e3, the last, is the one the library
    // would map from nothing.
    const double extra = enumeration({{"B", 1}, {"C", 2}, {"e3", 3}});
    const double fewer = enumeration({{"A", 0}, {"B", 1}});
    EXPECT_RAISES(call(0, "H5Dwrite", {dataset, extra, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", values({1, 2, 3})}),
                  "KORVEL:h5bridge:H5Dwrite:enumerationNamesUnmatched",
                  "An enumeration converted from has a member whose name the one converted to lacks.");
    EXPECT_EQ(call(0, "H5Awrite", {attribute, extra, values({1, 2, 3})}).error->identifier,
              "KORVEL:h5bridge:H5Awrite:enumerationNamesUnmatched");
    EXPECT_EQ(call(1, "H5Dread", {dataset, fewer, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"}).error->identifier,
              "KORVEL:h5bridge:H5Dread:enumerationNamesUnmatched");
    EXPECT_EQ(call(1, "H5Aread", {attribute, fewer}).error->identifier, "KORVEL:h5bridge:H5Aread:enumerationNamesUnmatched");
    EXPECT_EQ(call(1, "H5Dfill", {values({3}), extra, values({0, 0, 0}), stored, three}).error->identifier,
              "KORVEL:h5bridge:H5Dfill:enumerationNamesUnmatched");

    // The same names in another order, and more names to read into.
    const double reordered = enumeration({{"C", 2}, {"A", 0}, {"B", 1}});
    ASSERT_TRUE(call(0, "H5Dwrite", {dataset, reordered, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", values({2, 0, 1})}).ok());
    ASSERT_TRUE(call(0, "H5Awrite", {attribute, reordered, values({1, 1, 0})}).ok());
    const double more = enumeration({{"A", 10}, {"B", 11}, {"C", 12}, {"D", 13}});
    const CallResult read = call(1, "H5Dread", {dataset, more, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    ASSERT_TRUE(read.ok());
    EXPECT_THAT(std::vector<int16_t>(static_cast<const int16_t*>(krGetData(read.output(0))),
                                     static_cast<const int16_t*>(krGetData(read.output(0))) + 3),
                ElementsAre(12, 10, 11));
    const CallResult attributeRead = call(1, "H5Aread", {attribute, more});
    ASSERT_TRUE(attributeRead.ok());
    EXPECT_EQ(static_cast<const int16_t*>(krGetData(attributeRead.output(0)))[2], 10);
    const CallResult filled = call(1, "H5Dfill", {values({2}), reordered, values({0, 0, 0}), more, three});
    ASSERT_TRUE(filled.ok());
    EXPECT_EQ(static_cast<const int16_t*>(krGetData(filled.output(0)))[1], 12);

    // As a compound's member, matched by the member's name.
    auto holding = [&](double member) {
        const double compound = value("H5Tcreate", {"H5T_COMPOUND", 2.0});
        EXPECT_TRUE(call(0, "H5Tinsert", {compound, "e", 0.0, member}).ok());
        return compound;
    };
    const double storedRecord = holding(stored), extraRecord = holding(extra);
    const double records = value("H5Dcreate", {file, "r", storedRecord, three, "H5P_DEFAULT"});
    const char* field[] = {"e"};
    krArray* s = krCreateStructMatrix_730(1, 1, 1, field);
    krSetFieldByNumber_730(s, 0, 0, krDuplicateArray(values({1, 2, 3}).array.get()));
    EXPECT_EQ(call(0, "H5Dwrite", {records, extraRecord, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", Arg(s)}).error->identifier,
              "KORVEL:h5bridge:H5Dwrite:enumerationNamesUnmatched");

    for (double id : {dataset, records}) ASSERT_TRUE(call(0, "H5Dclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Aclose", {attribute}).ok());
    for (double id : {stored, extra, fewer, reordered, more, storedRecord, extraRecord}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {three}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}
