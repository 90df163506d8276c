#include "outside_files.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "checked_file_driver.h"
#include "errors.h"
#include "h5bridge.h"
#include "identifier_memo.h"
#include "owned_id.h"
#include "platform/file.h"

namespace h5bridge {
namespace {

// A refusal made inside a library call, kept until the failing call is
// reported (the module is called from one thread at a time).
std::optional<std::string> keptRefusal;

[[noreturn]] void raiseRefusal(const std::string& function, const std::string& why) {
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, function, "fileRefused").c_str(),
                     "The file was not opened: %s.", why.c_str());
}

// A name the library would find a file under: the directory entry exists
// (a link counts, also one that leads nowhere or in a loop).
bool hasEntry(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The first of the names that exists and is no regular readable file.
std::optional<std::string> firstRefused(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::string why;
        if (hasEntry(name) && !korvel::platform::checkOutsideFile(name, &why)) return why;
    }
    return std::nullopt;
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string currentFolder() {
    std::vector<char> buffer(4096);
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE || buffer.size() > (1u << 20)) return ".";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder of a file as the library records it for names relative to
// the file: made absolute against the current folder.
std::string fileFolder(const std::string& fileName) {
    const std::string folder = folderOf(fileName);
    if (isAbsolute(fileName)) return folder;
    return folder.empty() ? currentFolder() : currentFolder() + "/" + folder;
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || isAbsolute(name)) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string environmentText(const char* variable) {
    const char* value = std::getenv(variable);
    return value ? value : "";
}

// A prefix that starts with ${ORIGIN} stands for the folder of the file.
std::string expandOrigin(const std::string& prefix, const std::string& fileName) {
    constexpr std::string_view kOrigin = "${ORIGIN}";
    if (prefix.compare(0, kOrigin.size(), kOrigin) != 0) return prefix;
    return fileFolder(fileName) + prefix.substr(kOrigin.size());
}

// The folders, in the library's order, in which it looks for a file that
// another file names (an external link's target, a virtual dataset's
// source) under the target's last part: each folder of the environment's
// prefix list, the access list's prefix, the parent file's folder, the
// current folder (the name as it stands), and the folder the parent file
// really lies in. Found once for all the names one file gives.
class TargetFolders {
public:
    TargetFolders(const std::string& parent, const char* prefixVariable, const std::string& listPrefix) {
        const std::string prefixes = environmentText(prefixVariable);
        size_t start = 0;
        while (start <= prefixes.size()) {
            const size_t end = std::min(prefixes.find(':', start), prefixes.size());
            const std::string prefix = prefixes.substr(start, end - start);
            if (!prefix.empty()) folders_.push_back(expandOrigin(prefix, parent));
            start = end + 1;
        }
        if (!listPrefix.empty()) folders_.push_back(expandOrigin(listPrefix, parent));
        folders_.push_back(fileFolder(parent));
        folders_.emplace_back();
        if (char* real = ::realpath(parent.c_str(), nullptr)) {
            folders_.push_back(folderOf(real));
            std::free(real);
        }
    }

    // The names tried for a target: itself first when absolute.
    std::vector<std::string> namesOf(const std::string& target) const {
        std::vector<std::string> names;
        std::string name = target;
        if (isAbsolute(target)) {
            names.push_back(target);
            name = target.substr(target.find_last_of('/') + 1);
        }
        for (const std::string& folder : folders_) names.push_back(joined(folder, name));
        return names;
    }

private:
    std::vector<std::string> folders_;
};

// A file name the library hands to printf as its format (a family's member
// names, a multi-file member's template): its conversions and the widest
// field one asks for.
struct FormatShape {
    int conversions = 0;
    size_t widestField = 0;
};

// The shape of a format, or nothing when a conversion is of another kind
// than the driver passes (an integer for a family, a text, plain "%s", for
// a template) or more than flags, a field width and the conversion, which
// would read or write what the call never gave.
std::optional<FormatShape> formatShape(std::string_view format, bool integer) {
    FormatShape shape;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t width = 0;
        if (integer) {
            while (j < format.size() && std::strchr("-+ #0", format[j])) ++j;
            for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) {
                width = std::min<size_t>(width * 10 + size_t(format[j] - '0'), SIZE_MAX / 16);
            }
        }
        if (j >= format.size() || !std::strchr(integer ? "diuxXo" : "s", format[j])) return std::nullopt;
        ++shape.conversions;
        shape.widestField = std::max(shape.widestField, width);
        i = j;
    }
    return shape;
}

// The rooms libhdf5 1.10.8 formats member names into, terminating zero
// included: the multi-file driver sprintf's each into 1024 bytes on the
// stack (a longer one overruns it, and the process is aborted), the family
// driver snprintf's each into 4096 (a longer one is cut, naming another
// file). The multi-file templates H5Pset_fapl_split makes from its
// extensions share the first room.
constexpr size_t kMultiMemberRoom = 1024;
constexpr size_t kFamilyMemberRoom = 4096;

// Family member `index` as the library's printf makes it, for a name with
// at most one integer conversion whose field fits the room; nothing when
// printf cannot make it.
std::optional<std::string> familyMember(const std::string& format, unsigned index) {
    const int length = std::snprintf(nullptr, 0, format.c_str(), index);
    if (length < 0) return std::nullopt;
    std::string out(size_t(length) + 1, '\0');
    std::snprintf(out.data(), out.size(), format.c_str(), index);
    out.resize(size_t(length));
    return out;
}

// A multi-file member name: the member's template with "%s" for the name.
std::string multiMember(std::string_view pattern, const std::string& name) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            out += pattern[i + 1] == 's' ? name : std::string(1, pattern[i + 1]);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// The member templates a multi-file's superblock keeps. Reading the
// superblock, libhdf5 takes them in place of the list's and opens each
// member not open yet with one (sprintf into its 1024 bytes again), so a
// file from elsewhere picks those formats.
struct StoredTemplates {
    std::vector<std::string> templates;
    // What is stored is there, but the library would read past its end (a
    // template with no end, a member map it would index out of bounds).
    bool damaged = false;
    // What is stored lies beyond what the module reads of it (a block
    // past kMostStoredInfoBytes, header chunks past kMostStoredChunks):
    // not known to be damaged, but not known to be safe either.
    bool beyondReach = false;
};

// How much of a multi-file's stored driver information the module reads,
// so that a superblock of endless chains or sizes costs no more.
constexpr uint64_t kMostStoredInfoBytes = 1 << 20;
constexpr size_t kMostStoredChunks = 64;

// The address space of a multi-file as the library reads the superblock in
// it: through the list's members and their first addresses, a member's
// bytes past its end read as zeros (as the POSIX driver reads them).
class MultiFileSpace {
public:
    MultiFileSpace(const std::string& name, hid_t list) {
        H5FD_mem_t map[H5FD_MEM_NTYPES] = {};
        char* patterns[H5FD_MEM_NTYPES] = {};
        haddr_t addresses[H5FD_MEM_NTYPES] = {};
        if (H5Pget_fapl_multi(list, map, nullptr, patterns, addresses, nullptr) < 0) return;
        for (int type = H5FD_MEM_SUPER; type < H5FD_MEM_NTYPES; ++type) {
            const int member = map[type] == H5FD_MEM_DEFAULT ? type : int(map[type]);
            if (member <= 0 || member >= H5FD_MEM_NTYPES) continue;
            members_[member] = {addresses[member], patterns[member] ? multiMember(patterns[member], name) : ""};
        }
        for (char* pattern : patterns) H5free_memory(pattern);
    }
    ~MultiFileSpace() {
        for (const auto& member : members_) {
            if (member.descriptor >= 0) ::close(member.descriptor);
        }
    }
    MultiFileSpace(const MultiFileSpace&) = delete;
    MultiFileSpace& operator=(const MultiFileSpace&) = delete;

    // Nothing where the library would have no member to read from.
    std::optional<std::string> read(uint64_t address, size_t bytes) {
        Member* from = nullptr;
        for (Member& member : members_) {
            if (member.start <= address && (!from || member.start >= from->start)) from = &member;
        }
        if (!from || from->path.empty()) return std::nullopt;
        if (from->descriptor == kNotOpened) {
            from->descriptor = korvel::platform::openOutsideFile(from->path, UINT64_MAX, nullptr);
        }
        if (from->descriptor < 0) return std::nullopt;
        std::string out(bytes, '\0');
        for (size_t done = 0; done < bytes;) {
            const uint64_t at = address - from->start + done;
            if (at > uint64_t(INT64_MAX)) break;
            const ssize_t got = ::pread(from->descriptor, out.data() + done, bytes - done, off_t(at));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::nullopt;
            if (got == 0) break;
            done += size_t(got);
        }
        return out;
    }

private:
    static constexpr int kNotOpened = -2;
    // A member file as the types mapped to it reach it.
    struct Member {
        uint64_t start = UINT64_MAX;
        std::string path;
        int descriptor = kNotOpened;
    };
    Member members_[H5FD_MEM_NTYPES];
};

// A little-endian number of `width` bytes at `at` (bytes past 8 are
// dropped, as the library drops them).
uint64_t littleEndian(std::string_view bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = std::min<size_t>(width, 8); i-- > 0;) value = value << 8 | uint8_t(bytes[at + i]);
    return value;
}

// An address of the file, or nothing for the undefined one (all ones).
std::optional<uint64_t> fileAddress(std::string_view bytes, size_t at, size_t width) {
    if (bytes.substr(at, width).find_first_not_of('\xff') == std::string_view::npos) return std::nullopt;
    return littleEndian(bytes, at, width);
}

bool isOffsetSize(size_t bytes) { return bytes == 2 || bytes == 4 || bytes == 8 || bytes == 16 || bytes == 32; }

// The driver's message in the object header at `address` (the superblock
// extension of versions 2 and 3), its chunks followed; nothing when the
// library would not get to it, `beyondReach` when a chunk is beyond what
// is read here.
std::optional<std::string> driverMessage(MultiFileSpace& space, uint64_t base, uint64_t address,
                                         size_t offsetBytes, size_t lengthBytes, bool& beyondReach) {
    constexpr uint8_t kDriverInfo = 0x14, kContinuation = 0x10;
    const std::optional<std::string> prefix = space.read(address, 34);
    if (!prefix) return std::nullopt;
    const bool versionTwo = prefix->compare(0, 4, "OHDR") == 0;
    if (versionTwo ? (*prefix)[4] != 2 : (*prefix)[0] != 1) return std::nullopt;
    const uint8_t flags = versionTwo ? uint8_t((*prefix)[5]) : 0;
    size_t at = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
    const size_t sizeBytes = size_t(1) << (flags & 3);
    // Chunks as (address, bytes of messages); a header's messages follow
    // its prefix, a continuation's its signature.
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    if (versionTwo) {
        chunks.emplace_back(address + at + sizeBytes, littleEndian(*prefix, at, sizeBytes));
    } else {
        chunks.emplace_back(address + 16, littleEndian(*prefix, 8, 4));
    }
    const size_t header = versionTwo ? 4 + ((flags & 0x04) ? 2 : 0) : 8;
    for (size_t c = 0; c < chunks.size(); ++c) {
        if (c >= kMostStoredChunks || chunks[c].second > kMostStoredInfoBytes) {
            beyondReach = true;
            return std::nullopt;
        }
        const std::optional<std::string> chunk = space.read(chunks[c].first, size_t(chunks[c].second));
        if (!chunk) return std::nullopt;
        for (size_t p = 0; p + header <= chunk->size();) {
            const unsigned type = versionTwo ? uint8_t((*chunk)[p]) : unsigned(littleEndian(*chunk, p, 2));
            const size_t size = size_t(littleEndian(*chunk, p + (versionTwo ? 1 : 2), 2));
            const uint64_t data = chunks[c].first + p + header;
            if (type == kDriverInfo) {
                // Version, driver name, and the driver's information.
                const std::optional<std::string> head = space.read(data, 11);
                if (!head || (*head)[0] != 0 || head->compare(1, 8, "NCSAmult") != 0) return std::nullopt;
                return space.read(data + 11, size_t(littleEndian(*head, 9, 2)));
            }
            if (type == kContinuation) {
                const std::optional<std::string> where = space.read(data, offsetBytes + lengthBytes);
                const std::optional<uint64_t> next = where ? fileAddress(*where, 0, offsetBytes) : std::nullopt;
                if (!next) return std::nullopt;
                const uint64_t bytes = littleEndian(*where, offsetBytes, lengthBytes);
                if (versionTwo && bytes < 8) return std::nullopt;
                chunks.emplace_back(base + *next + (versionTwo ? 4 : 0), versionTwo ? bytes - 8 : bytes);
            }
            p += header + size;
        }
    }
    return std::nullopt;
}

StoredTemplates storedMemberTemplates(const std::string& name, hid_t list) {
    MultiFileSpace space(name, list);
    // The superblock starts at 0 or at a power of two from 512 on, past a
    // user block; addresses in it count from there.
    std::optional<uint64_t> base;
    for (int power = 8; power < 64 && !base; ++power) {
        const uint64_t at = power == 8 ? 0 : uint64_t(1) << power;
        const std::optional<std::string> signature = space.read(at, 8);
        if (!signature) return {};
        if (*signature == std::string_view("\x89HDF\r\n\x1a\n", 8)) base = at;
    }
    if (!base) return {};
    const std::optional<std::string> superblock = space.read(*base, 28);
    if (!superblock) return {};
    const int version = uint8_t((*superblock)[8]);
    StoredTemplates stored;
    std::optional<std::string> info;
    if (version <= 1) {
        const size_t offsetBytes = uint8_t((*superblock)[13]);
        if (!isOffsetSize(offsetBytes)) return {};
        // Base, free-space and end addresses, then the driver block's.
        const std::optional<std::string> addresses = space.read(*base + (version == 0 ? 24 : 28), 4 * offsetBytes);
        const std::optional<uint64_t> block = addresses ? fileAddress(*addresses, 3 * offsetBytes, offsetBytes)
                                                        : std::nullopt;
        if (!block) return {};
        // Version, three reserved bytes, the size of the information, the
        // driver's name.
        const std::optional<std::string> head = space.read(*base + *block, 16);
        if (!head || (*head)[0] != 0 || head->compare(8, 8, "NCSAmult") != 0) return {};
        const uint64_t bytes = littleEndian(*head, 4, 4);
        if (bytes > kMostStoredInfoBytes) {
            stored.beyondReach = true;
            return stored;
        }
        info = space.read(*base + *block + 16, size_t(bytes));
    } else if (version <= 3) {
        const size_t offsetBytes = uint8_t((*superblock)[9]);
        const size_t lengthBytes = uint8_t((*superblock)[10]);
        if (!isOffsetSize(offsetBytes) || !isOffsetSize(lengthBytes)) return {};
        // Base address, then the extension's.
        const std::optional<std::string> addresses = space.read(*base + 12, 2 * offsetBytes);
        const std::optional<uint64_t> extension = addresses ? fileAddress(*addresses, offsetBytes, offsetBytes)
                                                            : std::nullopt;
        if (!extension) return {};
        info = driverMessage(space, *base, *base + *extension, offsetBytes, lengthBytes, stored.beyondReach);
    }
    if (!info) return stored;
    // A byte per type naming the member it goes to (0: its own), two of
    // padding; an address and an end per member; then each member's
    // template, ended by a zero and padded to eight bytes, the size word
    // counting exactly these. The library files each template under the
    // first type mapped to its member, then opens each member not open yet
    // with the template filed under the member's own number, or else the
    // list's: a member with neither would be formatted with no format.
    bool filed[H5FD_MEM_NTYPES] = {};
    std::vector<size_t> members;
    stored.damaged = info->size() < 8;
    for (size_t type = H5FD_MEM_SUPER; type < H5FD_MEM_NTYPES && !stored.damaged; ++type) {
        const size_t mapped = uint8_t((*info)[type - 1]);
        const size_t member = mapped == 0 ? type : mapped;
        stored.damaged = member >= H5FD_MEM_NTYPES;
        if (stored.damaged || std::find(members.begin(), members.end(), member) != members.end()) continue;
        members.push_back(member);
        filed[type] = true;
    }
    size_t at = 8 + 16 * members.size();
    for (size_t i = 0; i < members.size() && !stored.damaged; ++i) {
        const size_t end = at < info->size() ? info->find('\0', at) : std::string::npos;
        stored.damaged = end == std::string::npos;
        if (stored.damaged) break;
        stored.templates.push_back(info->substr(at, end - at));
        at += (end - at + 8) & ~size_t(7);
    }
    // What the size word claims past the templates is no part of the block.
    stored.damaged = stored.damaged || at < info->size();
    if (!stored.damaged) {
        char* patterns[H5FD_MEM_NTYPES] = {};
        H5Pget_fapl_multi(list, nullptr, nullptr, patterns, nullptr, nullptr);
        for (size_t member : members) stored.damaged = stored.damaged || (!filed[member] && !patterns[member]);
        for (char* pattern : patterns) H5free_memory(pattern);
    }
    if (stored.damaged) stored.templates.clear();
    return stored;
}

// Member lists may hold member lists of their own, as deep as the caller
// made them; the walk looks at this many lists at most.
constexpr size_t kMostListsWalked = 64;

// What the driver of a file access list makes of a file name: the files it
// opens, or why it cannot take the name.
struct DriverFiles {
    std::vector<std::string> names;
    // damagedStoredInfo: what a multi-file's superblock keeps of its
    // driver (member map, templates) is no block the library can use.
    // storedInfoBeyondReach: that block is larger than the module reads.
    enum class Fault { none, badTemplate, nameTooLong, damagedStoredInfo, storedInfoBeyondReach } fault = Fault::none;
    std::string faultyName;  // the name the driver was given
    size_t memberBytes = 0;  // the member name it would make of it
    size_t room = 0;         // and the room the library has for that
    size_t listsWalked = 0;
};

class DriverWalk {
public:
    DriverFiles files;
    // The file is opened, not made: a multi-file's stored templates count.
    bool readsSuperblock = true;

    void collect(const std::string& name, hid_t list) {
        if (files.fault != DriverFiles::Fault::none) return;
        const hid_t driver = ++files.listsWalked <= kMostListsWalked ? H5Pget_driver(list) : -1;
        if (driver >= 0 && driver == H5FD_FAMILY) {
            family(name, list);
        } else if (driver >= 0 && driver == H5FD_MULTI) {
            multi(name, list);
        } else {
            files.names.push_back(name);
        }
    }

private:
    void fault(DriverFiles::Fault kind, const std::string& name, size_t bytes = 0, size_t room = 0) {
        files.fault = kind;
        files.faultyName = name;
        files.memberBytes = bytes;
        files.room = room;
    }

    // Members are numbered from 0 and end at the first one missing (whose
    // own driver finds none of its files).
    void family(const std::string& name, hid_t list) {
        const std::optional<FormatShape> shape = formatShape(name, true);
        if (!shape || shape->conversions > 1) return fault(DriverFiles::Fault::badTemplate, name);
        // A field this wide makes every member too long; printf is not
        // asked to pad it out.
        if (shape->widestField >= kFamilyMemberRoom) {
            return fault(DriverFiles::Fault::nameTooLong, name, shape->widestField, kFamilyMemberRoom);
        }
        hsize_t memberSize = 0;
        hid_t members = -1;
        H5Pget_fapl_family(list, &memberSize, &members);
        const OwnedPlist memberList(members > 0 ? members : -1);
        for (unsigned i = 0; i < (1u << 20); ++i) {
            const std::optional<std::string> member = familyMember(name, i);
            if (!member) return fault(DriverFiles::Fault::badTemplate, name);
            if (member->size() >= kFamilyMemberRoom) {
                return fault(DriverFiles::Fault::nameTooLong, name, member->size(), kFamilyMemberRoom);
            }
            const size_t first = files.names.size();
            collect(*member, members > 0 ? members : H5P_FILE_ACCESS_DEFAULT);
            const bool found = std::any_of(files.names.begin() + std::ptrdiff_t(first), files.names.end(), hasEntry);
            if (!found || shape->conversions == 0 || files.fault != DriverFiles::Fault::none) break;
        }
    }

    // Each member file a type of data is mapped to (a type mapped to the
    // default stands for itself), as the library opens them.
    void multi(const std::string& name, hid_t list) {
        // Only the driver of the file itself reads a superblock; a member
        // list's driver reads bytes.
        const bool readsStored = readsSuperblock && files.listsWalked == 1;
        H5FD_mem_t map[H5FD_MEM_NTYPES] = {};
        hid_t memberLists[H5FD_MEM_NTYPES] = {};
        char* patterns[H5FD_MEM_NTYPES] = {};
        if (H5Pget_fapl_multi(list, map, memberLists, patterns, nullptr, nullptr) < 0) return;
        OwnedPlist owned[H5FD_MEM_NTYPES];
        for (int i = 0; i < H5FD_MEM_NTYPES; ++i) owned[i].reset(memberLists[i] > 0 ? memberLists[i] : -1);
        struct Freed {
            char** patterns;
            ~Freed() {
                for (int i = 0; i < H5FD_MEM_NTYPES; ++i) H5free_memory(patterns[i]);
            }
        } freed{patterns};
        bool seen[H5FD_MEM_NTYPES] = {};
        for (int type = H5FD_MEM_SUPER; type < H5FD_MEM_NTYPES; ++type) {
            int member = map[type] == H5FD_MEM_DEFAULT ? type : int(map[type]);
            if (member <= 0 || member >= H5FD_MEM_NTYPES || seen[member]) continue;
            seen[member] = true;
            const char* pattern = patterns[member];
            if (!pattern) continue;
            if (!isMemberTemplate(pattern)) return fault(DriverFiles::Fault::badTemplate, name);
            const std::string memberName = multiMember(pattern, name);
            if (memberName.size() >= kMultiMemberRoom) {
                return fault(DriverFiles::Fault::nameTooLong, name, memberName.size(), kMultiMemberRoom);
            }
            collect(memberName, memberLists[member] > 0 ? memberLists[member] : H5P_FILE_ACCESS_DEFAULT);
            if (files.fault != DriverFiles::Fault::none) return;
        }
        if (!readsStored) return;
        const StoredTemplates stored = storedMemberTemplates(name, list);
        if (stored.beyondReach) return fault(DriverFiles::Fault::storedInfoBeyondReach, name);
        if (stored.damaged) return fault(DriverFiles::Fault::damagedStoredInfo, name);
        for (const std::string& pattern : stored.templates) {
            if (!isMemberTemplate(pattern)) return fault(DriverFiles::Fault::damagedStoredInfo, name);
            std::string memberName = multiMember(pattern, name);
            if (memberName.size() >= kMultiMemberRoom) {
                return fault(DriverFiles::Fault::nameTooLong, name, memberName.size(), kMultiMemberRoom);
            }
            files.names.push_back(std::move(memberName));
        }
    }
};

// The files the driver of fapl (and the drivers of its member lists) opens
// for a file called name, opened or (`opened` false) made.
DriverFiles namesTheDriverOpens(const std::string& name, hid_t fapl, bool opened = true) {
    DriverWalk walk;
    walk.readsSuperblock = opened;
    walk.collect(name, fapl == H5P_DEFAULT ? H5P_FILE_ACCESS_DEFAULT : fapl);
    return std::move(walk.files);
}

// Why the driver cannot take a name, as a refusal's reason.
std::string faultText(const DriverFiles& files) {
    if (files.fault == DriverFiles::Fault::badTemplate) {
        return files.faultyName + " is no file name template the file driver can use";
    }
    if (files.fault == DriverFiles::Fault::damagedStoredInfo) {
        return "the driver information stored in " + files.faultyName + " is damaged";
    }
    if (files.fault == DriverFiles::Fault::storedInfoBeyondReach) {
        return "the driver information stored in " + files.faultyName + " is larger than the module reads (" +
               std::to_string(kMostStoredInfoBytes) + " bytes in at most " + std::to_string(kMostStoredChunks) +
               " parts)";
    }
    return "the file driver would make a member name of " + std::to_string(files.memberBytes) + " bytes of " +
           files.faultyName + "; the library holds at most " + std::to_string(files.room - 1);
}

[[noreturn]] void raiseDriverFault(const char* operation, const DriverFiles& files) {
    if (files.fault == DriverFiles::Fault::badTemplate) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "badFileNameTemplate").c_str(),
                         "The file driver takes the name \"%s\" as a template it does not fit: a family's name holds "
                         "at most one integer conversion (such as %%d), a multi-file member's at most one %%s, and no "
                         "other %%.",
                         files.faultyName.c_str());
    }
    if (files.fault == DriverFiles::Fault::damagedStoredInfo) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "badFileNameTemplate").c_str(),
                         "The file \"%s\" was not opened: the driver information stored in it (the member map and "
                         "name templates of its multi-file driver) is damaged.",
                         files.faultyName.c_str());
    }
    if (files.fault == DriverFiles::Fault::storedInfoBeyondReach) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "badFileNameTemplate").c_str(),
                         "The file \"%s\" was not opened: the driver information stored in it (the member map and "
                         "name templates of its multi-file driver) is larger than the module reads, %llu bytes in at "
                         "most %zu parts.",
                         files.faultyName.c_str(), static_cast<unsigned long long>(kMostStoredInfoBytes),
                         kMostStoredChunks);
    }
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "fileNameTooLong").c_str(),
                     "The file driver would make a member name of %zu bytes of \"%s\"; the library holds at most %zu.",
                     files.memberBytes, files.faultyName.c_str(), files.room - 1);
}

// Every name under which the library looks for a file another file names
// (an external link's target, a virtual dataset's source), in its order:
// the name itself when absolute (else its last part), each folder of the
// environment's prefix list, the access list's prefix, the parent file's
// folder, the current folder, and the folder the parent file really lies in.
std::vector<std::string> namedFileCandidates(const std::string& parent, const std::string& target,
                                             const char* prefixVariable, const std::string& listPrefix) {
    return TargetFolders(parent, prefixVariable, listPrefix).namesOf(target);
}

// A name the library writes to: refused when it exists and is no regular
// file, or is a link that leads to no file (the library would make one where
// it points, as the door's writer never does). A name with no entry at all
// is a new file, and the library's to make.
std::optional<std::string> refusedToWrite(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) return std::nullopt;
        return name + " is not a regular file";
    }
    if (errno == ENOENT && !hasEntry(name)) return std::nullopt;
    if (errno == ENOENT) return name + " is a link to no file";
    return "cannot write " + name;
}

// The log driver's settings as the library keeps them, which it has no
// getter for: the log's name, then what to log. With nothing to log the
// log is never opened.
struct LogDriverSettings {
    const char* logName;
    unsigned long long flags;
};

const char* logNameOf(hid_t list) {
    if (H5Pget_driver(list) != H5FD_LOG) return nullptr;
    const auto* settings = static_cast<const LogDriverSettings*>(H5Pget_driver_info(list));
    return settings && settings->flags != 0 ? settings->logName : nullptr;
}

// The files the library writes by name for a file opened or made with the
// list: the log driver's log, the metadata cache's trace file, and those of
// the member lists of a family or multi-file driver.
std::vector<std::string> namesWrittenFor(hid_t fapl) {
    std::vector<std::string> names;
    std::vector<hid_t> lists{fapl == H5P_DEFAULT ? H5P_FILE_ACCESS_DEFAULT : fapl};
    std::deque<OwnedPlist> memberLists;  // copies the library handed out
    for (size_t i = 0; i < lists.size() && i < kMostListsWalked; ++i) {
        const hid_t list = lists[i];
        if (const char* log = logNameOf(list)) names.emplace_back(log);
        H5AC_cache_config_t config{};
        config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
        if (H5Pget_mdc_config(list, &config) >= 0 && config.open_trace_file) {
            config.trace_file_name[sizeof config.trace_file_name - 1] = '\0';
            names.emplace_back(config.trace_file_name);
        }
        std::vector<hid_t> members(H5FD_MEM_NTYPES, -1);
        const hid_t driver = H5Pget_driver(list);
        if (driver >= 0 && driver == H5FD_FAMILY) {
            H5Pget_fapl_family(list, nullptr, members.data());
        } else if (driver >= 0 && driver == H5FD_MULTI) {
            H5Pget_fapl_multi(list, nullptr, members.data(), nullptr, nullptr, nullptr);
        }
        for (hid_t member : members) {
            if (member <= 0) continue;
            memberLists.emplace_back(member);
            lists.push_back(member);
        }
    }
    return names;
}

std::optional<std::string> firstRefusedToWrite(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (std::optional<std::string> why = refusedToWrite(name)) return why;
    }
    return std::nullopt;
}

herr_t refuseOutsideTarget(const char* parentFile, const char*, const char* targetFile, const char*, unsigned*,
                           hid_t fapl, void*) noexcept {
    try {
        std::vector<std::string> names;
        // The callback is not told the access list, so a prefix set on it
        // is not looked at (the module has no operation that sets one).
        for (const std::string& candidate :
             namedFileCandidates(textOrEmpty(parentFile), textOrEmpty(targetFile), "HDF5_EXT_PREFIX", "")) {
            DriverFiles members = namesTheDriverOpens(candidate, fapl);
            if (members.fault != DriverFiles::Fault::none) {
                keptRefusal = faultText(members);
                return -1;
            }
            for (std::string& member : members.names) names.push_back(std::move(member));
        }
        // The target is opened with this list, so it writes the same files.
        std::optional<std::string> why = firstRefused(names);
        if (!why) why = firstRefusedToWrite(namesWrittenFor(fapl));
        if (why) {
            keptRefusal = std::move(why);
            return -1;
        }
        // And it opens them through the module's driver.
        useCheckedDriver(fapl);
        return 0;
    } catch (...) {
        // Out of memory while listing names: the link is not followed.
        return -1;
    }
}

// The check lives in this module: when the module goes, the library's
// default lists, which outlive it, must not keep calling into it. The
// lists' identifiers are read straight, since the macros would start a
// library that is shut down.
[[gnu::destructor]] void forgetCheckWhenUnloaded() {
    for (hid_t list : {H5P_LST_LINK_ACCESS_ID_g, H5P_LST_DATASET_ACCESS_ID_g, H5P_LST_GROUP_ACCESS_ID_g,
                       H5P_LST_DATATYPE_ACCESS_ID_g, H5P_LST_ATTRIBUTE_ACCESS_ID_g}) {
        // (A list the library keeps for itself is no valid identifier to
        // H5Iis_valid, and a shut-down library has none.)
        if (list > 0) H5Pset_elink_cb(list, nullptr, nullptr);
    }
}

}  // namespace

bool isMemberTemplate(std::string_view pattern) {
    const std::optional<FormatShape> shape = formatShape(pattern, false);
    return shape && shape->conversions <= 1;
}

bool fitsMemberRoom(std::string_view pattern) { return pattern.size() < kMultiMemberRoom; }

void checkFileToOpen(const std::string& name, hid_t fapl, const char* operation) {
    const DriverFiles files = namesTheDriverOpens(name, fapl);
    if (files.fault != DriverFiles::Fault::none) raiseDriverFault(operation, files);
    if (std::optional<std::string> why = firstRefused(files.names)) raiseRefusal(operation, *why);
    checkFilesWrittenFor(fapl, operation);
}

void checkFileToCreate(const std::string& name, hid_t fapl, const char* operation) {
    const DriverFiles files = namesTheDriverOpens(name, fapl, false);
    if (files.fault != DriverFiles::Fault::none) raiseDriverFault(operation, files);
    if (std::optional<std::string> why = firstRefusedToWrite(files.names)) raiseRefusal(operation, *why);
    checkFilesWrittenFor(fapl, operation);
}

void checkFileToWrite(const std::string& name, const char* operation) {
    if (std::optional<std::string> why = refusedToWrite(name)) raiseRefusal(operation, *why);
}

void checkFilesWrittenFor(hid_t fapl, const char* operation) { checkFilesWritten(namesWrittenFor(fapl), operation); }

std::vector<std::string> namesWrittenBy(hid_t fapl) { return namesWrittenFor(fapl); }

void checkFilesWritten(const std::vector<std::string>& names, const char* operation) {
    if (std::optional<std::string> why = firstRefusedToWrite(names)) raiseRefusal(operation, *why);
}

bool guardLinkAccess(hid_t list) {
    return list > 0 && H5Pisa_class(list, H5P_LINK_ACCESS) > 0 &&
           H5Pset_elink_cb(list, refuseOutsideTarget, nullptr) >= 0;
}

namespace {

// The library's lifetime in which its default lists were last seen to hold
// the check, 0 for none: they are made anew only when the library starts
// again, and no operation sets the property holding the check (H5Pset
// refuses it), so they are looked at once a lifetime, and again after an
// H5Pset as a second safeguard, which costs one look.
uint64_t defaultsGuardedIn = 0;

}  // namespace

void guardDefaultLinkAccess() {
    // (Asked without a call of the library, which would empty its error
    // stack.)
    if (defaultsGuardedIn != 0 && isLibraryLifetime(defaultsGuardedIn)) return;
    const ErrorStackKept kept;
    const uint64_t now = libraryLifetime();
    bool allGuarded = true;
    for (hid_t list : {H5P_LINK_ACCESS_DEFAULT, H5P_DATASET_ACCESS_DEFAULT, H5P_GROUP_ACCESS_DEFAULT,
                       H5P_DATATYPE_ACCESS_DEFAULT, H5P_ATTRIBUTE_ACCESS_DEFAULT}) {
        // Set again where the check is not there (the library made the list
        // anew, or a caller changed it); asking costs less than setting.
        H5L_elink_traverse_t callback = nullptr;
        void* data = nullptr;
        if (H5Pget_elink_cb(list, &callback, &data) >= 0 && callback == refuseOutsideTarget && !data) continue;
        allGuarded = guardLinkAccess(list) && allGuarded;
    }
    if (allGuarded) defaultsGuardedIn = now;
}

void lookAtDefaultLinkAccessAgain() { defaultsGuardedIn = 0; }

namespace {

// A text the library hands over in two calls: the length, then the text.
template <typename Query>
std::string twoCallText(Query query) {
    const ssize_t length = query(nullptr, 0);
    if (length <= 0) return {};
    std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
    query(text.data(), text.size());
    return text.data();
}

// The files a dataset keeps its raw data in (external storage), resolved
// as the library does: the environment's prefix before the access list's;
// none (or ".") leaves the names relative to the current folder.
std::vector<std::string> externalStorageNames(hid_t creation, hid_t access, const std::string& fileName) {
    const int count = H5Pget_external_count(creation);
    if (count <= 0) return {};
    std::string prefix = environmentText("HDF5_EXTFILE_PREFIX");
    if (prefix.empty() && access > 0) {
        prefix = twoCallText([&](char* text, size_t size) { return H5Pget_efile_prefix(access, text, size); });
    }
    if (prefix == ".") prefix.clear();
    if (!prefix.empty()) prefix = expandOrigin(prefix, fileName);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        // The library copies the name cut to the room given, without telling
        // its length: the room grows until the name ends inside it.
        std::vector<char> name(4096, '\0');
        off_t offset = 0;
        hsize_t size = 0;
        while (true) {
            if (H5Pget_external(creation, static_cast<unsigned>(i), name.size(), name.data(), &offset, &size) < 0) {
                return names;
            }
            if (std::memchr(name.data(), '\0', name.size()) || name.size() >= (1u << 24)) break;
            name.assign(name.size() * 2, '\0');
        }
        name.back() = '\0';
        names.push_back(joined(prefix, name.data()));
    }
    return names;
}

// The source files of a virtual dataset, under every name the library
// tries for each, each name once; "." is the dataset's own file. A name
// with a pattern the library fills in ("%b") is looked at as it stands.
std::vector<std::string> virtualSourceNames(hid_t creation, hid_t access, const std::string& fileName) {
    if (H5Pget_layout(creation) != H5D_VIRTUAL) return {};
    size_t count = 0;
    if (H5Pget_virtual_count(creation, &count) < 0) return {};
    const std::string listPrefix =
        access > 0 ? twoCallText([&](char* text, size_t size) { return H5Pget_virtual_prefix(access, text, size); })
                   : std::string();
    const TargetFolders folders(fileName, "HDF5_VDS_PREFIX", listPrefix);
    std::unordered_set<std::string> sources;
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        std::string source =
            twoCallText([&](char* text, size_t size) { return H5Pget_virtual_filename(creation, i, text, size); });
        if (source.empty() || source == "." || !sources.insert(source).second) continue;
        for (std::string& name : folders.namesOf(source)) names.push_back(std::move(name));
    }
    return names;
}

// What the checks of a dataset's files learn of it once for each
// identifier (identifier_memo.h): the files of its external storage, under
// the names the library opens them by at every read and write (their
// prefix it settled as the dataset was opened); for a virtual dataset,
// whether the module's driver opens its sources, refusing each as the
// library opens it (once a source, then kept open), and the files the
// library writes as it opens each.
struct DatasetFiles {
    std::vector<std::string> external;
    bool isVirtual = false;
    bool sourcesOpenChecked = false;
    std::vector<std::string> writtenPerSource;
};

IdentifierMemo<DatasetFiles> datasetFiles;

std::optional<DatasetFiles> learnFiles(hid_t dataset, hid_t creation) {
    DatasetFiles files;
    files.isVirtual = H5Pget_layout(creation) == H5D_VIRTUAL;
    // Most datasets name no other file: nothing more to ask of them.
    if (H5Pget_external_count(creation) <= 0 && !files.isVirtual) return files;
    OwnedPlist access(H5Dget_access_plist(dataset));
    const std::string fileName =
        twoCallText([&](char* text, size_t size) { return H5Fget_name(dataset, text, size); });
    files.external = externalStorageNames(creation, access.get(), fileName);
    if (!files.isVirtual) return files;
    // The sources are opened with the file's access list.
    const OwnedId<H5Fclose> file(H5Iget_file_id(dataset));
    const OwnedPlist fileAccess(file.get() > 0 ? H5Fget_access_plist(file.get()) : -1);
    const hid_t driver = fileAccess.get() > 0 ? H5Pget_driver(fileAccess.get()) : -1;
    files.sourcesOpenChecked = driver >= 0 && driver != H5FD_SEC2 && reportedDriver(driver) == H5FD_SEC2;
    if (fileAccess.get() > 0) files.writtenPerSource = namesWrittenFor(fileAccess.get());
    return files;
}

// Why a name the library may open must not be: it exists (a link counts)
// and is no regular file the user may read. Told from its status alone,
// with nothing opened.
std::optional<std::string> refusedByStatus(const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode) && ::stat(name.c_str(), &st) != 0) return "cannot read " + name;
    if (!S_ISREG(st.st_mode)) return name + " is not a regular file";
    if (::access(name.c_str(), R_OK) != 0) return "cannot read " + name;
    return std::nullopt;
}

// The sources of a virtual dataset under every name the library may try.
// Where the module's driver opens them, they are looked at once for each
// identifier, by their status: the driver refuses each one that is no
// regular file as the library opens it, later too. Other drivers open them
// by name themselves (or, a family's or multi-file driver, make member
// names of them), and the library does not say which sources it has opened
// already, so each call looks at all of them as the door would open them.
void checkSources(hid_t dataset, hid_t creation, bool byStatus, const char* operation) {
    OwnedPlist access(H5Dget_access_plist(dataset));
    const std::string fileName =
        twoCallText([&](char* text, size_t size) { return H5Fget_name(dataset, text, size); });
    const std::vector<std::string> sources = virtualSourceNames(creation, access.get(), fileName);
    if (byStatus) {
        for (const std::string& name : sources) {
            if (std::optional<std::string> why = refusedByStatus(name)) raiseRefusal(operation, *why);
        }
        return;
    }
    const OwnedId<H5Fclose> file(sources.empty() ? -1 : H5Iget_file_id(dataset));
    const OwnedPlist fileAccess(file.get() > 0 ? H5Fget_access_plist(file.get()) : -1);
    std::vector<std::string> names;
    for (const std::string& source : sources) {
        DriverFiles files = namesTheDriverOpens(source, fileAccess.get() > 0 ? fileAccess.get() : H5P_DEFAULT);
        if (files.fault != DriverFiles::Fault::none) raiseRefusal(operation, faultText(files));
        for (std::string& name : files.names) names.push_back(std::move(name));
    }
    if (std::optional<std::string> why = firstRefused(names)) raiseRefusal(operation, *why);
}

// What the checks know of the dataset, learned on the identifier's first
// call (its sources looked at then, where the module's driver opens them);
// null when it is no dataset (the library's call then fails by itself).
const DatasetFiles* filesOf(hid_t dataset, const char* operation) {
    if (const DatasetFiles* files = datasetFiles.find(dataset)) return files;
    OwnedPlist creation(H5Dget_create_plist(dataset));
    if (creation.get() < 0) return nullptr;
    std::optional<DatasetFiles> learned = learnFiles(dataset, creation.get());
    if (!learned) return nullptr;
    // Kept only once its sources passed.
    if (learned->isVirtual && learned->sourcesOpenChecked) checkSources(dataset, creation.get(), true, operation);
    return &datasetFiles.keep(dataset, std::move(*learned));
}

// The sources, before a call that may have the library open them.
void checkSourcesBefore(hid_t dataset, const DatasetFiles& files, const char* operation) {
    if (std::optional<std::string> why = firstRefusedToWrite(files.writtenPerSource)) raiseRefusal(operation, *why);
    if (files.sourcesOpenChecked) return;
    OwnedPlist creation(H5Dget_create_plist(dataset));
    if (creation.get() >= 0) checkSources(dataset, creation.get(), false, operation);
}

}  // namespace

void checkFilesOfDataset(hid_t dataset, const char* operation) {
    const DatasetFiles* files = filesOf(dataset, operation);
    if (!files) return;
    if (std::optional<std::string> why = firstRefused(files->external)) raiseRefusal(operation, *why);
    if (files->isVirtual) checkSourcesBefore(dataset, *files, operation);
}

void checkSourcesOfDataset(hid_t dataset, const char* operation) {
    const DatasetFiles* files = filesOf(dataset, operation);
    if (!files || !files->isVirtual) return;
    checkSourcesBefore(dataset, *files, operation);
    if (!files->sourcesOpenChecked) return;
    // The module's driver refuses a source as the library opens it, and the
    // library then does without it: it is had to open them now, and a
    // refusal ends the call before it changes anything.
    const OwnedSpace space(H5Dget_space(dataset));
    raiseKeptRefusal(operation);
}

void raiseFileRefused(const std::string& function, const std::string& why) { raiseRefusal(function, why); }

void raiseKeptRefusal(std::string_view function) {
    if (!keptRefusal) return;
    const std::string why = std::move(*keptRefusal);
    keptRefusal.reset();
    raiseRefusal(function.empty() ? std::string("unknown") : std::string(function), why);
}

void forgetRefusal() { keptRefusal.reset(); }

bool hasKeptRefusal() { return keptRefusal.has_value(); }

void keepRefusal(std::string why) {
    if (!keptRefusal) keptRefusal = std::move(why);
}

}  // namespace h5bridge
