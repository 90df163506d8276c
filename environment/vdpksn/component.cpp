// The stand-in core's component path. These are the strong definitions of
// entry points that the generated table otherwise answers with zero stubs.
#include "component.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "entries/vdpksn.h"
#include "entry_bodies.h"
#include "platform/failure_cause.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace korvel::vdpksn {
namespace {

// An open archive file; the payload is copied out of it when an instance is
// made, never held in memory.
class ArchiveFile {
public:
    ArchiveFile() = default;
    explicit ArchiveFile(int fd) : fd_(fd) {}
    ~ArchiveFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ArchiveFile(ArchiveFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ArchiveFile& operator=(ArchiveFile&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct ArchiveContents {
    std::string archivePath;
    std::string identifier;
    std::string runtimeMajor, runtimeMinor;
    ArchiveFile file;
    std::uint64_t payloadSize = 0;  // the payload is the file's first bytes
};

using Clock = std::chrono::steady_clock;

// The block at an archive's end, as far as the core needs it.
constexpr std::size_t kHeaderSize = 1024;
constexpr std::size_t kMajorOffset = 36, kMinorOffset = 40, kVersionWidth = 4;
constexpr std::size_t kIdentifierOffset = 44, kIdentifierWidth = 128;

}  // namespace
}  // namespace korvel::vdpksn

// The runtime's handle type names this struct; it is defined only here.
struct vdpInstance {
    int32_t id = 0;
    std::string cacheFolder;
    std::string payloadFile;
    vdpOutputHandler errorHandler = nullptr;
    vdpOutputHandler printHandler = nullptr;
    std::vector<std::string> commandLine;
};

namespace korvel::vdpksn {
namespace {

using Instance = vdpInstance;

// Application and instance state of the process. The runtime mutex already
// serialises the launcher's calls; this lock covers figures, which close on
// their own schedule.
struct State {
    std::mutex lock;
    std::condition_variable figureClosed;
    std::vector<Clock::time_point> figures;  // closing times of open figures
    bool applicationUp = false;
    int32_t nextId = 1;
    std::vector<Instance*> instances;
};

State& state() {
    static State s;
    return s;
}

bool failing(const char* step) {
    const char* v = std::getenv("KORVEL_STANDIN_FAIL");
    return v && std::strcmp(v, step) == 0;
}

void say(vdpOutputHandler handler, const std::string& text) {
    if (handler) handler(text.c_str());
}

// The identifier names a folder of the cache, so it must not be able to name
// anything else: no separators, no "." or "..", nothing outside a plain set.
bool usableAsFolderName(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
               c == '_' || c == '.' || c == '{' || c == '}';
    });
}

int32_t readInt32LE(const unsigned char* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Repeats a positioned read or write until all `size` bytes are through.
template <class Transfer, class Byte>
bool transferWhole(Transfer transfer, int fd, Byte* bytes, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const ssize_t n = transfer(fd, bytes, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        at += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readExactly(int fd, void* into, std::size_t size, std::uint64_t at) {
    return transferWhole(::pread, fd, static_cast<char*>(into), size, at);
}

bool writeExactly(int fd, const char* from, std::size_t size, std::uint64_t at) {
    return transferWhole(::pwrite, fd, from, size, at);
}

// Finds an archive's payload and identifier; nothing on a malformed file or
// on a name that is no regular file. Only the data block is read here and
// the payload is copied in bounded chunks, so an archive of any size is
// taken.
std::optional<ArchiveContents> readArchive(const std::string& path) {
    ArchiveFile file(platform::openOutsideFile(path, UINT64_MAX, nullptr));
    struct stat st;
    if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0) return std::nullopt;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    unsigned char word[4];
    if (fileSize < sizeof word || !readExactly(file.fd(), word, sizeof word, fileSize - sizeof word))
        return std::nullopt;
    const int32_t length = readInt32LE(word);
    if (length < static_cast<int32_t>(kHeaderSize) || static_cast<std::uint64_t>(length) > fileSize)
        return std::nullopt;
    const std::uint64_t blockStart = fileSize - static_cast<std::uint64_t>(length);
    char header[kHeaderSize];
    if (!readExactly(file.fd(), header, sizeof header, blockStart)) return std::nullopt;
    auto field = [&](std::size_t offset, std::size_t width) {
        const char* first = header + offset;
        return std::string(first, std::find(first, first + width, '\0'));
    };
    ArchiveContents data;
    data.archivePath = path;
    data.identifier = field(kIdentifierOffset, kIdentifierWidth);
    data.runtimeMajor = field(kMajorOffset, kVersionWidth);
    data.runtimeMinor = field(kMinorOffset, kVersionWidth);
    data.file = std::move(file);
    data.payloadSize = blockStart;
    return data;
}

// Copies the payload into the new, empty file `out` in chunks of bounded
// size. Holes of a sparse archive are skipped, not read, and stay holes in
// the copy.
bool copyPayload(const ArchiveContents& archive, int out) {
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    std::vector<char> chunk(kChunk);
    const int in = archive.file.fd();
    const std::uint64_t size = archive.payloadSize;
    std::uint64_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;           // nothing but a hole up to the end
        if (data < 0) data = static_cast<off_t>(at);     // no hole support: all of it is data
        if (static_cast<std::uint64_t>(data) >= size) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        std::uint64_t stop = hole < 0 ? size : std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        if (stop <= static_cast<std::uint64_t>(data)) stop = size;
        for (std::uint64_t from = static_cast<std::uint64_t>(data); from < stop;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, stop - from));
            if (!readExactly(in, chunk.data(), n, from)) return false;
            // Zeros the file system did not report as a hole stay one in the
            // copy all the same: the new file reads zero where nothing was written.
            const bool zeros = std::all_of(chunk.begin(), chunk.begin() + std::ptrdiff_t(n), [](char c) { return c == 0; });
            if (!zeros && !writeExactly(out, chunk.data(), n, from)) return false;
            from += n;
        }
        at = stop;
    }
    return ::ftruncate(out, static_cast<off_t>(size)) == 0;
}

}  // namespace

namespace {

// ------------------------------------------------------------------ figures

void openFigure(long milliseconds) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // A day is as long as any figure stays open here; the bound keeps the
    // closing time representable.
    const long bounded = std::clamp(milliseconds, 0L, 86'400'000L);
    s.figures.push_back(Clock::now() + std::chrono::milliseconds(bounded));
}

void waitForFigures() {
    auto& s = state();
    std::unique_lock<std::mutex> g(s.lock);
    for (;;) {
        const auto now = Clock::now();
        std::erase_if(s.figures, [&](Clock::time_point t) { return t <= now; });
        if (s.figures.empty()) return;
        s.figureClosed.wait_until(g, *std::max_element(s.figures.begin(), s.figures.end()));
    }
}

void killFigures() {
    auto& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.figures.clear();
    }
    s.figureClosed.notify_all();
}

// ------------------------------------------------------------------ payload

// True when a no-access mapping of this process covers the address.
bool reservedNoAccess(uint64_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uint64_t lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &lo, &hi, perms) != 3) continue;
        if (address >= lo && address < hi) return std::strncmp(perms, "---", 3) == 0;
    }
    return false;
}

void reportShield(const Instance& inst) {
    const char* value = std::getenv("KORVEL_SHIELD");
    say(inst.printHandler, std::string("KORVEL_SHIELD=") + (value ? value : "none") + "\n");
    bool reserved = false;
    if (value) {
        // "<level>,<base>", both decimal.
        const char* comma = std::strchr(value, ',');
        uint64_t base = 0;
        if (comma) {
            const char* last = value + std::strlen(value);
            auto [p, ec] = std::from_chars(comma + 1, last, base);
            reserved = ec == std::errc() && p == last && reservedNoAccess(base);
        }
    }
    say(inst.printHandler, reserved ? "reserved=yes\n" : "reserved=no\n");
}

template <class Int>
bool parseInt(const std::string& text, Int& out) {
    const char* first = text.c_str();
    const char* last = first + text.size();
    auto [p, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && p == last;
}

// The payload's lines, read in chunks; a line longer than kMaxCommandBytes
// ends the reading, so a payload of one endless line (or a hole of zeros
// without a line end) takes no more memory than that.
class CommandLines {
public:
    static constexpr std::size_t kMaxCommandBytes = std::size_t(1) << 20;
    explicit CommandLines(int fd) : fd_(fd) {}
    ~CommandLines() {
        if (fd_ >= 0) ::close(fd_);
    }
    CommandLines(const CommandLines&) = delete;
    CommandLines& operator=(const CommandLines&) = delete;

    // The next line without its end, or nothing at the end of the file, on
    // a read error, or at a line that is too long (tooLong() then says so).
    std::optional<std::string> next() {
        for (;;) {
            const auto end = pending_.find('\n', scanned_);
            if (end != std::string::npos) {
                std::string line = pending_.substr(start_, end - start_);
                start_ = scanned_ = end + 1;
                return line;
            }
            scanned_ = pending_.size();
            if (pending_.size() - start_ > kMaxCommandBytes) {
                tooLong_ = true;
                return std::nullopt;
            }
            // The lines taken go once per read, not once per line.
            pending_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (pending_.empty()) return std::nullopt;
                std::string line = std::move(pending_);
                pending_.clear();
                scanned_ = 0;
                return line;
            }
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    bool tooLong() const { return tooLong_; }

private:
    int fd_;
    std::string pending_;
    std::size_t start_ = 0;    // where the next line begins in pending_
    std::size_t scanned_ = 0;  // pending_ holds no line end before this
    bool tooLong_ = false;
};

int32_t runPayload(const Instance& inst, int32_t argc, const char** argv) {
    // The extracted file lies in a folder others may reach: whatever stands
    // there now is read only when it is a regular file.
    const int fd = platform::openOutsideFile(inst.payloadFile, UINT64_MAX, nullptr);
    if (fd < 0) {
        say(inst.errorHandler, "Cannot read the component from the cache: " + inst.payloadFile + "\n");
        return 1;
    }
    CommandLines lines(fd);
    for (;;) {
        std::optional<std::string> next = lines.next();
        if (!next) break;
        std::string& line = *next;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        long milliseconds = 0;
        int32_t code = 0;
        if (command == "print") {
            say(inst.printHandler, rest + "\n");
        } else if (command == "error") {
            say(inst.errorHandler, rest);
        } else if (command == "args" && rest.empty()) {
            for (int i = 0; i < argc && argv && argv[i]; ++i) say(inst.printHandler, std::string(argv[i]) + "\n");
        } else if (command == "figure" && parseInt(rest, milliseconds)) {
            openFigure(milliseconds);
        } else if (command == "shield" && rest.empty()) {
            reportShield(inst);
        } else if (command == "exit" && parseInt(rest, code)) {
            return code;
        } else {
            say(inst.errorHandler, "Unknown component command: " + line + "\n");
            return 1;
        }
    }
    if (lines.tooLong()) {
        say(inst.errorHandler, "A component command is longer than " +
                                   std::to_string(CommandLines::kMaxCommandBytes) + " bytes\n");
        return 1;
    }
    return 0;
}

Instance* asInstance(vdpInstanceHandle handle) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = std::find(s.instances.begin(), s.instances.end(), handle);
    return it == s.instances.end() ? nullptr : *it;
}

}  // namespace

int openFigureCount() {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    const auto now = Clock::now();
    return static_cast<int>(std::count_if(s.figures.begin(), s.figures.end(), [&](auto t) { return t > now; }));
}

}  // namespace korvel::vdpksn

// ------------------------------------------------------------ entry points

using namespace korvel::vdpksn;

namespace {

ArchiveContents* contents(ComponentData* data) {
    return data ? static_cast<ArchiveContents*>(data->internal) : nullptr;
}

char* copyText(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

ComponentData* makeRecord(ArchiveContents archive) {
    auto* data = new ComponentData{};
    data->mainText = copyText(archive.identifier);
    // Neither start-up value carries meaning in the stand-in; main is asked
    // for no results.
    data->applicationArg1 = 0;
    data->applicationArg2 = 0;
    data->mainValue = 0;
    data->internal = new ArchiveContents(std::move(archive));
    return data;
}

std::optional<ArchiveContents> loadChecked(const char* path, vdpOutputHandler errorHandler) {
    const std::string shown = path ? path : "";
    std::optional<ArchiveContents> archive;
    if (path && !failing("load")) {
        try {
            archive = readArchive(path);
        } catch (const std::exception&) {
            // Unreadable as an archive; reported below like any other.
        }
    }
    if (!archive) {
        say(errorHandler, "Cannot load the component archive " + shown + "\n");
        return std::nullopt;
    }
    if (!usableAsFolderName(archive->identifier)) {
        say(errorHandler, "The component archive " + shown + " carries no usable identifier\n");
        return std::nullopt;
    }
    return archive;
}

// Whether the replacement takes the payload's own name in the folder: a
// payload name that is a link to some other file would replace that file
// instead, and the extraction must not replace what the link names.
bool madeInFolder(const korvel::platform::ReplacementFile& payload, const fs::path& folder) {
    const fs::path replaced(payload.replacedPath());
    std::error_code ec;
    return replaced.filename() == "payload" && fs::equivalent(replaced.parent_path(), folder, ec) && !ec;
}

// Extracts the payload into the folder (the identifier's cache folder when
// none is given) and makes the instance that runs it.
bool createInstanceUnguarded(vdpInstanceHandle* handle, const ArchiveContents* archive,
                             const fs::path& folderGiven, vdpOutputHandler errorHandler,
                             vdpOutputHandler printHandler) {
    if (!handle || !archive) return false;
    if (failing("instance") || !state().applicationUp) {
        say(errorHandler, "Cannot start the component instance\n");
        return false;
    }
    fs::path root;
    if (folderGiven.empty()) {
        const CacheFolderChoice choice = chooseComponentCacheFolder();
        if (choice.folder.empty()) {
            // Every candidate, with why it was refused.
            std::string text = "Cannot extract the component: no component cache folder is safe to use\n";
            for (const CacheFolderRefusal& refusal : choice.refusals) text += describeRefusal(refusal) + "\n";
            say(errorHandler, text);
            return false;
        }
        for (const std::string& refusal : unreportedRefusals(choice)) say(errorHandler, refusal + "\n");
        root = choice.folder;
    }
    auto inst = std::make_unique<Instance>();
    const fs::path folder = folderGiven.empty() ? root / archive->identifier : folderGiven;
    std::error_code ec;
    fs::create_directories(folder, ec);
    inst->cacheFolder = folder.string();
    inst->payloadFile = (folder / "payload").string();
    // Another process may be running the same archive from the same folder:
    // the extracted file is replaced whole, never rewritten in place, and it
    // is written under a fresh name made exclusively, never through a name
    // someone put there first.
    bool extracted = false;
    int failure = ec ? ec.value() : 0;  // why, where a user can remedy it
    if (!ec) {
        // Whatever else stands under the payload's name (a link, a pipe, the
        // remains of a run someone meddled with) goes, as a rename over it
        // would take it; one that cannot be removed is never followed.
        // It is looked at again once taken away, so that a payload another
        // run put there meanwhile is kept. A name standing empty may be a
        // removal's that was stopped, which the removal gives back first.
        const auto notRegular = [](const struct stat& st) { return !S_ISREG(st.st_mode); };
        struct stat st {};
        if (::lstat(inst->payloadFile.c_str(), &st) != 0 || notRegular(st))
            korvel::platform::removeNameIf(inst->payloadFile, notRegular, nullptr);
        korvel::platform::ReplacementFile payload(inst->payloadFile);
        std::string why;
        if (payload.descriptor() < 0) {
            failure = korvel::platform::failureCauseIn(payload.failure());
        } else if (madeInFolder(payload, folder)) {
            errno = 0;
            if (!copyPayload(*archive, payload.descriptor())) {
                failure = errno;
            } else {
                extracted = payload.commit(&why);
                failure = korvel::platform::failureCauseIn(why);
            }
        }
    }
    if (!extracted) {
        say(errorHandler,
            korvel::platform::withFailureCause("Cannot extract the component to " + inst->cacheFolder, failure) + "\n");
        return false;
    }
    inst->errorHandler = errorHandler;
    inst->printHandler = printHandler;
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    inst->id = s.nextId++;
    s.instances.push_back(inst.get());
    *handle = inst.release();
    return true;
}

bool createInstance(vdpInstanceHandle* handle, const ArchiveContents* archive, const fs::path& folderGiven,
                    vdpOutputHandler errorHandler, vdpOutputHandler printHandler) {
    try {
        return createInstanceUnguarded(handle, archive, folderGiven, errorHandler, printHandler);
    } catch (const std::exception&) {
        say(errorHandler, "Cannot start the component instance\n");
        return false;
    }
}

bool createFromPath(vdpInstanceHandle* handle, const char* path, vdpOutputHandler errorHandler,
                    vdpOutputHandler printHandler) {
    auto archive = loadChecked(path, errorHandler);
    return archive && createInstance(handle, &*archive, {}, errorHandler, printHandler);
}

}  // namespace

// The bodies of the entry points (entry_bodies.h).
namespace korvel::vdpksn::entries {

ComponentData* vdpCreateComponentData(void) { return makeRecord({}); }

void vdpDestroyComponentData(ComponentData* data) {
    if (!data) return;
    delete[] data->mainText;
    delete contents(data);
    delete data;
}

ComponentData* vdpLoadRpkToComponentData(const char* path, vdpOutputHandler errorHandler, vdpOutputHandler) {
    auto archive = loadChecked(path, errorHandler);
    return archive ? makeRecord(std::move(*archive)) : nullptr;
}

vdpComponentInfo* vdpGetComponentInfo(const char* path) {
    auto archive = loadChecked(path, nullptr);
    if (!archive) return nullptr;
    auto* info = new vdpComponentInfo{};
    info->name = copyText(fs::path(archive->archivePath).stem().string());
    info->identifier = copyText(archive->identifier);
    info->runtimeMajor = std::atoi(archive->runtimeMajor.c_str());
    info->runtimeMinor = std::atoi(archive->runtimeMinor.c_str());
    return info;
}

void vdpFreeComponentInfo(vdpComponentInfo* info) {
    if (!info) return;
    delete[] info->name;
    delete[] info->identifier;
    delete info;
}

bool vdpInitializeApplication(int32_t, int32_t) {
    if (failing("application")) return false;
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.applicationUp = true;
    return true;
}

bool vdpInitializeComponentInstanceRpkFileToCache(vdpInstanceHandle* handle, ComponentData* data, int32_t, int32_t,
                                                  int32_t, vdpOutputHandler errorHandler,
                                                  vdpOutputHandler printHandler, const char*) {
    return createInstance(handle, contents(data), {}, errorHandler, printHandler);
}

bool vdpInitializeComponentInstanceEmbedded(vdpInstanceHandle* handle, ComponentData* data, int32_t,
                                            vdpOutputHandler errorHandler, vdpOutputHandler printHandler) {
    return createInstance(handle, contents(data), {}, errorHandler, printHandler);
}

bool vdpInitializeComponentInstancePreExtractedToCache(vdpInstanceHandle* handle, ComponentData* data,
                                                       const char* folder, vdpOutputHandler errorHandler,
                                                       vdpOutputHandler printHandler) {
    return createInstance(handle, contents(data), folder ? fs::path(folder) : fs::path(), errorHandler,
                          printHandler);
}

bool vdpInitializeComponentInstanceNonEmbedded(vdpInstanceHandle* handle, const char* path, int32_t,
                                               vdpOutputHandler errorHandler, vdpOutputHandler printHandler) {
    return createFromPath(handle, path, errorHandler, printHandler);
}

bool vdpInitializeComponentInstanceNonEmbeddedStandalone(vdpInstanceHandle* handle, const char* path, int32_t,
                                                         vdpOutputHandler errorHandler,
                                                         vdpOutputHandler printHandler) {
    return createFromPath(handle, path, errorHandler, printHandler);
}

int32_t vdpGetID(vdpInstanceHandle handle) {
    Instance* inst = asInstance(handle);
    return inst ? inst->id : 0;
}

const char* vdpGetInstancePath(vdpInstanceHandle handle) {
    Instance* inst = asInstance(handle);
    return inst ? inst->cacheFolder.c_str() : nullptr;
}

int32_t vdpSetCmdLineUserData(int32_t id, int32_t argc, const char** argv) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (Instance* inst : s.instances) {
        if (inst->id != id) continue;
        inst->commandLine.clear();
        for (int32_t i = 0; i < argc && argv && argv[i]; ++i) inst->commandLine.emplace_back(argv[i]);
    }
    return argc;
}

int32_t vdpMain(vdpInstanceHandle handle, int32_t argc, const char** argv, const char*, int32_t) {
    Instance* inst = asInstance(handle);
    if (!inst) return -1;
    try {
        return runPayload(*inst, argc, argv);
    } catch (...) {
        say(inst->errorHandler, "The component failed\n");
        return -1;
    }
}

void vdpWaitForFiguresToDie(void*) { waitForFigures(); }
void vdpKillAllFigures(void) { killFigures(); }

bool vdpTerminateInstance(vdpInstanceHandle* handle) {
    if (!handle || !*handle) return false;
    Instance* inst = asInstance(*handle);
    if (!inst) return false;
    {
        auto& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        std::erase(s.instances, inst);
    }
    delete inst;
    *handle = nullptr;
    return true;
}

bool vdpTerminateApplication(void) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.applicationUp = false;
    return true;
}

}  // namespace korvel::vdpksn::entries

#include "bodies_match_rows.inc"
