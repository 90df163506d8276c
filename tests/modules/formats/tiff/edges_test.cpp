// Where the module meets what it does not control: names that are no
// regular file, texts libtiff would cut, and memory that runs out.
#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sched.h>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tiff_test_support.h"
#include "writer_cases.h"

using namespace tiffgate_test;
using korvel::test::readFile;
using korvel::test::runInChild;
using korvel::test::writeFile;
using testing::HasSubstr;
using testing::Not;

namespace {

Array chars(const std::u16string& units) { return korvel::host::charArray(units); }

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

const std::vector<std::pair<double, double>> kGray8 = {{256, 8}, {257, 8}, {262, 1}, {258, 8}, {277, 1}};

// A small finished file of one 8 x 8 grey strip.
void writeGrayFile(Gate& gate, const std::filesystem::path& path, const char* mode = "w") {
    Array id = gate.open(path, mode);
    for (const auto& [tag, value] : kGray8) gate.set(id.get(), tag, value);
    Array image = patternImage(krUINT8_CLASS, 8, 8, 0), one = num(1);
    ASSERT_OK(gate.call("writeEncodedStrip", {id.get(), one.get(), image.get()}, 0));
    gate.close(id.get());
}

}  // namespace

// libtiff opening by name would wait for ever on a pipe nobody writes
// (reading it, or reading back the header it wrote into it), and reads or
// writes a device as if it were a file. Every mode refuses them at once.
TEST(TiffEdges, NamesThatAreNoRegularFileAreRefusedInEveryMode) {
    korvel::test::TempDir dir;
    Gate gate;
    for (const auto& hostile : korvel::test::hostileNames(dir)) {
        for (const char* mode : {"r", "rm", "r+", "a", "w"}) {
            SCOPED_TRACE(hostile.label + " with mode " + mode);
            auto r = runInChild([&] {
                Array name = text(hostile.path), m = text(mode);
                CallResult opened = gate.call("open", {name.get(), m.get()});
                return errorOf(opened) == "KORVEL:tiffgate:open:unableToOpenFile" ? 0 : 1;
            });
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        }
    }
    // Nothing was made in their place.
    EXPECT_EQ(std::filesystem::status(dir / "hostile-pipe").type(), std::filesystem::file_type::fifo);
}

namespace {

// A process reading a pipe: blocked in its open until a writer comes, then
// it reports what it read up to the end.
class WaitingReader {
public:
    explicit WaitingReader(const std::filesystem::path& fifo) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(korvel::test::kHangSeconds);
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            char buffer[64];
            ssize_t n;
            while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) (void)!::write(report[1], buffer, size_t(n));
            _exit(0);
        }
        ::close(report[1]);
        report_ = report[0];
        // Until it waits in its open (the call's number first in what the
        // kernel shows of it).
        for (;;) {
            std::string call;
            std::ifstream("/proc/" + std::to_string(pid_) + "/syscall") >> call;
            if (call == std::to_string(SYS_openat)) break;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) throw std::runtime_error("the reader ended");
            ::sched_yield();
        }
    }
    ~WaitingReader() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(report_);
    }
    // What it read once it ended.
    std::string whatItRead() {
        std::string got;
        char buffer[64];
        ssize_t n;
        while ((n = ::read(report_, buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
        return got;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

}  // namespace

// A pipe someone waits to read, and a link to a device: the write modes
// look the name up before they open anything, so the pipe is never opened
// (the reader waits on, and reads what its first writer writes) and the
// device neither.
TEST(TiffEdges, WriteModesNeverOpenAPipeSomeoneReadsOrADevice) {
    korvel::test::TempDir dir;
    Gate gate;
    const auto fifo = dir / "read.tif";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::filesystem::path> names{fifo};
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, fifo.c_str(), IN_OPEN), 0);
    // A null device of our own (a link to it is what is named), so that
    // only opens of it are seen, none of the system's /dev/null.
    const auto device = dir / "null";
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        std::filesystem::create_symlink(device, dir / "null.tif");
        names.push_back(dir / "null.tif");
        ASSERT_GE(::inotify_add_watch(opens, device.c_str(), IN_OPEN), 0);
    }
    WaitingReader reader(fifo);
    for (const auto& name : names) {
        for (const char* mode : {"r+", "a", "w"}) {
            SCOPED_TRACE(name.filename().string() + " with mode " + mode);
            Array n = text(name.string()), m = text(mode);
            EXPECT_EQ(errorOf(gate.call("open", {n.get(), m.get()})), "KORVEL:tiffgate:open:unableToOpenFile");
        }
    }
    char event[4096];
    EXPECT_EQ(::read(opens, event, sizeof event), -1) << "something named was opened";
    ::close(opens);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << "the reader no longer waits: " << std::strerror(errno);
    ASSERT_EQ(::write(writer, "first", 5), 5);
    ::close(writer);
    EXPECT_EQ(reader.whatItRead(), "first");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "null.tif") || names.size() == 1);
    if (names.size() == 1) GTEST_SKIP() << "the device part takes root (mknod)";
}

// The modes keep their meaning on the module's own descriptor: "w" makes
// or empties a file, "a" adds a directory, "r+" changes one, "r" reads,
// and libtiff still knows the file by its name.
TEST(TiffEdges, ModesKeepTheirMeaning) {
    korvel::test::TempDir dir;
    Gate gate;
    const auto path = dir / "modes.tif";
    writeFile(path, "not a TIFF file at all, to be replaced");
    writeGrayFile(gate, path, "w");
    writeGrayFile(gate, path, "a");
    const std::string listing = runTool({"/usr/bin/tiffinfo", path.string()});
    EXPECT_THAT(listing, HasSubstr("=== TIFF directory 0 ===")) << listing;
    EXPECT_THAT(listing, HasSubstr("=== TIFF directory 1 ===")) << listing;

    Array id = gate.open(path, "r+");
    Array description = text("changed");
    gate.set(id.get(), 270, description.get());
    ASSERT_OK(gate.call("rewriteDirectory", {id.get()}, 0));
    gate.close(id.get());

    id = gate.open(path, "r");
    EXPECT_EQ(textOf(gate.get(id.get(), 270).output(0)), "changed");
    ASSERT_OK(gate.call("readDirectory", {id.get()}, 0));
    EXPECT_TRUE(krIsLogicalScalarTrue(gate.call("lastDirectory", {id.get()}).output(0)));
    Array other = gate.open(path, "r");
    (void)other;
    korvel::host::CallResult cleared = gate.module().clear();
    ASSERT_EQ(cleared.warnings.size(), 2u);
    EXPECT_EQ(cleared.warnings[0].message, "Closing open TIFF file handle for " + path.string() + ".");

    Array missing = text((dir / "missing.tif").string()), r = text("r"), bad = text("q");
    EXPECT_EQ(errorOf(gate.call("open", {missing.get(), r.get()})), "KORVEL:tiffgate:open:unableToOpenFile");
    Array existing = text(path.string());
    EXPECT_EQ(errorOf(gate.call("open", {existing.get(), bad.get()})), "KORVEL:tiffgate:open:unableToOpenFile");
    EXPECT_EQ(errorOf(gate.call("open", {missing.get(), Array(text("r+")).get()})),
              "KORVEL:tiffgate:open:unableToOpenFile");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.tif"));
}

// libtiff writes a file where it stands, from what it read at open, so
// two programs writing one file at once would lose one's directories (and
// "w" would empty the other's file under it): while one program writes a
// file, another's open of it for writing is refused and leaves it as it
// is; reading it still works, and once the first has closed it, the file
// opens for writing again with everything the first wrote.
TEST(TiffEdges, AFileBeingWrittenIsRefusedToASecondWriter) {
    korvel::test::TempDir dir;
    Gate gate;
    const auto path = dir / "shared.tif";
    writeGrayFile(gate, path, "w");
    Array id = gate.open(path, "a");
    for (const auto& [tag, value] : kGray8) gate.set(id.get(), tag, value);
    Array image = patternImage(krUINT8_CLASS, 8, 8, 0), one = num(1);
    ASSERT_OK(gate.call("writeEncodedStrip", {id.get(), one.get(), image.get()}, 0));
    const auto other = runInChild([&] {
        Array name = text(path.string());
        for (const char* mode : {"r+", "a", "w"}) {
            Array m = text(mode);
            if (errorOf(gate.call("open", {name.get(), m.get()})) != "KORVEL:tiffgate:open:unableToOpenFile") return 2;
        }
        Array r = text("r");
        return gate.call("open", {name.get(), r.get()}).ok() ? 0 : 3;
    });
    EXPECT_EQ(other.exitCode, 0) << other.err;
    gate.close(id.get());
    writeGrayFile(gate, path, "a");
    const std::string listing = runTool({"/usr/bin/tiffinfo", path.string()});
    for (const char* directory : {"=== TIFF directory 0 ===", "=== TIFF directory 1 ===", "=== TIFF directory 2 ==="})
        EXPECT_THAT(listing, HasSubstr(directory)) << listing;
}

// Writing anew ("w") as a writer of named files, judged by tiffinfo.
korvel::test::WriterUnderTest tiffWriter(Gate& gate) {
    return {".tif", "old contents\n",
            [&gate](const std::string& name) {
                Array file = text(name), w = text("w");
                const CallResult opened = gate.call("open", {file.get(), w.get()});
                if (!opened.ok()) return false;
                const krArray* id = opened.output(0);
                for (const auto& [tag, value] : kGray8) gate.set(id, tag, value);
                Array image = patternImage(krUINT8_CLASS, 8, 8, 0), one = num(1);
                return gate.call("writeEncodedStrip", {id, one.get(), image.get()}, 0).ok() &&
                       gate.call("close", {id}, 0).ok();
            },
            [](const std::filesystem::path& file) {
                const std::string listing = runTool({"/usr/bin/tiffinfo", file.string()});
                return listing.find("Image Width: 8 Image Length: 8") != std::string::npos &&
                       listing.find("rror") == std::string::npos;
            }};
}

// The write modes open the file as a plain write would and write it in
// place: what the kernel refuses is refused, owner, other names and mode
// stay, and a link to no file is refused rather than followed.
TEST(TiffEdges, WritingGoesAsFarAsAPlainWriteAndKeepsWhatTheFileIs) {
    Gate gate;
    korvel::test::expectWriterKeepsTheFileSystemsRules(tiffWriter(gate));
}

TEST(TiffEdges, WritingRefusesALinkAnotherUserPlantedInASharedFolder) {
    Gate gate;
    korvel::test::expectWriterRefusesAPlantedLink(tiffWriter(gate));
}

TEST(TiffEdges, WritingWaitsForALeaseToBeLetGo) {
    Gate gate;
    korvel::test::expectWriterWaitsForALease(tiffWriter(gate));
}

// Run by the test below under strace, with the name to write; alone, it
// writes a file of its own and has tiffinfo judge it.
TEST(TiffEdges, WritesTheFileItIsGiven) {
    korvel::test::TempDir dir;
    Gate gate;
    const char* given = std::getenv("KORVEL_TEST_WRITE_TARGET");
    const std::filesystem::path target = given ? std::filesystem::path(given) : dir / "written.tif";
    ASSERT_TRUE(tiffWriter(gate).write(target.string()));
    ASSERT_EQ(::write(2, "<<reported>>", 12), 12);
    EXPECT_TRUE(tiffWriter(gate).written(target));
}

// Closing a file written syncs the new file, puts it in place and syncs
// its folder before it reports success, for a file written over and a
// file made.
TEST(TiffEdges, ClosingSyncsWhatWasWritten) {
    korvel::test::TempDir dir;
    const auto target = dir / "traced.tif";
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "written over" : "made");
        if (existing) writeFile(target, "old contents\n");
        const auto lines =
            korvel::test::traceSelf("TiffEdges.WritesTheFileItIsGiven", {"KORVEL_TEST_WRITE_TARGET=" + target.string()});
        if (!lines) GTEST_SKIP() << "strace is not installed";
        korvel::test::expectSyncedBeforeSuccess(*lines, target, "<<reported>>");
        std::filesystem::remove(target);
    }
}

// libtiff measures an ASCII field to its first NUL, and InkNames is a list
// of names each ended by one: a text with a NUL (or an unpaired surrogate,
// which has no UTF-8) would be stored cut, or as other names. It is refused
// before libtiff sees it, and a file opened for update stays byte for byte
// as it was.
TEST(TiffEdges, TextsThatWouldBeCutAreRefusedAndTheFileKept) {
    korvel::test::TempDir dir;
    Gate gate;
    const auto path = dir / "kept.tif";
    writeGrayFile(gate, path);
    const std::string before = readFile(path);
    const std::u16string withNul(u"ab\0cd", 5);
    const std::u16string withSurrogate = u"ab" + std::u16string(1, char16_t(0xDBFF)) + u"cd";
    for (double tag : {269.0, 270.0, 271.0, 272.0, 285.0, 305.0, 315.0, 316.0, 33432.0, 34737.0, 306.0}) {
        for (const std::u16string& value : {withNul, withSurrogate}) {
            SCOPED_TRACE("tag " + std::to_string(int(tag)));
            Array id = gate.open(path, "r+");
            Array t = num(tag), v = chars(value);
            EXPECT_EQ(errorOf(gate.call("setField", {id.get(), t.get(), v.get()}, 0)), "KORVEL:tiffgate:unstorableText");
            EXPECT_FALSE(gate.get(id.get(), tag).ok());
            gate.close(id.get());
            EXPECT_EQ(readFile(path), before);
        }
    }
    Array xmp = chars(u"<x>" + std::u16string(1, char16_t(0xDC00)) + u"</x>"), xmpTag = num(700);
    Array id = gate.open(path, "r+");
    EXPECT_EQ(errorOf(gate.call("setField", {id.get(), xmpTag.get(), xmp.get()}, 0)), "KORVEL:tiffgate:unstorableText");
    gate.close(id.get());
    EXPECT_EQ(readFile(path), before);

    // Separated images: the printer's name and the ink names.
    id = gate.open(dir / "inks.tif", "w");
    for (const auto& [tag, value] : std::vector<std::pair<double, double>>{
             {256, 8}, {257, 8}, {262, 5}, {258, 8}, {277, 4}, {334, 4}}) {
        gate.set(id.get(), tag, value);
    }
    Array printer = chars(withNul), printerTag = num(337), inkTag = num(333);
    EXPECT_EQ(errorOf(gate.call("setField", {id.get(), printerTag.get(), printer.get()}, 0)),
              "KORVEL:tiffgate:unstorableText");
    for (const std::u16string& bad : {std::u16string(u"cy\0an", 5), withSurrogate}) {
        Array inks(krCreateCellMatrix_730(1, 4));
        krSetCell_730(inks.get(), 0, krDuplicateArray(chars(bad).get()));
        for (int i = 1; i < 4; ++i) krSetCell_730(inks.get(), i, krCreateString("ink"));
        EXPECT_EQ(errorOf(gate.call("setField", {id.get(), inkTag.get(), inks.get()}, 0)),
                  "KORVEL:tiffgate:setInkNames:unstorableInkName");
    }
    EXPECT_FALSE(gate.get(id.get(), 333).ok());
    gate.close(id.get());

    // A file name cut at its NUL would name another file.
    Array cutName = chars(widen((dir / "cut.tif").string()) + std::u16string(u"\0.bak", 5)), w = text("w");
    EXPECT_EQ(errorOf(gate.call("open", {cutName.get(), w.get()})), "KORVEL:tiffgate:unstorableText");
    EXPECT_FALSE(std::filesystem::exists(dir / "cut.tif"));
}

// Texts beyond ASCII are stored as their whole UTF-8 in every ASCII field
// (a DateTime of 19 bytes, whatever its characters), as tifffile reads
// them; what tifffile writes the module reads back.
TEST(TiffEdges, AsciiFieldsHoldTheirWholeUtf8BothWays) {
    korvel::test::TempDir dir;
    Gate gate;
    const auto path = dir / "texts.tif";
    const std::string text1 = "Gr\u00f6\u00dfe \u65e5\u672c \U0001F600";
    Array id = gate.open(path, "w");
    for (const auto& [tag, value] : kGray8) gate.set(id.get(), tag, value);
    const double tags[] = {269, 270, 271, 272, 285, 305, 315, 316, 33432};
    for (double tag : tags) gate.set(id.get(), tag, Array(text(text1 + " " + std::to_string(int(tag)))).get());
    const std::string dateTime = "2024:01:02 \u00e9\u00e9\u00e9\u00e9";  // 11 + 8 bytes
    gate.set(id.get(), 306, Array(text(dateTime)).get());
    Array tooLong = text("2024:01:02 \u00e9\u00e9\u00e9\u00e9\u00e9");  // 21 bytes
    EXPECT_EQ(errorOf(gate.call("setField", {id.get(), Array(num(306)).get(), tooLong.get()}, 0)),
              "KORVEL:tiffgate:setTag:dateTimeTooLong");
    Array image = patternImage(krUINT8_CLASS, 8, 8, 0), one = num(1);
    ASSERT_OK(gate.call("writeEncodedStrip", {id.get(), one.get(), image.get()}, 0));
    gate.close(id.get());

    std::string expected;
    for (double tag : tags) expected += std::to_string(int(tag)) + " " + text1 + " " + std::to_string(int(tag)) + "\n";
    expected += "306 " + dateTime + "\n";
    EXPECT_EQ(oracle("import sys, tifffile\nsys.stdout.reconfigure(encoding='utf-8')\n"
                     "with tifffile.TiffFile(r'" + path.string() + "') as t:\n"
                     "    tags = t.pages[0].tags\n"
                     "    for code in (269, 270, 271, 272, 285, 305, 315, 316, 33432, 306):\n"
                     "        print(code, tags[code].value)\n"),
              expected);

    const auto foreign = dir / "foreign.tif";
    oracle("import tifffile\nd = '\\u65e5\\u672c Gr\\u00f6\\u00dfe'.encode()\n"
           "tifffile.imwrite(r'" + foreign.string() + "', np.zeros((4, 4), np.uint8), metadata=None, "
           "extratags=[(270, 's', 0, d, True), (315, 's', 0, d, True)])\n");
    id = gate.open(foreign, "r");
    EXPECT_EQ(textOf(gate.get(id.get(), 270).output(0)), "\u65e5\u672c Gr\u00f6\u00dfe");
    EXPECT_EQ(textOf(gate.get(id.get(), 315).output(0)), "\u65e5\u672c Gr\u00f6\u00dfe");
    gate.close(id.get());
}

// A warning is composed in 2048 bytes: a name longer than that is cut
// where a whole character ends, never inside one.
TEST(TiffEdges, WarningsCutLongNamesAtWholeCharacters) {
    korvel::test::TempDir dir;
    // The name's byte 2012 begins a two-byte character that the cut at byte
    // 2047 of "Closing open TIFF file handle for <name>." would split.
    std::string path = dir.path().string() + "/";
    while (path.size() + 201 < 2012) {
        path += std::string(200, 'a');
        std::filesystem::create_directory(path);
        path += '/';
    }
    path += std::string(2012 - path.size(), 'b') + "\u00e9.tif";
    auto module = [&] {
        Gate gate;
        writeGrayFile(gate, path);
        gate.open(path, "r");
        return gate.release();
    }();
    CallResult cleared = module->clear();
    ASSERT_EQ(cleared.warnings.size(), 1u);
    EXPECT_EQ(cleared.warnings[0].message, "Closing open TIFF file handle for " + path.substr(0, 2012));
}

#if !defined(__SANITIZE_ADDRESS__)
// Memory the module's own code cannot get is the module's "Out of memory."
// error, not an exception the host cannot name.
TEST(TiffEdges, MemoryTheModuleCannotGetIsItsOutOfMemoryError) {
    korvel::test::TempDir dir;
    Gate gate;
    Array id = gate.open(dir / "geo.tif", "w");
    Array values(krCreateDoubleMatrix_730(1, std::size_t{8} << 20, krREAL));  // 64 MiB
    Array tag = num(34736);
    auto r = runInChild([&] {
        malloc_trim(0);
        std::ifstream statm("/proc/self/statm");
        long pages = 0;
        statm >> pages;
        const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        const rlimit limit{now + (16u << 20), now + (16u << 20)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
        CallResult set = gate.call("setField", {id.get(), tag.get(), values.get()}, 0);
        if (set.ok()) return 2;
        std::printf("%s: %s", set.error->identifier.c_str(), set.error->message.c_str());
        return set.error->identifier == "KORVEL:tiffgate:outOfMemory" && set.error->message == "Out of memory." ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    gate.close(id.get());
}
#endif

// The directory of a file written is stored when the file is closed: a
// close whose directory the file-size limit stops is an error, not a file
// left without its directory in silence.
TEST(TiffEdges, CloseThatCannotStoreTheDirectoryIsAnError) {
    korvel::test::TempDir dir;
    const auto path = dir / "unfinished.tif";
    auto r = runInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        Gate gate;
        Array id = gate.open(path, "w");
        for (const auto& [tag, value] : kGray8) gate.set(id.get(), tag, value);
        Array image = patternImage(krUINT8_CLASS, 8, 8, 0), one = num(1);
        // The header and the strip fit; the directory does not.
        const rlimit limit{8 + 64, 8 + 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        if (!gate.call("writeEncodedStrip", {id.get(), one.get(), image.get()}, 0).ok()) return 2;
        Array close = text("close");
        CallResult closed = gate.call(0, {close.get(), id.get()});
        if (closed.ok()) return 1;
        std::printf("%s: %s", closed.error->identifier.c_str(), closed.error->message.c_str());
        // The file is closed all the same: its identifier is gone.
        Array current = text("currentDirectory");
        CallResult after = gate.call(1, {current.get(), id.get()});
        return closed.error->identifier == "KORVEL:tiffgate:close:failure" && errorOf(after) ==
                   "KORVEL:tiffgate:unpackTiffFileId:invalidFileId" ? 0 : 3;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(runTool({"/usr/bin/tiffinfo", path.string()}), Not(HasSubstr("Image Width: 8")));

    // Within the limit, the same steps close without an error.
    Gate gate;
    writeGrayFile(gate, dir / "finished.tif");
    EXPECT_THAT(runTool({"/usr/bin/tiffinfo", (dir / "finished.tif").string()}), HasSubstr("Image Width: 8"));
}
