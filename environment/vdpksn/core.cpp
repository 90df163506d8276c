// The runtime core entry points with real behaviour that the proxy and the
// launchers rely on: the runtime mutex, path macros, initialisation, the run
// main, output streams and handlers, standalone mode, evaluation, runtime
// messages and component registration.
#include "core.h"
#include "entry_bodies.h"
#include "entry_guard.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "entries/vdpksn.h"
#include "vdpksn_state.h"

namespace korvel::vdpksn {
namespace {

namespace st = korvel::vdpksn::state;

// Constructing a std::string from a null pointer is undefined, so null becomes "" here. Stored
// macro folders, evaluation names and registration arguments all pass through this.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

int32_t defaultPrint(const char* s) { return writeStream(1, s ? s : ""); }
int32_t defaultError(const char* s) { return writeStream(2, s ? s : ""); }

// Both pointers start at the defaults and the setters turn null into a default, so a handler read
// from here can be called without a null check.
struct Output {
    std::mutex guard;
    vdpOutputHandler print = &defaultPrint;
    vdpOutputHandler error = &defaultError;
};
Output& output() {
    static Output o;
    return o;
}

struct Macros {
    std::mutex guard;
    // Registration order; the texts stay where they are while the macro
    // lives, so vdpGetPathMacro can hand out their address.
    std::vector<std::pair<std::string, std::string>> list;
};
Macros& macros() {
    static Macros m;
    return m;
}

// Keeps the names in the list unique: a known name has its folder replaced in place, a new one
// goes to the end. A null name is ignored and leaves no event; a null folder is stored as "". The
// word in how only labels the event, so both kinds of macro share one list.
void setMacro(const char* name, const char* folder, const char* how) {
    if (!name) return;
    {
        std::lock_guard lock(macros().guard);
        auto& list = macros().list;
        bool found = false;
        for (auto& [n, f] : list) {
            if (n == name) {
                f = text(folder);
                found = true;
            }
        }
        if (!found) list.emplace_back(name, text(folder));
    }
    // Recorded after the macro lock is released, so the two locks are never nested here. Adding
    // "$R" with folder "/k/" as "macro" gives "macro $R=/k/", to which recordEvent appends the
    // depth.
    st::recordEvent(std::string(how) + " " + name + "=" + text(folder));
}

// Texts of the runtime's own numbered messages; the inserts are printf
// arguments of the message's own format, never the caller's text.
const char* messageFormat(int32_t id) {
    // A format added here also needs its own branch in vdpPrintErrorMsgV, which takes the inserts
    // from the argument list by id; without one the message falls back to the generic text with
    // the number.
    switch (id) {
    case 0x3C0007:
        return "The function \"%s\" cannot be evaluated: the runtime is not in standalone mode.\n";
    default:
        return nullptr;
    }
}

}  // namespace

// Answers -1 only for a stream other than 1 or 2. A failed write ends the loop and the bytes
// written so far are answered, so a failure on the first write gives 0, not -1.
int32_t writeStream(int32_t stream, std::string_view s) {
    int fd = stream == 1 ? STDOUT_FILENO : stream == 2 ? STDERR_FILENO : -1;
    if (fd < 0) return -1;
    // Whatever went through stdio first must come out first.
    std::fflush(stream == 1 ? stdout : stderr);
    size_t done = 0;
    while (done < s.size()) {
        // write may take fewer bytes than offered, so each round continues behind those already
        // taken: of 10 bytes with 6 accepted, the next call offers the last 4. An interrupted call
        // is repeated with nothing counted.
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(done);
}

vdpOutputHandler printHandler() {
    std::lock_guard lock(output().guard);
    return output().print;
}

vdpOutputHandler errorHandler() {
    std::lock_guard lock(output().guard);
    return output().error;
}

int32_t printText(int32_t stream, const char* s) {
    // The pointer is fetched under the output lock but called after its release, so a handler may
    // itself print or set another handler without blocking on that lock. Every stream other than 2
    // goes to the print handler.
    vdpOutputHandler h = stream == 2 ? errorHandler() : printHandler();
    return h(s ? s : "");
}

// Answers a copy made under the lock, so the caller's text is unaffected by a later change or
// removal of the macro. An empty optional means the name is unknown, while an empty string is a
// macro with an empty folder.
std::optional<std::string> pathMacro(const std::string& name) {
    std::lock_guard lock(macros().guard);
    for (const auto& [n, f] : macros().list)
        if (n == name) return f;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> pathMacros() {
    std::lock_guard lock(macros().guard);
    return macros().list;
}

// Reads the flag without counting, unlike vdpIsStandaloneMode, so internal checks do not alter the
// number of mode queries.
bool standaloneMode() { return st::standalone(); }

// The mutex is re-entrant, so a guard may be nested inside another or inside vdpAcquireMutex. It
// must be destroyed on the thread that made it, since the depth is kept per thread.
RuntimeLock::RuntimeLock() { st::acquireMutex(); }
RuntimeLock::~RuntimeLock() { st::releaseMutex(); }

bool runtimeInitialized() { return st::initialized(); }

}  // namespace korvel::vdpksn

using namespace korvel::vdpksn;
namespace st = korvel::vdpksn::state;

// The bodies of the entry points (entry_bodies.h); stubs.cpp makes each
// exported entry a guarded jump to its body.
namespace korvel::vdpksn::entries {

// ------------------------------------------------------------ runtime mutex
int32_t vdpAcquireMutex(void) { return st::acquireMutex(); }
int32_t vdpReleaseMutex(void) { return st::releaseMutex(); }

// -------------------------------------------------------------- path macros
void vdpAddCanonicalPathMacro(const char* name, const char* folder) { setMacro(name, folder, "macro"); }
void vdpAddPathMacro(const char* name, const char* folder) { setMacro(name, folder, "pathmacro"); }

// Later macros move up and keep their order. Stopping at the first match is enough because
// setMacro never stores a name twice; an unknown name changes nothing. No event is recorded.
void vdpRemovePathMacro(const char* name) {
    if (!name) return;
    std::lock_guard lock(macros().guard);
    auto& list = macros().list;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == name) {
            list.erase(it);
            return;
        }
    }
}

const char* vdpGetPathMacro(const char* name) {
    if (!name) return nullptr;
    std::lock_guard lock(macros().guard);
    for (const auto& [n, f] : macros().list)
        if (n == name) return f.c_str();
    return nullptr;
}

// ----------------------------------------------------------- initialisation
bool vdpksnInitialize(void) {
    // The answer is set beforehand through setInitializeResult. A refusal is recorded but does not
    // clear the initialised flag, so an earlier success still stands.
    bool ok = st::initializeResult();
    st::recordEvent(ok ? "initialize" : "initialize refused");
    if (ok) st::setInitialized(true);
    return ok;
}

bool vdpIsKSNInitialized(void) { return st::initialized(); }

// Runs the function on the calling thread and passes its result through unchanged. It neither
// checks for initialisation nor takes the runtime mutex.
int32_t vdpRunMain(vdpRunFunction run, int32_t argc, const char** argv) {
    if (!run) return -1;
    return run(argc, argv);
}

bool vdpIsStandaloneMode(void) {
    st::countModeQuery();
    return st::standalone();
}

// ------------------------------------------------------------------ output
int32_t vdpWrite(int32_t stream, const char* s, int32_t length) {
    // A negative length must stop here, because the cast to size_t would turn it into a huge
    // count. The length alone sets the end, so NUL bytes inside the text are written too.
    if (!s || length < 0) return 0;
    return writeStream(stream, std::string_view(s, static_cast<size_t>(length)));
}

void vdpSetPrintHandler(vdpOutputHandler h) {
    std::lock_guard lock(output().guard);
    // Null restores the default, which keeps the promise that printHandler never answers null.
    output().print = h ? h : &defaultPrint;
}

void vdpSetErrorHandler(vdpOutputHandler h) {
    std::lock_guard lock(output().guard);
    output().error = h ? h : &defaultError;
}

void vdpSetDefaultPrintHandlers(void) {
    std::lock_guard lock(output().guard);
    output().print = &defaultPrint;
    output().error = &defaultError;
}

vdpHandlerValue vdpGetDefaultPrintHandler(void) { return vdpHandlerValue{&defaultPrint}; }
vdpHandlerValue vdpGetDefaultErrorHandler(void) { return vdpHandlerValue{&defaultError}; }
vdpHandlerValue vdpMakeOutputHandler(vdpOutputHandler h) { return vdpHandlerValue{h}; }

// -------------------------------------------------------- runtime messages
int32_t vdpPrintErrorMsgV(int32_t id, va_list inserts) {
    // The insert is text of any length, never cut: a cut name would name
    // another function and lose the rest of the message.
    std::string message;
    const char* format = messageFormat(id);
    if (format && id == 0x3C0007) {
        // The insert is taken only for the id whose format has one; for other ids the list is left
        // unread, as the types of its arguments are not known.
        const char* name = va_arg(inserts, const char*);
        const std::string_view pattern(format);
        // Splits the format around its "%s" and skips those two characters. With the name "foo"
        // the message begins: The function "foo" cannot be evaluated.
        const auto at = pattern.find("%s");
        message = std::string(pattern.substr(0, at)) + (name ? name : "") + std::string(pattern.substr(at + 2));
    } else {
        // An id without a text is shown by number: 5 gives "Runtime message 0x5." and a line end.
        // Eight hexadecimal digits at most make 28 characters, so the buffer is large enough.
        char buf[64];
        std::snprintf(buf, sizeof buf, "Runtime message 0x%" PRIX32 ".\n", static_cast<uint32_t>(id));
        message = buf;
    }
    char idText[16];
    std::snprintf(idText, sizeof idText, "0x%" PRIX32, static_cast<uint32_t>(id));
    std::string line = message;
    // The event is a single line that still gets the depth appended, so the line end is dropped
    // from this copy; the handler receives the message with it.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    st::recordEvent(std::string("message ") + idText + " " + line);
    return printText(2, message.c_str());
}

int32_t vdpPrintErrorMsg(int32_t id, ...) noexcept {
    va_list ap;
    va_start(ap, id);
    // The guard sits inside this body because the argument list belongs to this frame and must be
    // ended here by va_end. The function is noexcept, so an exception that got past the guard
    // would end the process.
    int32_t r = korvel::runGuarded<int32_t>(0, [&] { return vdpPrintErrorMsgV(id, ap); });
    va_end(ap);
    return r;
}

// --------------------------------------------------------------- evaluation
bool vdpFeval(void* ksn, const char* name, int32_t nlhs, krArray** plhs, int32_t nrhs, krArray** prhs) {
    (void)ksn;
    (void)plhs;
    st::Evaluation e;
    e.name = text(name);
    e.resultCount = nlhs;
    // Only the pointers are collected, not the arrays, so a hook that keeps the Evaluation must
    // not use them after the arrays are gone. A null prhs gives no arguments whatever nrhs says.
    for (int32_t i = 0; prhs && i < nrhs; ++i) e.args.push_back(prhs[i]);
    e.mutexDepth = st::mutexDepth();
    st::recordEvent("feval " + e.name);
    return st::evaluate(e);
}

bool vdpKvrVFeval(void* ksn, const char* name, int32_t nlhs, krArray** plhs, int32_t nrhs, va_list args) {
    (void)ksn;
    (void)plhs;
    st::Evaluation e;
    e.name = text(name);
    e.resultCount = nlhs;
    // Each round consumes one pointer, so the caller must have passed at least nrhs of them. A
    // zero or negative count reads none.
    for (int32_t i = 0; i < nrhs; ++i) e.args.push_back(va_arg(args, const krArray*));
    e.mutexDepth = st::mutexDepth();
    st::recordEvent("kvrfeval " + e.name);
    return st::evaluate(e);
}

// ------------------------------------------------------------ registration
namespace {
int32_t registration(const char* call, std::vector<std::string> args) {
    // The arguments are moved into the record, so the code below reads r.args and no longer args.
    st::Registration r{call, std::move(args), st::mutexDepth()};
    st::recordRegistration(r);
    std::string line = std::string("register ") + call;
    // Arguments are joined by single spaces, so an empty one shows as two spaces in a row: "a",
    // null and "c" give "a  c" after the call's name. The separate Registration record keeps the
    // exact boundaries.
    for (const auto& a : r.args) line += " " + a;
    st::recordEvent(line);
    return st::registrationResult();
}
}  // namespace

int32_t vdpRegisterKorVelXLComponent(const char* a, const char* b, const char* c, const char* d, const char* e,
                                     const char* f, int32_t major, int32_t minor) {
    return registration("vdpRegisterKorVelXLComponent", {text(a), text(b), text(c), text(d), text(e), text(f),
                                                          std::to_string(major), std::to_string(minor)});
}

int32_t vdpRegisterKorVelCOMComponent(const char* a, const char* b, const char* c, const char* d, const char* e,
                                      const char* f, int32_t major, int32_t minor) {
    return registration("vdpRegisterKorVelCOMComponent", {text(a), text(b), text(c), text(d), text(e), text(f),
                                                           std::to_string(major), std::to_string(minor)});
}

int32_t vdpUnRegisterKorVelXLComponent(const char* a, const char* b, const char* c) {
    return registration("vdpUnRegisterKorVelXLComponent", {text(a), text(b), text(c)});
}

int32_t vdpUnRegisterKorVelCOMComponent(const char* a, const char* b, const char* c) {
    return registration("vdpUnRegisterKorVelCOMComponent", {text(a), text(b), text(c)});
}

// ------------------------------------------------------------------ numbers
double vdpGetEps(void) { return std::numeric_limits<double>::epsilon(); }
double vdpGetInf(void) { return std::numeric_limits<double>::infinity(); }
double vdpGetNaN(void) { return std::numeric_limits<double>::quiet_NaN(); }
bool vdpIsInf(double x) { return std::isinf(x); }
bool vdpIsNaN(double x) { return std::isnan(x); }
bool vdpIsFinite(double x) { return std::isfinite(x); }

int32_t vdpGetScalarDouble(krArray** out, double re, double im, int32_t complexity) {
    if (out) *out = nullptr;
    char buf[128];
    // Seventeen significant digits identify a double exactly; the single variant needs only nine.
    // The longest possible line stays well below 128 characters.
    std::snprintf(buf, sizeof buf, "scalar double %.17g %.17g %d", re, im, complexity);
    st::recordEvent(buf);
    return 0;
}

int32_t vdpGetScalarSingle(krArray** out, float re, float im, int32_t complexity) {
    if (out) *out = nullptr;
    char buf[128];
    std::snprintf(buf, sizeof buf, "scalar single %.9g %.9g %d", static_cast<double>(re), static_cast<double>(im),
                  complexity);
    st::recordEvent(buf);
    return 0;
}

void separatePathName(const char* path, char* buffer, int32_t size) {
    // The folder part of the path, cut to the buffer.
    if (!buffer || size <= 0) return;
    buffer[0] = '\0';
    if (!path) return;
    const char* slash = std::strrchr(path, '/');
    size_t n = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    // Leaves room for the terminator. "/opt/k/a.b" has a folder part of 7 characters with its
    // slash: a size of 8 holds "/opt/k/", a size of 4 gives "/op". A path without a slash gives
    // "".
    if (n >= static_cast<size_t>(size)) n = static_cast<size_t>(size) - 1;
    std::memcpy(buffer, path, n);
    buffer[n] = '\0';
}

}  // namespace korvel::vdpksn::entries

#include "bodies_match_rows.inc"
