// The gateway, the file identifiers, the argument readers and the constant
// table of cdfgate.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "cdf.h"
#include "cdf_test_support.h"

using namespace cdf_test;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// There is no TearDown here: each test creates the files it needs and decides when they are
// closed, since closing and unloading are part of what is tested.
class CdfGateway : public testing::Test {
protected:
    korvel::test::TempDir dir;
    Gate gate;
};

}  // namespace

TEST_F(CdfGateway, CommandLookupAndArgumentCounts) {
    // Plain numbers are enough as fillers because the inputs are counted before they are read.
    // None of them is a valid file id, yet the cases expect errors about the count and not about
    // the id.
    Array a = num(1), b = num(2), c = num(3), d = num(4), e = num(5);
    struct Case {
        // Inputs without the command name, which is also how the messages count them: two entries
        // here give "2 inputs were given".
        std::vector<const krArray*> args;
        const char* command;  // null: no command argument
        const char* id;
        const char* message;
    } cases[] = {
        {{}, nullptr, "KORVEL:cdflib:tooFewArguments", "Must provide at least one input argument."},
        {{a.get()}, nullptr, "KORVEL:cdflib:firstArgNotChar", "First argument must be a function string."},
        {{}, "Open", "KORVEL:cdflib:invalidOperation", "Unrecognized operation:  \"Open\"."},
        {{}, "OPEN", "KORVEL:cdflib:invalidOperation", "Unrecognized operation:  \"OPEN\"."},
        {{}, "", "KORVEL:cdflib:invalidOperation", "Unrecognized operation:  \"\"."},
        {{a.get(), b.get()}, "getVarData", "KORVEL:cdflib:tooFewInputs",
         "2 inputs were given to getVarData, but at least 3 are required."},
        {{a.get(), b.get(), c.get(), d.get(), e.get()}, "getVarData", "KORVEL:cdflib:tooManyInputs",
         "5 inputs were given to getVarData, but no more than 4 are allowed."},
        {{a.get(), b.get()}, "close", "KORVEL:cdflib:tooManyInputs", "2 inputs were given to close, but 1 are required."},
        {{}, "close", "KORVEL:cdflib:tooFewInputs", "0 inputs were given to close, but 1 are required."},
        {{a.get()}, "getLibraryVersion", "KORVEL:cdflib:tooManyInputs",
         "1 inputs were given to getLibraryVersion, but 0 are required."},
    };
    for (const Case& k : cases) {
        std::vector<const krArray*> args;
        // Declared outside the condition because args keeps its raw pointer, which must remain
        // valid until the call below.
        Array cmd;
        // A null command adds nothing, so the first filler, if there is one, stands where the name
        // belongs. An empty string is still added as an argument and fails later, as an unknown
        // operation.
        if (k.command) {
            cmd = text(k.command);
            args.push_back(cmd.get());
        }
        args.insert(args.end(), k.args.begin(), k.args.end());
        // The complete argument list goes in as it is, so the command name can be missing or have
        // the wrong class.
        const CallResult r = gate.call(args);
        EXPECT_EQ(errorOf(r), k.id) << (k.command ? k.command : "-");
        EXPECT_EQ(messageOf(r), k.message);
    }
}

TEST_F(CdfGateway, HandleIdentifiersAreCheckedAndLeaveOnlyAfterSuccess) {
    Array id = gate.create(dir / "a.cdf");
    ASSERT_EQ(krGetClassID(id.get()), krUINT64_CLASS);
    Array fmt = gate.get("getFormat", {id.get()});
    EXPECT_EQ(textOf(fmt.get()), "SINGLE_FILE");
    // The high word is not examined.
    const uint64_t raw = *static_cast<uint64_t*>(krGetData(id.get()));
    // The value passes through a double and must survive exactly. 0x1234 needs 13 bits, so with a
    // raw value that fits the low word the sum takes 45 bits, within the 53 that a double holds.
    Array highWord = typed(krUINT64_CLASS, {1, 1}, {double(raw | (uint64_t(0x1234) << 32))});
    EXPECT_OK(gate.run("getMajority", {highWord.get()}));
    // Class and element count are checked separately. The right number as a double is refused for
    // its class, and two uint64 values are refused for their count.
    Array asDouble = num(double(raw)), pair = typed(krUINT64_CLASS, {1, 2}, {double(raw), double(raw)});
    EXPECT_EQ(errorOf(gate.run("getFormat", {asDouble.get()})), "KORVEL:cdflib:unpackCDFId:idNotUint64Scalar");
    EXPECT_EQ(errorOf(gate.run("getFormat", {pair.get()})), "KORVEL:cdflib:unpackCDFId:wrongNumberOfElements");
    // A successful close retires the id, after which a second close and any other file command
    // report the same invalid id.
    gate.ok("close", {id.get()});
    EXPECT_EQ(errorOf(gate.run("close", {id.get()})), "KORVEL:cdflib:unpackCDFId:invalidFileId");
    EXPECT_EQ(errorOf(gate.run("getFormat", {id.get()})), "KORVEL:cdflib:unpackCDFId:invalidFileId");
    // Reopened, the file gets a new identifier; the old one stays dead.
    Array again = gate.open(dir / "a.cdf");
    EXPECT_NE(*static_cast<uint64_t*>(krGetData(again.get())), raw);
    // Delete takes the id of an open file and removes the file from disk.
    gate.ok("delete", {again.get()});
    EXPECT_FALSE(std::filesystem::exists(dir / "a.cdf"));
    EXPECT_EQ(errorOf(gate.run("open", {text((dir / "missing.cdf").string()).get()})), "KORVEL:cdflib:open:failure");
    EXPECT_THAT(messageOf(gate.run("open", {text((dir / "missing.cdf").string()).get()})), HasSubstr("NO_SUCH_CDF"));
    // The second create meets an existing file and fails instead of replacing it.
    gate.create(dir / "b.cdf");
    EXPECT_EQ(errorOf(gate.run("create", {text((dir / "b.cdf").string()).get()})), "KORVEL:cdflib:create:failure");
}

TEST_F(CdfGateway, UnloadingClosesWhatIsOpenWithOneWarning) {
    Array a = gate.create(dir / "a.cdf"), b = gate.create(dir / "b.cdf");
    // The empty size list makes a variable without dimensions, so the list of dimension variances
    // is empty too.
    Array name = text("v"), type = num(45), one = num(1), none = row({}), vary = logicals({true});
    Array var = gate.get("createVar", {a.get(), name.get(), type.get(), one.get(), none.get(), vary.get(),
                                       logicals({}).get()});
    // Two files are open but just one warning is expected: it is given once for the unloading, not
    // once per file.
    auto r = gate.module().clear();
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].identifier, "KORVEL:cdflib:closingFileHandle");
    EXPECT_EQ(r.warnings[0].message, "Closing open CDF file handles.");
    // The files were closed (and so written): they open again with the variable.
    Gate other;
    // A separate gate reads the file back, so the result depends on what reached the disk. The
    // variable was the first one created and has number 0.
    Array reopened = other.open(dir / "a.cdf");
    Array n = other.get("getVarNum", {reopened.get(), name.get()});
    EXPECT_EQ(krGetScalar(n.get()), 0);
    other.ok("close", {reopened.get()});
    // With its only file closed, this gate unloads without a warning.
    EXPECT_TRUE(other.module().clear().warnings.empty());
}

TEST_F(CdfGateway, UnloadingTellsOfEachFileWhoseChangesCannotBeWritten) {
    // Closing at once puts a complete file on disk. Its bytes are kept to compare with what
    // remains after the failed write.
    Array kept = gate.create(dir / "kept.cdf");
    gate.ok("close", {kept.get()});
    const std::string written = korvel::test::readFile(dir / "kept.cdf");
    // Unloaded while files may grow to a few kilobytes only: the change,
    // a record of 64 KiB, cannot be written.
    const auto child = korvel::test::runInChild([&] {
        // The file size limit and the signal setting below apply to a whole process, so they are
        // confined to a child.
        Array again = gate.open(dir / "kept.cdf");
        Array name = text("big"), type = num(CDF_INT1), one = num(1), sizes = row({65536}), vary = logicals({true});
        Array var = gate.get("createVar", {again.get(), name.get(), type.get(), one.get(), sizes.get(), vary.get(),
                                           logicals({true}).get()});
        // One record of 65536 one-byte values. It is put before the limit is set, so the limit
        // first matters when the module is unloaded.
        Array rec = num(0), value = typed(krINT8_CLASS, {65536, 1}, std::vector<double>(65536, 1));
        gate.ok("putVarRecordData", {again.get(), var.get(), rec.get(), value.get()});
        // By default this signal ends a process that writes past its file size limit. Ignored, the
        // write returns an error instead, which the module can then report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The soft limit is 16 << 10 = 16384 bytes, a quarter of the record. An exit code of 3
        // means that the limit could not be set.
        const rlimit cap{16 << 10, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0) return 3;
        const auto r = gate.module().clear();
        // Printed so that the parent can show the warnings if the exit code is not 0.
        for (const auto& w : r.warnings) std::printf("%s: %s\n", w.identifier.c_str(), w.message.c_str());
        // The general warning comes first and the failure for the file second. The size is tested
        // first, so the second element is not read when it does not exist. Code 1 means wrong
        // warnings, code 2 a message without the file name or the status.
        if (r.warnings.size() != 2 || r.warnings[1].identifier != "KORVEL:cdflib:closingFileHandle:failure") return 1;
        if (r.warnings[1].message.find("kept.cdf") == std::string::npos ||
            r.warnings[1].message.find("CDF_WRITE_ERROR") == std::string::npos) {
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out;
    // The failed save must leave the earlier file as it was, byte for byte, with no partly written
    // change.
    EXPECT_EQ(korvel::test::readFile(dir / "kept.cdf"), written);
}

TEST_F(CdfGateway, ConstantsAndNumberReaders) {
    Array names = gate.get("getConstantNames", {});
    // The names come as a 55-by-1 cell array. The first, fifth and last are sampled, so an added
    // or removed constant changes the size and may shift these positions.
    ASSERT_THAT(dimsOf(names.get()), ElementsAre(55, 1));
    EXPECT_EQ(textOf(krGetCell_730(names.get(), 0)), "AHUFF_COMPRESSION");
    EXPECT_EQ(textOf(krGetCell_730(names.get(), 4)), "ALPHAVMSI_ENCODING");
    EXPECT_EQ(textOf(krGetCell_730(names.get(), 54)), "VAX_ENCODING");
    // The odd mixtures of case are deliberate inputs: each must still find its constant.
    for (auto [name, value] : std::vector<std::pair<const char*, double>>{
             {"cdf_epoch16", 32}, {"vary", -1}, {"ALPHAVMSd_ENCODING", 14}, {"READONLYon", -1}, {"RLE_OF_ZEROs", 0}}) {
        Array v = gate.get("getConstantValue", {text(name).get()});
        EXPECT_EQ(krGetScalar(v.get()), value) << name;
    }
    // The message quotes the name in upper case, although it was given in lower case.
    auto bad = gate.run("getConstantValue", {text("no_such").get()});
    EXPECT_EQ(errorOf(bad), "KORVEL:cdflib:getConstantValue:unrecognizedConstantName");
    EXPECT_EQ(messageOf(bad), "\"NO_SUCH\" is not a string corresponding to any known CDF constant value.");
    auto notChar = gate.run("getConstantValue", {num(1).get()});
    EXPECT_EQ(messageOf(notChar), "The input to getConstantValue should have class char instead of double.");

    // unpackLongScalar through setVarBlockingFactor's neighbours: a file and a variable.
    Array id = gate.create(dir / "n.cdf");
    Array var = gate.get("createVar", {id.get(), text("x").get(), num(45).get(), num(1).get(), row({}).get(),
                                       logicals({true}).get(), logicals({}).get()});
    // An empty id means success, and only then is the expected value read; the zeros in the
    // failing rows are fillers.
    struct Case {
        Array value;
        const char* id;
        double expected;
    } cases[] = {
        {num(3.7), "", 3}, {num(-3.7), "KORVEL:cdflib:setVarBlockingFactor:failure", 0},
        {num(2147483647.9), "", 2147483647},
        {num(2147483648.0), "KORVEL:cdflib:unpackLongScalar:outOfRange", 0},
        {num(-2147483649.0), "KORVEL:cdflib:unpackLongScalar:outOfRange", 0},
        {typed(krINT32_CLASS, {1, 1}, {3}), "KORVEL:cdflib:unpackLongScalar:argumentNotDoubleScalar", 0},
        {row({1, 2}), "KORVEL:cdflib:unpackLongScalar:wrongNumberOfElements", 0},
    };
    // The fraction is dropped before the range matters: 3.7 is stored as 3, and 2147483647.9 still
    // fits as 2147483647, while 2147483648 is out of range. -3.7 gets past the reader and is
    // refused by the command itself. An int32 3 is refused for its class, whatever its value.
    for (const Case& c : cases) {
        auto r = gate.run("setVarBlockingFactor", {id.get(), var.get(), c.value.get()});
        EXPECT_EQ(errorOf(r), c.id) << krGetScalar(c.value.get());
        if (r.ok()) {
            Array got = gate.get("getVarBlockingFactor", {id.get(), var.get()});
            EXPECT_EQ(krGetScalar(got.get()), c.expected);
        }
    }
    EXPECT_EQ(messageOf(gate.run("setVarBlockingFactor", {id.get(), var.get(), typed(krINT32_CLASS, {1, 1}, {3}).get()})),
              "Scalar argument must be double precision instead of int32.");
    // The number is printed with six significant digits, so the message does not show the exact
    // value that was refused.
    EXPECT_EQ(messageOf(gate.run("setVarBlockingFactor", {id.get(), var.get(), num(2147483648.0).get()})),
              "Scalar input argument 2.14748e+09 is out of range.");
    // unpackVariance through createVar's record variance.
    EXPECT_EQ(errorOf(gate.run("createVar", {id.get(), text("y").get(), num(45).get(), num(1).get(), row({}).get(),
                                             num(1).get(), logicals({}).get()})),
              "KORVEL:cdflib:unpackVariance:illegalVariance");
    // An int8 is refused for its class, although the value is again 1. The double above had an
    // accepted class but an illegal value, hence the different identifier.
    EXPECT_EQ(errorOf(gate.run("createVar", {id.get(), text("y").get(), num(45).get(), num(1).get(), row({}).get(),
                                             typed(krINT8_CLASS, {1, 1}, {1}).get(), logicals({}).get()})),
              "KORVEL:cdflib:unpackVariance:wrongDatatype");
    // Closed by hand, as the fixture does not do it.
    gate.ok("close", {id.get()});
}
