#include "platform/memory.h"

#include <malloc.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/file.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator holds what the process frees (in its quarantine
// and its size classes); glibc's heap is not the one in use.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace korvel::platform {

namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The small text files of /proc and of the control group hierarchies.
std::optional<std::string> readSmallFile(const std::string& path) { return readOutsideFile(path, 1 << 16, nullptr); }

// A whole decimal number, a line end after it allowed; nothing for
// anything else ("max", an empty file).
std::optional<std::uint64_t> decimal(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Hands `take` each field of `text` between separators (one empty field
// for an empty text), until it answers true.
template <typename Take>
void eachField(std::string_view text, char separator, Take&& take) {
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find(separator, at), text.size());
        if (take(text.substr(at, end - at))) return;
        at = end + 1;
    }
}

// The value of `key` in lines of "key value" (memory.stat); 0 when absent.
std::uint64_t statValue(std::string_view stat, std::string_view key) {
    std::uint64_t value = 0;
    eachField(stat, '\n', [&](std::string_view line) {
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ' ') return false;
        value = decimal(line.substr(key.size() + 1)).value_or(0);
        return true;
    });
    return value;
}

std::size_t atMostSize(std::uint64_t bytes) { return bytes > kUnbounded ? kUnbounded : std::size_t(bytes); }

// What a resource limit leaves beyond what it already counts.
std::size_t leftUnder(const rlimit& limit, std::size_t used) {
    if (limit.rlim_cur == RLIM_INFINITY) return kUnbounded;
    return limit.rlim_cur > used ? atMostSize(limit.rlim_cur - used) : 0;
}

// The files of a control group hierarchy that has the memory controller:
// the unified one (cgroup v2) or v1's own hierarchy of that controller,
// whose usage and file pages count the groups below too (the memory.stat
// keys of v1 that count them begin with "total_").
struct Hierarchy {
    const char* folder;  // below the mount root
    const char* limit;
    const char* usage;
    const char* inactiveFiles;
    const char* activeFiles;
};
constexpr Hierarchy kUnified{"", "memory.max", "memory.current", "inactive_file", "active_file"};
constexpr Hierarchy kMemoryController{"/memory", "memory.limit_in_bytes", "memory.usage_in_bytes",
                                      "total_inactive_file", "total_active_file"};

// A group whose memory limit may bind: its folder and its hierarchy's files.
struct Group {
    std::string folder;
    const Hierarchy* hierarchy;
};

std::optional<std::uint64_t> groupLimit(const std::string& folder, const Hierarchy& h) {
    const auto text = readSmallFile(folder + "/" + h.limit);
    return text ? decimal(*text) : std::nullopt;  // "max": none
}

// What one group's limit leaves, or kUnbounded where it sets none. The pages
// of files the group has read or written count in its usage but are dropped
// before the group runs short, so they are not counted as used: a group
// that has read much sits near its limit.
std::size_t groupRoom(const Group& g) {
    const Hierarchy& h = *g.hierarchy;
    const auto limit = groupLimit(g.folder, h);
    if (!limit) return kUnbounded;
    std::uint64_t used = 0;
    if (const auto usage = readSmallFile(g.folder + "/" + h.usage)) used = decimal(*usage).value_or(0);
    if (const auto stat = readSmallFile(g.folder + "/memory.stat")) {
        const std::uint64_t files = statValue(*stat, h.inactiveFiles) + statValue(*stat, h.activeFiles);
        used = used > files ? used - files : 0;
    }
    return *limit > used ? atMostSize(*limit - used) : 0;
}

// The group at `path` (as /proc/self/cgroup names it) and every group it
// lies in, up to the hierarchy's root, that has a limit below the
// machine's memory (one at or above it sets nothing, as "max" does, and its
// usage is not read: v1's root counts the whole machine's). A path that is
// not there below the root means the hierarchy is mounted at the process's
// own group (a container's view of it), which the root then is.
void addLimitedGroups(const std::string& root, const Hierarchy& h, std::string_view path, std::size_t machine,
                      std::vector<Group>& limited) {
    std::vector<std::string> folders{root + h.folder};
    bool below = true;
    eachField(path, '/', [&](std::string_view name) {
        below = name != "..";
        if (below && !name.empty() && name != ".") folders.push_back(folders.back() + "/" + std::string(name));
        return !below;
    });
    if (!below || (folders.size() > 1 && !isFolder(folders.back()))) folders.resize(1);
    for (std::string& folder : folders) {
        const auto limit = groupLimit(folder, h);
        if (limit && *limit < machine) limited.push_back({std::move(folder), &h});
    }
}

// Lines of "hierarchy:controllers:path": the unified hierarchy is number 0
// with no controllers named, v1's memory hierarchy names "memory" among
// its controllers.
std::vector<Group> limitedGroups(const std::string& root, std::string_view membership, std::size_t machine) {
    std::vector<Group> limited;
    eachField(membership, '\n', [&](std::string_view line) {
        const std::size_t first = line.find(':'), second = first == line.npos ? line.npos : line.find(':', first + 1);
        if (second == line.npos) return false;
        const std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1),
                               path = line.substr(second + 1);
        bool memory = false;
        eachField(controllers, ',', [&](std::string_view controller) { return memory = controller == "memory"; });
        if (id == "0" && controllers.empty()) addLimitedGroups(root, kUnified, path, machine, limited);
        if (memory) addLimitedGroups(root, kMemoryController, path, machine, limited);
        return false;
    });
    return limited;
}

MemoryRoom roomWithin(const MemorySources& s, const std::vector<Group>& limited) {
    MemoryRoom room{s.machine, MemoryLimit::machine};
    const auto take = [&room](std::size_t bytes, MemoryLimit limit) {
        if (bytes < room.bytes) room = {bytes, limit};
    };
    take(leftUnder(s.addressSpace, s.mappedBytes), MemoryLimit::addressSpace);
    take(leftUnder(s.data, s.dataBytes), MemoryLimit::data);
    for (const Group& g : limited) take(groupRoom(g), MemoryLimit::controlGroup);
    return room;
}

// The machine's memory and the process's resource limits, with what they count.
MemorySources processLimits() {
    MemorySources s;
    s.machine = machineMemoryBytes();
    getrlimit(RLIMIT_AS, &s.addressSpace);
    getrlimit(RLIMIT_DATA, &s.data);
    // The limits count the process's mappings (its size in statm) and its
    // private writable ones (data, with the stack, which statm adds).
    if (s.addressSpace.rlim_cur != RLIM_INFINITY || s.data.rlim_cur != RLIM_INFINITY) {
        if (const auto statm = readSmallFile("/proc/self/statm")) {
            std::vector<std::uint64_t> pages;
            eachField(*statm, ' ', [&](std::string_view field) {
                pages.push_back(decimal(field).value_or(0));
                return pages.size() == 6;
            });
            const std::uint64_t page = std::uint64_t(sysconf(_SC_PAGESIZE));
            if (pages.size() == 6) {
                s.mappedBytes = atMostSize(pages[0] * page);
                s.dataBytes = atMostSize(pages[5] * page);
            }
        }
    }
    return s;
}

}  // namespace

std::size_t machineMemoryBytes() {
    static const std::size_t total = [] {
        struct sysinfo info {};
        if (sysinfo(&info) != 0) return kUnbounded;
        const unsigned __int128 bytes =
            (static_cast<unsigned __int128>(info.totalram) + info.totalswap) * std::max<unsigned>(info.mem_unit, 1);
        return bytes > kUnbounded ? kUnbounded : static_cast<std::size_t>(bytes);
    }();
    return total;
}

const char* MemoryRoom::name() const {
    switch (limit) {
        case MemoryLimit::addressSpace: return "the address space left to the process";
        case MemoryLimit::data: return "the data size left to the process";
        case MemoryLimit::controlGroup: return "the memory left to the process's control group";
        case MemoryLimit::machine: break;
    }
    return "the machine's memory";
}

MemorySources currentMemorySources() {
    MemorySources s = processLimits();
    s.cgroupMembership = readSmallFile("/proc/self/cgroup").value_or("");
    return s;
}

MemoryRoom memoryRoomOf(const MemorySources& s) {
    return roomWithin(s, limitedGroups(s.cgroupRoot, s.cgroupMembership, s.machine));
}

MemoryRoom memoryRoom() noexcept {
    try {
        // The groups that limit the process are found once (a process
        // rarely changes groups, and looking costs a read of every group's
        // limit); their limits and usage are read on each call.
        static const std::vector<Group> limited = [] {
            const MemorySources s = currentMemorySources();
            return limitedGroups(s.cgroupRoot, s.cgroupMembership, s.machine);
        }();
        return roomWithin(processLimits(), limited);
    } catch (...) {
        // Too short of memory to read a few small files: the allocator,
        // which is asked next, decides.
        return {machineMemoryBytes(), MemoryLimit::machine};
    }
}

void giveBackFreedMemory() noexcept {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#else
    malloc_trim(0);
#endif
}

MemoryRoom memoryRoomFor(long double bytes) noexcept {
    const MemoryRoom room = memoryRoom();
    if (bytes <= (long double)room.bytes) return room;
    giveBackFreedMemory();
    return memoryRoom();
}

}  // namespace korvel::platform
