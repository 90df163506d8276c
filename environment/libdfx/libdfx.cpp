// The data-file library stand-in: named arrays in a small file of our own
// (format in entries/libdfx.h). The whole file is read at open and written
// back at close when it was changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entries/libdfx.h"
#include "entry_guard.h"
#include "libkr_host.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

constexpr char kMagic[8] = {'K', 'V', 'D', 'F', 'X', '0', '1', '\n'};
constexpr std::size_t kMaxName = 63;
constexpr std::size_t kMaxDims = 32;
constexpr uint8_t kGlobal = 1, kComplex = 2;

struct Variable {
    std::string name;
    uint8_t flags = 0;
    krClassID classid = krDOUBLE_CLASS;
    std::vector<size_t> dims;
    std::vector<unsigned char> real, imag;
    std::size_t place = 0;  // in Variables
    bool given = false;     // its name handed out by a walk
};

size_t elementSize(krClassID c) {
    switch (c) {
    case krLOGICAL_CLASS: case krINT8_CLASS: case krUINT8_CLASS: return 1;
    case krCHAR_CLASS: case krINT16_CLASS: case krUINT16_CLASS: return 2;
    case krSINGLE_CLASS: case krINT32_CLASS: case krUINT32_CLASS: return 4;
    case krDOUBLE_CLASS: case krINT64_CLASS: case krUINT64_CLASS: return 8;
    default: return 0;
    }
}

bool numericClass(krClassID c) { return c >= krDOUBLE_CLASS && c <= krUINT64_CLASS; }

// Classes whose records carry only their header: the stand-in keeps no data
// for them (files written elsewhere may hold such variables).
bool headerOnlyClass(krClassID c) { return c == krCELL_CLASS || c == krSTRUCT_CLASS || c == krFUNCTION_CLASS; }

// A name is looked up as C text by every caller, so a NUL inside it would
// stand for a shorter name, possibly another variable's.
bool validName(const std::string& n) {
    return !n.empty() && n.size() <= kMaxName && n.find('\0') == std::string::npos;
}

// The variables in file order, each findable by name at once: a file may
// hold a great many, and a search of all of them per record read, per
// variable stored or per variable looked up would grow with their square.
// The names are kept ordered rather than hashed: the file chooses them, and
// names made to share one hash would make every lookup a search of them all.
//
// A deleted variable leaves an empty place instead of moving every later
// one down, which would make deleting them all one by one grow with their
// square; the places are closed up once half of them are empty, so each
// deletion costs a few moves on average. A variable keeps its address
// from put to erase, and one whose name a walk gave out is kept until the
// file is closed, as that name must stay valid.
class Variables {
public:
    // The two walks of the file: through the variables with data, and
    // through every variable's description.
    enum Walk { kData, kInfo };

    std::size_t size() const { return live_; }

    const Variable* find(std::string_view name) const {
        const auto it = at_.find(name);
        return it == at_.end() ? nullptr : it->second;
    }
    // Stores v, in the place of the variable of its name when there is one.
    void put(Variable v) {
        const auto it = at_.find(v.name);
        if (it != at_.end()) {
            // The name is the same and stays where a walk gave it out.
            Variable& old = *it->second;
            old.flags = v.flags;
            old.classid = v.classid;
            old.dims = std::move(v.dims);
            old.real = std::move(v.real);
            old.imag = std::move(v.imag);
            return;
        }
        auto held = std::make_unique<Variable>(std::move(v));
        held->place = places_.size();
        places_.emplace_back();
        try {
            at_.emplace(held->name, held.get());
        } catch (...) {
            places_.pop_back();
            throw;
        }
        places_.back() = std::move(held);
        ++live_;
    }
    bool erase(std::string_view name) {
        const auto it = at_.find(name);
        if (it == at_.end()) return false;
        // Made room for first, so that nothing fails once it is gone.
        if (it->second->given) givenOut_.emplace_back();
        std::unique_ptr<Variable> gone = std::move(places_[it->second->place]);
        at_.erase(it);
        --live_;
        if (gone->given) {
            gone->dims = {};
            gone->real = {};
            gone->imag = {};
            givenOut_.back() = std::move(gone);
        }
        if (2 * live_ < places_.size()) closeUp();
        return true;
    }
    // The next variable of the walk, or null after the last; description
    // walks take every variable, data walks pass over the header-only ones.
    const Variable* next(Walk w) {
        std::size_t& at = walks_[w];
        for (; at < places_.size(); ++at) {
            Variable* v = places_[at].get();
            if (!v || (w == kData && headerOnlyClass(v->classid))) continue;
            ++at;
            v->given = true;
            return v;
        }
        return nullptr;
    }
    template <class Visit>
    void forEach(Visit visit) const {
        for (const auto& v : places_) {
            if (v) visit(*v);
        }
    }

private:
    // Drops the empty places, keeping the order and each walk's position
    // among the variables left.
    void closeUp() {
        std::size_t kept = 0;
        std::array<std::size_t, 2> walks = walks_;
        for (std::size_t i = 0; i < places_.size(); ++i) {
            for (std::size_t w = 0; w < walks.size(); ++w) {
                if (walks_[w] == i) walks[w] = kept;
            }
            if (!places_[i]) continue;
            places_[i]->place = kept;
            places_[kept++] = std::move(places_[i]);
        }
        for (std::size_t w = 0; w < walks.size(); ++w) {
            if (walks_[w] >= places_.size()) walks[w] = kept;
        }
        places_.resize(kept);
        walks_ = walks;
    }

    std::vector<std::unique_ptr<Variable>> places_;  // null: deleted
    std::map<std::string, Variable*, std::less<>> at_;
    std::vector<std::unique_ptr<Variable>> givenOut_;
    std::size_t live_ = 0;
    std::array<std::size_t, 2> walks_{};
};

// Element count of the dimensions, false when it overflows.
bool countOf(const std::vector<size_t>& dims, size_t size, size_t& bytes) {
    size_t n = 1;
    for (size_t d : dims) {
        if (d != 0 && n > SIZE_MAX / d) return false;
        n *= d;
    }
    if (size != 0 && n > SIZE_MAX / size) return false;
    bytes = n * size;
    return true;
}

// Reads no further than the file's size when it was opened: a file that
// grows meanwhile is read as it was.
class Reader {
public:
    Reader(std::FILE* f, std::uint64_t size) : f_(f), left_(size) {}
    bool bytes(void* p, size_t n) {
        if (n > left_) return false;
        left_ -= n;
        return n == 0 || std::fread(p, 1, n, f_) == n;
    }
    template <class T>
    bool le(T& v) {
        unsigned char b[sizeof(T)];
        if (!bytes(b, sizeof b)) return false;
        uint64_t x = 0;
        for (size_t i = 0; i < sizeof(T); ++i) x |= uint64_t(b[i]) << (8 * i);
        v = static_cast<T>(x);
        return true;
    }
    bool atEnd() const { return left_ == 0; }

private:
    std::FILE* f_;
    std::uint64_t left_;
};

template <class T>
void putLE(std::string& out, T v) {
    uint64_t x = static_cast<uint64_t>(v);
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xFF));
}

long fileSize(std::FILE* f) {
    long here = std::ftell(f);
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(f);
    std::fseek(f, here, SEEK_SET);
    return size;
}

bool readAll(std::FILE* f, Variables& vars) {
    long total = fileSize(f);
    if (total < 0) return false;
    Reader r(f, static_cast<std::uint64_t>(total));
    char magic[8];
    if (!r.bytes(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return false;
    while (!r.atEnd()) {
        Variable v;
        uint32_t nameLen = 0;
        uint8_t cls = 0;
        uint16_t ndims = 0;
        if (!r.le(nameLen) || nameLen == 0 || nameLen > kMaxName) return false;
        v.name.resize(nameLen);
        if (!r.bytes(v.name.data(), nameLen) || !validName(v.name)) return false;
        if (!r.le(v.flags) || !r.le(cls) || !r.le(ndims)) return false;
        v.classid = static_cast<krClassID>(cls);
        if ((elementSize(v.classid) == 0 && !headerOnlyClass(v.classid)) || ndims < 2 || ndims > kMaxDims) return false;
        if ((v.flags & kComplex) && !numericClass(v.classid)) return false;
        v.dims.resize(ndims);
        for (auto& d : v.dims) {
            uint64_t x = 0;
            if (!r.le(x)) return false;
            d = static_cast<size_t>(x);
        }
        size_t bytes = 0;
        // Data may not claim more than the file holds.
        if (!countOf(v.dims, elementSize(v.classid), bytes) || bytes > static_cast<size_t>(total)) return false;
        // Nor may a cell, whose description holds an (empty) element for each
        // of its elements: in a file that kept them, each would take bytes.
        size_t elements = 0;
        if (v.classid == krCELL_CLASS && (!countOf(v.dims, 1, elements) || elements > static_cast<size_t>(total))) {
            return false;
        }
        v.real.resize(bytes);
        if (!r.bytes(v.real.data(), bytes)) return false;
        if (v.flags & kComplex) {
            v.imag.resize(bytes);
            if (!r.bytes(v.imag.data(), bytes)) return false;
        }
        vars.put(std::move(v));
    }
    return true;
}

krArray* toArray(const Variable& v) {
    if (headerOnlyClass(v.classid)) return nullptr;
    krArray* a = nullptr;
    if (v.classid == krCHAR_CLASS) a = krCreateCharArray_730(v.dims.size(), v.dims.data());
    else if (v.classid == krLOGICAL_CLASS) a = krCreateLogicalArray_730(v.dims.size(), v.dims.data());
    else
        a = krCreateNumericArray_730(v.dims.size(), v.dims.data(), v.classid,
                                     (v.flags & kComplex) ? krCOMPLEX : krREAL);
    if (!a) return nullptr;
    if (!v.real.empty()) std::memcpy(krGetData(a), v.real.data(), v.real.size());
    if (!v.imag.empty() && krGetImagData(a)) std::memcpy(krGetImagData(a), v.imag.data(), v.imag.size());
    return a;
}

// The variable's header as an array without data.
krArray* infoOf(const Variable& v) {
    return korvel::kr::createHeaderOnly(v.classid, v.dims.size(), v.dims.data());
}

}  // namespace

struct dfxFile {
    std::string path;
    std::FILE* stream = nullptr;
    // Made at open for "w", so that the name is refused then as the write
    // would refuse it; made at close for "u".
    std::unique_ptr<korvel::platform::ReplacementFile> replacement;
    bool writable = false;
    bool changed = false;
    // The file as "u" read it: written back only while it is still that.
    korvel::platform::FileIdentity read;
    Variables vars;
};

namespace {

int32_t put(dfxFile* f, const char* name, const krArray* a, bool global) {
    if (!f || !name || !a) return 1;
    if (!f->writable) return 2;
    Variable v;
    v.name = name;
    v.classid = krGetClassID(a);
    if (!validName(v.name) || elementSize(v.classid) == 0 || krIsSparse(a)) return 1;
    const size_t* dims = krGetDimensions_730(a);
    v.dims.assign(dims, dims + krGetNumberOfDimensions_730(a));
    if (v.dims.size() > kMaxDims) return 1;
    size_t bytes = 0;
    if (!countOf(v.dims, elementSize(v.classid), bytes)) return 1;
    v.flags = global ? kGlobal : 0;
    const auto* re = static_cast<const unsigned char*>(krGetData(a));
    if (bytes && re) v.real.assign(re, re + bytes);
    else v.real.assign(bytes, 0);
    if (krIsComplex(a) && krGetImagData(a)) {
        v.flags |= kComplex;
        const auto* im = static_cast<const unsigned char*>(krGetImagData(a));
        v.imag.assign(im, im + bytes);
    }
    f->vars.put(std::move(v));
    f->changed = true;
    return 0;
}

const Variable* find(const dfxFile* f, const char* name) {
    if (!f || !name) return nullptr;
    return f->vars.find(name);
}

bool writeAll(dfxFile* f) {
    std::string out(kMagic, 8);
    f->vars.forEach([&out](const Variable& v) {
        putLE<uint32_t>(out, static_cast<uint32_t>(v.name.size()));
        out += v.name;
        putLE<uint8_t>(out, v.flags);
        putLE<uint8_t>(out, static_cast<uint8_t>(v.classid));
        putLE<uint16_t>(out, static_cast<uint16_t>(v.dims.size()));
        for (size_t d : v.dims) putLE<uint64_t>(out, d);
        out.append(reinterpret_cast<const char*>(v.real.data()), v.real.size());
        out.append(reinterpret_cast<const char*>(v.imag.data()), v.imag.size());
    });
    // The new contents take the file's place only when they are whole: a
    // write that fails (a full disk, a file size limit) leaves the file as
    // it was instead of cut short.
    if (!f->replacement) {
        f->replacement = std::make_unique<korvel::platform::ReplacementFile>(f->path);
        f->replacement->requireUnchangedSince(f->read);
    }
    const int fd = f->replacement->descriptor();
    // From the start, whatever went through the file's stream.
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return false;
    for (std::size_t at = 0; at < out.size();) {
        const ssize_t n = ::pwrite(fd, out.data() + at, out.size() - at, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return f->replacement->commit(nullptr);
}

// A file refused for the memory it would take: the reason is told in the
// warning log under this identifier, naming the limit, with errno ENOMEM.
constexpr const char* kOutOfMemory = "KORVEL:dfx:outOfMemory";

void refuseForMemory(const std::string& what, std::uint64_t bytes, const korvel::platform::MemoryRoom& room) {
    korvel::kr::recordWarning(kOutOfMemory, what + " takes " + std::to_string(bytes) + " bytes, more than " +
                                                room.name() + " (" + std::to_string(room.bytes) + " bytes).");
    errno = ENOMEM;
}

// The data file to read at path as a stream, or null. The name may come
// from anyone, so only a regular file is taken, through the platform's
// opener of outside files: a pipe without a writer would block the caller
// and a device would feed it without end. The file is held whole once read,
// so one larger than the memory there is (the machine's, or what an
// address-space, data or control group limit leaves) is refused at once,
// naming the limit. For update the file must also be one this process may
// write, as it is replaced at close.
std::FILE* openToRead(const char* path, bool forUpdate) {
    const int fd = korvel::platform::openOutsideFile(path, UINT64_MAX, nullptr);
    if (fd < 0) return nullptr;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return nullptr;
    }
    const std::uint64_t bytes = std::uint64_t(status.st_size);
    const korvel::platform::MemoryRoom room = korvel::platform::memoryRoomFor((long double)bytes);
    if (bytes > room.bytes) {
        ::close(fd);
        refuseForMemory("Reading the data file", bytes, room);
        return nullptr;
    }
    if (forUpdate && ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, "rb");
    if (!stream) ::close(fd);
    return stream;
}

dfxFile* dfxOpenBody(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    std::string m = mode;
    auto f = std::make_unique<dfxFile>();
    f->path = path;
    if (m == "r" || m == "u") {
        f->stream = openToRead(path, m == "u");
        if (!f->stream) return nullptr;
        bool read = false, outOfMemory = false;
        try {
            read = readAll(f->stream, f->vars);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
        if (outOfMemory) {
            // What the variables take beside their bytes passed what was
            // left: told as the refusal above is, once what they held is
            // given back.
            f->vars = Variables();
            const long bytes = fileSize(f->stream);
            refuseForMemory("Holding the data file's variables", bytes < 0 ? 0 : std::uint64_t(bytes),
                            korvel::platform::memoryRoom());
        }
        struct stat readAs {};
        if (!read || ::fstat(::fileno(f->stream), &readAs) != 0) {
            const int kept = errno;
            std::fclose(f->stream);
            errno = kept;
            return nullptr;
        }
        f->read = korvel::platform::identityOf(readAs);
        f->writable = m == "u";
    } else if (m == "w") {
        // Not emptied: the new contents replace the old at close, whole, so
        // that a write that fails leaves an existing file as it was. What
        // that write would refuse (no regular file, no permission, a link
        // to no file) is refused now, and the stream is the new file's.
        f->replacement = std::make_unique<korvel::platform::ReplacementFile>(path);
        const int fd = f->replacement->duplicate();
        if (fd < 0) return nullptr;
        f->stream = ::fdopen(fd, "r+b");
        if (!f->stream) {
            ::close(fd);
            return nullptr;
        }
        f->writable = true;
        f->changed = true;
    } else {
        return nullptr;
    }
    return f.release();
}

int32_t dfxCloseBody(dfxFile* f) {
    if (!f) return 1;
    // Gone whatever happens, the write back running out of memory included.
    const std::unique_ptr<dfxFile> owned(f);
    bool ok = true;
    // The stream first: what it holds must not follow the new contents.
    if (f->stream && std::fclose(f->stream) != 0) ok = false;
    f->stream = nullptr;
    if (f->writable && f->changed) ok = writeAll(f) && ok;
    return ok ? 0 : 1;
}

krArray* dfxGetVariableBody(dfxFile* f, const char* name) {
    const Variable* v = find(f, name);
    return v ? toArray(*v) : nullptr;
}

int32_t dfxPutVariableBody(dfxFile* f, const char* name, const krArray* a) { return put(f, name, a, false); }
int32_t dfxPutVariableAsGlobalBody(dfxFile* f, const char* name, const krArray* a) { return put(f, name, a, true); }

int32_t dfxDeleteVariableBody(dfxFile* f, const char* name) {
    if (!f || !name) return 1;
    if (!f->writable) return 2;
    if (!f->vars.erase(name)) return 1;
    f->changed = true;
    return 0;
}

krArray* dfxGetNextVariableBody(dfxFile* f, const char** name) {
    if (name) *name = nullptr;
    if (!f) return nullptr;
    const Variable* v = f->vars.next(Variables::kData);
    if (!v) return nullptr;
    if (name) *name = v->name.c_str();
    return toArray(*v);
}

krArray* dfxGetVariableInfoBody(dfxFile* f, const char* name) {
    const Variable* v = find(f, name);
    return v ? infoOf(*v) : nullptr;
}

krArray* dfxGetNextVariableInfoBody(dfxFile* f, const char** name) {
    if (name) *name = nullptr;
    if (!f) return nullptr;
    const Variable* v = f->vars.next(Variables::kInfo);
    if (!v) return nullptr;
    if (name) *name = v->name.c_str();
    return infoOf(*v);
}

FILE* dfxGetFpBody(dfxFile* f) { return f ? f->stream : nullptr; }

char** dfxGetDirBody(dfxFile* f, int32_t* count) {
    if (count) *count = 0;
    if (!f) return nullptr;
    size_t bytes = (f->vars.size() + 1) * sizeof(char*);
    f->vars.forEach([&bytes](const Variable& v) { bytes += v.name.size() + 1; });
    char** block = static_cast<char**>(krMallocEx(bytes));
    if (!block) return nullptr;
    char* text = reinterpret_cast<char*>(block + f->vars.size() + 1);
    std::size_t i = 0;
    f->vars.forEach([&](const Variable& v) {
        block[i++] = text;
        std::memcpy(text, v.name.c_str(), v.name.size() + 1);
        text += v.name.size() + 1;
    });
    block[f->vars.size()] = nullptr;
    if (count) *count = static_cast<int32_t>(f->vars.size());
    return block;
}

}  // namespace

// Every entry runs under the guard: memory that cannot be had, or any other
// exception, is the entry's failure (null, or 1), never the caller's end.
template <class R>
constexpr R kFailed = R{};
template <>
constexpr int32_t kFailed<int32_t> = 1;

#define KORVEL_LIBDFX_ENTRY(name, family, unbound, result, params) \
    KORVEL_GUARDED_ENTRY(name, name##Body, kFailed<result>)
#include "entries/libdfx.def"
