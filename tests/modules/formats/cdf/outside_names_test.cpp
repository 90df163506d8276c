// What both CDF modules take from outside: file names that are no CDF to
// read, names beyond ASCII counted in characters, names holding U+0000, and
// memory that runs out inside a command.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "cdf.h"
#include "cdf_test_support.h"
#include "failing_allocation.h"

using namespace cdf_test;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kE = "\xC3\xA9";  // é: one character, two bytes

// JCDF reads a name byte by byte, each byte a character as a signed 8-bit
// number (0xC3 becomes U+FFC3); its listing is UTF-8.
std::string asJcdfShowsNameBytes(const std::string& name) {
    std::string out;
    for (unsigned char b : name) {
        if (b < 0x80) {
            out += char(b);
        } else {
            const unsigned c = 0xFF00u | b;
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The quick reader's five arguments for a whole-variable read of a variable without dimensions.
CallResult quickRead(Module& quick, const Array& file, const Array& variable) {
    Array records = row({0}), slices = typed(krDOUBLE_CLASS, {0, 3}, {}), combine = logicals({true});
    return quick.call({file.get(), variable.get(), records.get(), slices.get(), combine.get()});
}

using korvel::test::limitAddressSpace;

class CdfOutsideNames : public testing::Test {
protected:
    korvel::test::TempDir dir;
    Gate gate;
    Module quick{"cdfquickread.dll"};

    // A file with the int16 variable `name` (no dimensions) holding 7 and 8.
    void writeVariable(const std::filesystem::path& file, const std::string& name) {
        Array id = gate.create(file);
        Array type = num(CDF_INT2), one = num(1), none = row({}), vary = logicals({true}), noDims = logicals({});
        Array var = gate.get("createVar", {id.get(), text(name).get(), type.get(), one.get(), none.get(), vary.get(),
                                           noDims.get()});
        for (double r : {0.0, 1.0}) {
            Array rec = num(r), value = typed(krINT16_CLASS, {1, 1}, {7 + r});
            gate.ok("putVarRecordData", {id.get(), var.get(), rec.get(), value.get()});
        }
        gate.ok("close", {id.get()});
    }
};

}  // namespace

TEST_F(CdfOutsideNames, NamesThatAreNoFileToReadEndAtOnceWithTheModulesError) {
    // A real file's bytes first: a reader that took the growing file as it
    // stood at one moment would find a CDF in it. The library maps a file
    // and reads its structure only, so the growing file ends the call at
    // once too: refused when it was seen to change while its structure was
    // read, otherwise read as it stood then (its records lie before the
    // part still growing).
    const auto real = dir / "real.cdf";
    writeVariable(real, "v");
    const korvel::test::GrowingFile growing(dir / "growing.cdf", korvel::test::readFile(real));
    auto names = korvel::test::hostileNames(dir);
    names.push_back({"growing file", growing.path().string()});
    for (const auto& name : names) {
        SCOPED_TRACE(name.label);
        const auto open = korvel::test::runInChild([&] {
            const CallResult r = gate.run("open", {text(name.path).get()});
            std::printf("%s", errorOf(r).c_str());
            const bool asItStood = name.label == "growing file" && errorOf(r).empty();
            return errorOf(r) == "KORVEL:cdflib:open:failure" || asItStood ? 0 : 1;
        });
        EXPECT_EQ(open.exitCode, 0) << open.out;
        const auto read = korvel::test::runInChild([&] {
            const CallResult r = quickRead(quick, text(name.path), text("v"));
            std::printf("%s", errorOf(r).c_str());
            const bool asItStood = name.label == "growing file" && errorOf(r).empty();
            return errorOf(r) == "KORVEL:cdfquickread:fileOpen" || asItStood ? 0 : 1;
        });
        EXPECT_EQ(read.exitCode, 0) << read.out;
    }
}

TEST_F(CdfOutsideNames, AQuickReadThatCannotOpenLeavesOtherFilesOpen) {
    // cdfgate and the quick reader share one library and its current CDF.
    const auto file = dir / "kept.cdf";
    writeVariable(file, "v");
    Array id = gate.open(file);
    for (const std::string name : {"missing.cdf", "folder.cdf"}) {
        if (name == "folder.cdf") std::filesystem::create_directory(dir / name);
        EXPECT_EQ(errorOf(quickRead(quick, text((dir / name).string()), text("v"))), "KORVEL:cdfquickread:fileOpen");
    }
    EXPECT_EQ(textOf(gate.get("getMajority", {id.get()}).get()), "ROW_MAJOR");
    gate.ok("close", {id.get()});
}

TEST_F(CdfOutsideNames, VariableNamesCountCharacters) {
    const auto file = dir / "names.cdf";
    const std::string e33 = repeat(kE, 33), e64 = repeat(kE, 64);
    {
        Array id = gate.create(file);
        Array type = num(CDF_INT2), one = num(1), none = row({}), vary = logicals({true}), noDims = logicals({});
        for (const std::string& name : {e33, e64}) {
            Array var = gate.get("createVar", {id.get(), text(name).get(), type.get(), one.get(), none.get(),
                                               vary.get(), noDims.get()});
            Array rec = num(0), value = typed(krINT16_CLASS, {1, 1}, {double(name.size())});
            gate.ok("putVarRecordData", {id.get(), var.get(), rec.get(), value.get()});
        }
        gate.ok("close", {id.get()});
    }
    Array path = text(file.string());
    // 33 characters of two bytes each, and the limit of 64 characters.
    for (const std::string& name : {e33, e64}) {
        const CallResult r = quickRead(quick, path, text(name));
        ASSERT_OK(r);
        EXPECT_THAT(valuesOf(r.output(0)), ElementsAre(double(name.size())));
    }
    EXPECT_EQ(errorOf(quickRead(quick, path, text(e64 + kE))), "KORVEL:cdfquickread:badVariableName");
    // JCDF finds every byte of the names the module wrote (it shows a
    // name's bytes one character each) with the values written.
    const std::string listing = jcdfList(file);
    EXPECT_THAT(listing, HasSubstr("Variable 0: " + asJcdfShowsNameBytes(e33) + "  ---  INT2 (z) 0:[] T/"));
    EXPECT_THAT(listing, HasSubstr("Variable 1: " + asJcdfShowsNameBytes(e64) + "  ---  INT2 (z) 0:[] T/"));
    EXPECT_THAT(listing, HasSubstr("  0:\t66\n"));
    EXPECT_THAT(listing, HasSubstr("  0:\t128\n"));
}

TEST_F(CdfOutsideNames, FileNamesCountCharacters) {
    // A name of exactly 512 characters, most of them two bytes long.
    std::string name = dir.path().string();
    std::size_t characters = name.size();
    while (512 - characters > 120) {
        name += "/" + repeat(kE, 100);
        characters += 101;
    }
    std::filesystem::create_directories(name);
    name += "/" + std::string(512 - characters - 1 - 4, 'f') + ".cdf";
    ASSERT_GT(name.size(), 900u);
    writeVariable(name, "v");
    const CallResult read = quickRead(quick, text(name), text("v"));
    ASSERT_OK(read);
    EXPECT_THAT(valuesOf(read.output(0)), ElementsAre(7, 8));
    Array id = gate.open(name);
    EXPECT_EQ(textOf(gate.get("getName", {id.get()}).get()), name);
    gate.ok("close", {id.get()});

    // One character more is refused by both, not cut.
    const std::string longer = name.substr(0, name.size() - 4) + "g.cdf";
    EXPECT_EQ(errorOf(quickRead(quick, text(longer), text("v"))), "KORVEL:cdfquickread:badFilename");
    EXPECT_EQ(errorOf(gate.run("create", {text(longer).get()})), "KORVEL:cdflib:create:failure");
    EXPECT_FALSE(std::filesystem::exists(longer));
}

TEST_F(CdfOutsideNames, NamesHoldingNulAreRefusedAndTextKeepsIt) {
    const auto file = dir / "nul.cdf";
    writeVariable(file, "v");
    const std::string nul("\0x", 2);
    // Cut at U+0000 these names would name the file and the variable above.
    EXPECT_EQ(errorOf(quickRead(quick, text(file.string() + nul), text("v"))), "KORVEL:cdfquickread:badFilename");
    EXPECT_EQ(errorOf(quickRead(quick, text(file.string()), text("v" + nul))), "KORVEL:cdfquickread:badVariableName");
    EXPECT_EQ(errorOf(gate.run("open", {text(file.string() + nul).get()})), "KORVEL:cdflib:unpackText:nulCharacter");

    Array id = gate.open(file);
    Array type = num(CDF_CHAR), three = num(3), none = row({}), vary = logicals({true}), noDims = logicals({});
    EXPECT_EQ(errorOf(gate.run("createVar", {id.get(), text("v" + nul).get(), type.get(), three.get(), none.get(),
                                              vary.get(), noDims.get()})),
              "KORVEL:cdflib:unpackText:nulCharacter");
    Array global = num(GLOBAL_SCOPE);
    EXPECT_EQ(errorOf(gate.run("createAttr", {id.get(), text("a" + nul).get(), global.get()})),
              "KORVEL:cdflib:unpackText:nulCharacter");

    // In values the format stores bytes: U+0000 is kept, in an attribute
    // entry (its element count its bytes) and in a variable's value.
    Array attr = gate.get("createAttr", {id.get(), text("note").get(), global.get()});
    const std::string entryText("ab\0cd", 5);
    Array zero = num(0), charType = num(CDF_CHAR);
    gate.ok("putAttrgEntry", {id.get(), attr.get(), zero.get(), charType.get(), text(entryText).get()});
    EXPECT_THAT(charsOf(gate.get("getAttrgEntry", {id.get(), attr.get(), zero.get()}).get()),
                ElementsAre(u'a', u'b', u'\0', u'c', u'd'));
    Array var = gate.get("createVar", {id.get(), text("c").get(), type.get(), three.get(), none.get(), vary.get(),
                                       noDims.get()});
    gate.ok("putVarRecordData", {id.get(), var.get(), zero.get(), text(std::string("a\0b", 3)).get()});
    EXPECT_THAT(charsOf(gate.get("getVarRecordData", {id.get(), var.get(), zero.get()}).get()),
                ElementsAre(u'a', u'\0', u'b'));
    gate.ok("close", {id.get()});
}

TEST_F(CdfOutsideNames, UnpairedSurrogatesAreRefusedNotReplaced) {
    // Encoded, a lone surrogate would become U+FFFD: a file, a variable and
    // an attribute named with U+FFFD stand ready, so a name changed on the
    // way would find them, and a text changed on the way would be written.
    const std::string fffd = "\xEF\xBF\xBD";
    const auto file = dir / ("f" + fffd + ".cdf");
    writeVariable(file, "v" + fffd);
    {
        Array id = gate.open(file);
        Array global = num(GLOBAL_SCOPE), zero = num(0), charType = num(CDF_CHAR);
        Array attr = gate.get("createAttr", {id.get(), text("a" + fffd).get(), global.get()});
        gate.ok("putAttrgEntry", {id.get(), attr.get(), zero.get(), charType.get(), text("kept").get()});
        gate.get("createVar", {id.get(), text("c").get(), charType.get(), num(4).get(), row({}).get(),
                               logicals({true}).get(), logicals({}).get()});
        gate.ok("close", {id.get()});
    }
    const std::string listed = jcdfList(file);
    const std::string ascii = dir.path().string();
    const std::u16string folder(ascii.begin(), ascii.end());
    using korvel::host::charArray;

    Array id = gate.open(file);
    Array charVar = gate.get("getVarNum", {id.get(), text("c").get()});
    Array attr = gate.get("getAttrNum", {id.get(), text("a" + fffd).get()});
    Array zero = num(0), global = num(GLOBAL_SCOPE), charType = num(CDF_CHAR), int2 = num(CDF_INT2), one = num(1);
    Array none = row({}), vary = logicals({true}), noDims = logicals({});
    const std::u16string lone[] = {u"\xD800", u"\xDBFF", u"\xDC00", u"\xDFFF", u"\xDC00\xD800"};
    for (const std::u16string& unpaired : lone) {
        SCOPED_TRACE(unsigned(unpaired[0]));
        Array fileName = charArray(folder + u"/f" + unpaired + u".cdf");
        Array newFile = charArray(folder + u"/g" + unpaired + u".cdf");
        Array variable = charArray(u"v" + unpaired), attribute = charArray(u"a" + unpaired);
        Array value = charArray((u"x" + unpaired + u"   ").substr(0, 4));  // the variable's four elements
        struct Refusal {
            const char* command;
            std::vector<const krArray*> args;
            const char* identifier;
        };
        const Refusal refusals[] = {
            {"open", {fileName.get()}, "KORVEL:cdflib:unpackText:unpairedSurrogate"},
            {"create", {newFile.get()}, "KORVEL:cdflib:unpackText:unpairedSurrogate"},
            {"getVarNum", {id.get(), variable.get()}, "KORVEL:cdflib:unpackText:unpairedSurrogate"},
            {"getAttrNum", {id.get(), attribute.get()}, "KORVEL:cdflib:unpackText:unpairedSurrogate"},
            {"createVar", {id.get(), variable.get(), int2.get(), one.get(), none.get(), vary.get(), noDims.get()},
             "KORVEL:cdflib:unpackText:unpairedSurrogate"},
            {"createAttr", {id.get(), attribute.get(), global.get()}, "KORVEL:cdflib:unpackText:unpairedSurrogate"},
            {"renameVar", {id.get(), zero.get(), variable.get()}, "KORVEL:cdflib:unpackText:unpairedSurrogate"},
            {"renameAttr", {id.get(), attr.get(), attribute.get()}, "KORVEL:cdflib:unpackText:unpairedSurrogate"},
            {"putAttrgEntry", {id.get(), attr.get(), zero.get(), charType.get(), value.get()},
             "KORVEL:cdflib:putAttrEntry:unpairedSurrogate"},
            {"putVarRecordData", {id.get(), charVar.get(), zero.get(), value.get()},
             "KORVEL:cdflib:putVarRecordData:unpairedSurrogate"},
            {"setVarPadValue", {id.get(), charVar.get(), value.get()}, "KORVEL:cdflib:setVarPadValue:unpairedSurrogate"},
        };
        for (const Refusal& refusal : refusals) {
            Array command = text(refusal.command);
            std::vector<const krArray*> args{command.get()};
            args.insert(args.end(), refusal.args.begin(), refusal.args.end());
            EXPECT_EQ(errorOf(gate.call(args)), refusal.identifier) << refusal.command;
        }
        EXPECT_EQ(errorOf(quickRead(quick, fileName, text("v" + fffd))), "KORVEL:cdfquickread:badFilename");
        EXPECT_EQ(errorOf(quickRead(quick, text(file.string()), variable)), "KORVEL:cdfquickread:badVariableName");
    }
    gate.ok("close", {id.get()});
    // No file was made, and JCDF finds the file as it was.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_EQ(jcdfList(file), listed);

    // A character beyond the basic plane is a surrogate pair, and whole.
    const std::string smile = "\xF0\x9F\x98\x80";
    const auto paired = dir / ("p" + smile + ".cdf");
    writeVariable(paired, "v" + smile);
    const CallResult read = quickRead(quick, text(paired.string()), text("v" + smile));
    ASSERT_OK(read);
    EXPECT_THAT(valuesOf(read.output(0)), ElementsAre(7, 8));
    EXPECT_THAT(jcdfList(paired), HasSubstr("Variable 0: " + asJcdfShowsNameBytes("v" + smile) + "  ---  INT2"));
}

TEST_F(CdfOutsideNames, MemoryThatRunsOutIsTheModulesOutOfMemoryError) {
    const auto file = dir / "memory.cdf";
    Array id = gate.create(file);
    Array attr = gate.get("createAttr", {id.get(), text("note").get(), num(GLOBAL_SCOPE).get()});
    // A text whose UTF-8 the command cannot find room for.
    constexpr std::size_t kChars = 64 << 20;
    Array big = typed(krCHAR_CLASS, {1, kChars}, {});
    std::fill(krGetChars(big.get()), krGetChars(big.get()) + kChars, u'x');
    const auto child = korvel::test::runInChild([&] {
        if (!limitAddressSpace(16 << 20)) return 77;
        const CallResult r =
            gate.run("putAttrgEntry", {id.get(), attr.get(), num(0).get(), num(CDF_CHAR).get(), big.get()});
        std::printf("%s|%s", errorOf(r).c_str(), messageOf(r).c_str());
        return errorOf(r) == "KORVEL:cdflib:outOfMemory" && messageOf(r) == "Out of memory." ? 0 : 1;
    });
    gate.ok("close", {id.get()});
    if (child.exitCode == 77) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

// Files left open are closed when the module goes, whichever allocation of
// its exit hook fails (each in a child of its own, the nth of them failing):
// every file's changes are written or a warning names the file, and the
// failure is the module's own error.
TEST_F(CdfOutsideNames, FilesLeftOpenAreClosedWhereverMemoryRunsOutAtExit) {
    using korvel::test::AllocationOutcome;
    korvel::test::expectEveryFailingAllocationHandled(
        [&](std::size_t n) {
            const auto folder = dir / std::to_string(n);
            std::filesystem::create_directory(folder);
            std::vector<std::filesystem::path> files{folder / "a.cdf", folder / "b.cdf"};
            for (const auto& file : files) {
                Array id = gate.create(file);
                gate.get("createVar", {id.get(), text("writtenAtExit").get(), num(CDF_INT2).get(), num(1).get(),
                                       row({}).get(), logicals({true}).get(), logicals({}).get()});
            }
            CallResult r;
            bool failed = false;
            {
                korvel::test::FailingAllocation failing(gate.module().path(), n);
                r = gate.module().clear();
                failed = failing.failed();
            }
            const bool whole = korvel::test::everyFileWrittenOrNamed(files, "writtenAtExit", r.warnings,
                                                                     "KORVEL:cdflib:closingFileHandle:failure");
            std::printf("%s", errorOf(r).c_str());
            if (!failed) return r.ok() && whole ? AllocationOutcome::completed : AllocationOutcome::wrong;
            return whole && (r.ok() || errorOf(r) == "KORVEL:cdflib:outOfMemory") ? AllocationOutcome::failedAsOwnError : AllocationOutcome::wrong;
        },
        "the exit hook", 2000);
}

TEST_F(CdfOutsideNames, QuickReaderOutOfMemoryIsItsOwnError) {
    // One value of 4 MiB characters: the reader's byte buffer, the result
    // and the decoding of the value each take megabytes, so caps 2 MiB apart
    // fall inside the library's allocation, the module's own code and past
    // them both (a value four times as large, with caps four times as far
    // apart, took four times as long and met fewer of those places).
    const std::string path = (dir / "long.cdf").string();
    {
        CDFid id = nullptr;
        ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
        long num = -1;
        const long width = 1L << 22;
        ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "long", CDF_CHAR, width, 0L, nullptr, VARY, nullptr, &num,
                         NULL_),
                  CDF_OK);
        const std::string value(std::size_t(width), 'x');
        ASSERT_EQ(CDFputVarRecordData(id, 1, num, 0, value.data()), CDF_OK);
        ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    }
    Array file = text(path), variable = text("long");
    std::set<std::string> outcomes;
    for (std::size_t megabytes = 8; megabytes <= 48; megabytes += 2) {
        const auto child = korvel::test::runInChild([&] {
            if (!limitAddressSpace(megabytes << 20)) return 77;
            const CallResult r = quickRead(quick, file, variable);
            std::printf("%s|%s", errorOf(r).c_str(), messageOf(r).c_str());
            return 0;
        });
        if (child.exitCode == 77) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
        // Every cap ends in a result or an error of the environment's own, never a crash.
        ASSERT_EQ(child.exitCode, 0) << megabytes << " MiB: " << child.out << child.err;
        EXPECT_THAT(child.out, testing::AnyOf("|", testing::StartsWith("KORVEL:"))) << megabytes << " MiB";
        outcomes.insert(child.out);
    }
    EXPECT_THAT(outcomes, testing::Contains("KORVEL:cdfquickread:outOfMemory|Out of memory."));
    EXPECT_THAT(outcomes, testing::Contains("|"));  // enough memory: read
}

namespace {

// Big-endian fields of a CDF's bytes.
int64_t fieldAt(const std::vector<char>& b, std::size_t at, int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | uint8_t(b[at + std::size_t(k)]);
    return bytes == 4 ? int64_t(int32_t(uint32_t(v))) : int64_t(v);
}
void setField(std::vector<char>& b, std::size_t at, int64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b[at + std::size_t(k)] = char(uint64_t(v) >> (8 * (bytes - 1 - k)));
}

}  // namespace

// A file the process has no address space to map (2.4 GB, all but its
// first records a hole) is refused as the module's out-of-memory error
// naming that limit, by "open" and by the quick reader alike, never as the
// library's own bound of 2 GiB of a file's data.
TEST_F(CdfOutsideNames, AFileLargerThanTheAddressSpaceLeftIsTheModulesOutOfMemoryError) {
    if (!korvel::test::kAddressSpaceCanBeCapped) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
    const auto file = dir / "large.cdf";
    writeVariable(file, "v");
    // Its one block, the file's last record, is said to hold 1.2 billion
    // records of two bytes.
    std::vector<char> b;
    {
        std::ifstream in(file, std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(in), {});
    }
    constexpr int64_t kRecords = 1200L * 1000 * 1000;
    const std::size_t gdr = std::size_t(fieldAt(b, 20, 8)), vdr = std::size_t(fieldAt(b, gdr + 20, 8));
    const std::size_t vxr = std::size_t(fieldAt(b, vdr + 28, 8)), n = std::size_t(fieldAt(b, vxr + 20, 4));
    const std::size_t block = std::size_t(fieldAt(b, vxr + 28 + 8 * n, 8));
    ASSERT_EQ(block + std::size_t(fieldAt(b, block, 8)), b.size());
    const int64_t size = int64_t(block) + 12 + 2 * kRecords;
    setField(b, block, 12 + 2 * kRecords, 8);
    setField(b, vxr + 28 + 4 * n, kRecords - 1, 4);
    setField(b, vdr + 24, kRecords - 1, 4);
    setField(b, gdr + 36, size, 8);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(b.data(), std::streamsize(b.size()));
    std::error_code ec;
    std::filesystem::resize_file(file, std::uintmax_t(size), ec);
    if (ec) GTEST_SKIP() << "the file system cannot hold a file of 2.4 GB";
    const auto child = korvel::test::runInChild([&] {
        if (!limitAddressSpace(std::size_t(1) << 30)) return 2;
        const CallResult opened = gate.run("open", {text(file.string()).get()});
        const CallResult read = quickRead(quick, text(file.string()), text("v"));
        std::printf("%s|%s\n%s|%s\n", errorOf(opened).c_str(), messageOf(opened).c_str(), errorOf(read).c_str(),
                    messageOf(read).c_str());
        const bool named = messageOf(opened).find("the address space left to the process") != std::string::npos &&
                           messageOf(read).find("the address space left to the process") != std::string::npos;
        return errorOf(opened) == "KORVEL:cdflib:outOfMemory" && errorOf(read) == "KORVEL:cdfquickread:outOfMemory" &&
                       named
                   ? 0
                   : 3;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}
