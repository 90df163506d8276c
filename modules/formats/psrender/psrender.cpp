// The Ghostscript runner: runs the interpreter library on an argument file
// that the environment prepared and gives back a status and the
// interpreter's messages.
#include <ghostscript/iapi.h>
#include <ghostscript/ierrors.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "argument_guard.h"
#include "libkep.h"
#include "libkr.h"
#include "libkr_host.h"
#include "module_entry.h"

namespace korvel::psrender {

namespace {

constexpr std::size_t kCaptureSize = 2048;
constexpr std::size_t kMessageSize = 6144;

// One of the interpreter's output streams: the first 2047 bytes of a run,
// the rest dropped. The bytes are kept as written, NULs among them.
class Capture {
public:
    void clear() noexcept {
        used_ = 0;
        cut_ = false;
        text_[0] = '\0';
    }
    void append(const char* s, int length) noexcept {
        if (length <= 0) return;
        const std::size_t room = kCaptureSize - 1 - used_;
        const std::size_t n = std::min(room, static_cast<std::size_t>(length));
        cut_ = cut_ || n < static_cast<std::size_t>(length);
        std::memcpy(text_ + used_, s, n);
        used_ += n;
        text_[used_] = '\0';
    }
    const char* text() const noexcept { return text_; }
    std::string_view bytes() const noexcept {
        const std::string_view all(text_, used_);
        return cut_ ? all.substr(0, korvel::kr::wholeUtf8Length(all)) : all;
    }

private:
    char text_[kCaptureSize] = {};
    std::size_t used_ = 0;
    bool cut_ = false;
};

// The module's failure text and the captures, as result 2 gives them.
class Message {
public:
    void append(std::string_view s) {
        const std::size_t room = kMessageSize - 1 - std::min(text_.size(), kMessageSize - 1);
        text_.append(s.substr(0, std::min(room, s.size())));
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The interpreter instance of a run and its captured streams. One per
// module: the interpreter library keeps one instance at a time.
class Interpreter {
public:
    static Interpreter& instance() {
        static Interpreter interpreter;
        return interpreter;
    }

    void clearCaptures() {
        out_.clear();
        err_.clear();
        stdinCalled_ = false;
        refusedOpen_.reset();
    }
    const Capture& out() const { return out_; }
    const Capture& err() const { return err_; }
    bool stdinCalled() const { return stdinCalled_; }
    // The first file the interpreter was refused while it ran.
    const std::optional<Refusal>& refusedOpen() const { return refusedOpen_; }

    bool revisionAcceptable(bool debug, Message& message) {
        gsapi_revision_t revision{};
        const int status = gsapi_revision(&revision, sizeof revision);
        if (status != 0) {
            message.append("Couldn't call ghostscript.");
            if (debug) kepPrintf("Problem getting Ghostscript revision info; status is %d\n", status);
            return false;
        }
        const long r = revision.revision;
        if (auto problem = revisionProblem(r)) {
            message.append(*problem);
            if (debug) {
                const Release found = releaseOf(r), wanted = releaseOf(kMinimumRevision);
                kepPrintf("Looking for Ghostscript revision %ld.%02ld or better; found %ld.%02ld\n", wanted.major,
                          wanted.minor, found.major, found.minor);
            }
            return false;
        }
        if (debug) {
            const Release found = releaseOf(r);
            kepPrintf("Found Ghostscript revision %ld.%02ld\n", found.major, found.minor);
        }
        return true;
    }

    bool run(const std::string& reference, const std::string& extra, bool debug, Message& message) {
        // A run that ended before it could delete its instance must not
        // keep the next one from being made.
        discardInstance();
        int status = gsapi_new_instance(&instance_, this);
        if (status < 0) {
            if (debug) {
                kepPrintf("gsapi_new_instance failed - status %d; %s; %s\n clearing out previous state and retrying\n",
                          status, out_.text(), err_.text());
            }
            discardInstance();
            status = gsapi_new_instance(&instance_, this);
            if (status < 0) {
                instance_ = nullptr;
                if (debug) kepPrintf("gs initialization failed - status %d\n", status);
                message.append("Unable to initialize Ghostscript. Status is " + std::to_string(status));
                return false;
            }
        }
        gsapi_set_stdio(instance_, onStdin, onStdout, onStderr);
        // Without the guard the interpreter would open what it likes: no run.
        if (gsapi_add_fs(instance_, &kOpeningGuard, this) < 0) {
            discardInstance();
            message.append("Unable to initialize Ghostscript's file access.");
            return false;
        }

        if (debug) {
            char* help[] = {const_cast<char*>("DEBUG"), const_cast<char*>("-h")};
            gsapi_init_with_args(instance_, 2, help);
            const std::string information = out_.text();
            out_.clear();
            kepPrintf("Ghostscript information\n%s", information.c_str());
        }
        // The sandbox comes first, so nothing after it runs unsandboxed.
        char* argv[] = {const_cast<char*>("KORVEL"), const_cast<char*>("-dSAFER"),
                        const_cast<char*>(reference.c_str()), const_cast<char*>(extra.c_str())};
        const int rc = gsapi_init_with_args(instance_, 4, argv);
        int e = gsapi_exit(instance_);
        if (rc != 0 && rc != gs_error_Quit) {
            message.append("Failed to convert to output format; Ghostscript status: " + std::to_string(rc) + ".");
            e = rc;
        }
        gsapi_delete_instance(instance_);
        instance_ = nullptr;
        return e == 0 || e == gs_error_Quit;
    }

private:
    void discardInstance() {
        if (!instance_) return;
        gsapi_exit(instance_);
        gsapi_delete_instance(instance_);
        instance_ = nullptr;
    }

    // The interpreter's callbacks run inside its frames: they never raise.
    // A job that wants input gets none (end of file); the gateway reports
    // it once the interpreter is gone.
    static int GSDLLCALL onStdin(void* handle, char*, int) {
        static_cast<Interpreter*>(handle)->stdinCalled_ = true;
        return 0;
    }
    static int GSDLLCALL onStdout(void* handle, const char* s, int length) {
        static_cast<Interpreter*>(handle)->out_.append(s, length);
        return length;
    }
    static int GSDLLCALL onStderr(void* handle, const char* s, int length) {
        static_cast<Interpreter*>(handle)->err_.append(s, length);
        return length;
    }

    // The interpreter asks its file systems in turn to open a file by name,
    // this one first: it answers with a refusal for a name the interpreter
    // would block on or read without end, and otherwise opens nothing, so
    // the interpreter's own file system opens the file.
    bool refuseOpening(const char* name, bool writing) noexcept {
        try {
            auto refusal = checkOpenedFile(name ? name : "", writing);
            if (!refusal) return false;
            if (!refusedOpen_) refusedOpen_ = std::move(refusal);
        } catch (...) {
            if (!refusedOpen_) refusedOpen_ = Refusal{};
        }
        return true;
    }
    static bool isWriting(const char* mode) {
        return mode && (std::strpbrk(mode, "wa+") != nullptr);
    }
    static int onOpenFile(const gs_memory_t*, void* self, const char* name, const char* mode, gp_file** file) {
        *file = nullptr;
        const bool refused = static_cast<Interpreter*>(self)->refuseOpening(name, isWriting(mode));
        return refused ? gs_error_invalidfileaccess : 0;
    }
    static int onOpenPrinter(const gs_memory_t*, void* self, char* name, int, gp_file** file) {
        *file = nullptr;
        return static_cast<Interpreter*>(self)->refuseOpening(name, true) ? gs_error_invalidfileaccess : 0;
    }
    static inline gsapi_fs_t kOpeningGuard = {onOpenFile, nullptr, nullptr, onOpenPrinter, nullptr};

    void* instance_ = nullptr;
    Capture out_, err_;
    bool stdinCalled_ = false;
    std::optional<Refusal> refusedOpen_;
};

// Whether the interpreter gets the argument as it was given: a NUL would
// end it early and an unpaired surrogate has no UTF-8.
bool isWholeText(const krArray* a) {
    const krChar* chars = krGetChars(a);
    return korvel::kr::isStorableText(chars ? std::u16string_view(chars, krGetNumberOfElements(a)) : std::u16string_view());
}

std::string rowText(const krArray* a) {
    char* text = isWholeText(a) ? krArrayToString(a) : nullptr;
    if (!text) kepErrMsgIdAndTxt("KORVEL:ghostscript:unableToConvert", "Could not convert inputs to strings.");
    std::string s = text;
    krFree(text);
    return s;
}

// An argument file as the interpreter reads it: the bytes that were
// checked, in memory of this process, named through the descriptor, so a
// file changed or swapped after the check is not what runs.
class CheckedArgumentFile {
public:
    // `reference` stays as it is when the file was not there (the
    // interpreter then reports it).
    CheckedArgumentFile(const std::string& reference, const std::optional<std::string>& bytes) : reference_(reference) {
        if (!bytes) return;
        fd_ = memfd_create("psrender-arguments", MFD_CLOEXEC);
        std::size_t done = 0;
        while (fd_ >= 0 && done < bytes->size()) {
            const ssize_t n = ::write(fd_, bytes->data() + done, bytes->size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (fd_ < 0 || done != bytes->size()) {
            kepErrMsgIdAndTxt("KORVEL:ghostscript:badArgumentFile", "Could not hand the argument file to Ghostscript.");
        }
        reference_ = "@/proc/self/fd/" + std::to_string(fd_);
    }
    ~CheckedArgumentFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    CheckedArgumentFile(const CheckedArgumentFile&) = delete;
    CheckedArgumentFile& operator=(const CheckedArgumentFile&) = delete;
    const std::string& reference() const { return reference_; }

private:
    std::string reference_;
    int fd_ = -1;
};

void runGateway(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    if (nrhs < 2 || nrhs > 3) {
        kepErrMsgIdAndTxt("KORVEL:ghostscript:invalidNumberOfInputs", "Incorrect number of input arguments.");
    }
    if (nlhs > 2) kepErrMsgIdAndTxt("KORVEL:ghostscript:invalidNumberOfOutputs", "Too many output arguments.");
    bool debug = false;
    if (nrhs == 3) {
        const krArray* flag = prhs[2];
        if (!krIsNumeric(flag) || krGetM(flag) != 1 || krGetN(flag) != 1) {
            kepErrMsgIdAndTxt("KORVEL:ghostscript:invalidThirdArgument",
                              "Optional third input argument must be numeric.");
        }
        debug = krGetScalar(flag) != 0;
    }
    if (!krIsChar(prhs[0]) || !krIsChar(prhs[1])) {
        kepErrMsgIdAndTxt("KORVEL:ghostscript:invalidInputType", "Inputs must both be strings.");
    }
    if (krGetM(prhs[0]) != 1 || krGetM(prhs[1]) != 1) {
        kepErrMsgIdAndTxt("KORVEL:ghostscript:invalidInputs", "Inputs must both be row vectors.");
    }
    const std::string reference = rowText(prhs[0]);
    const std::string extra = rowText(prhs[1]);
    if (reference.empty() || reference[0] != '@') {
        kepErrMsgIdAndTxt("KORVEL:ghostscript:invalidFirstCharacter", "First input MUST start with an '@' character");
    }
    CheckedFiles files;
    if (auto refusal = checkArguments(reference, extra, &files, std::getenv("GS_OPTIONS"))) {
        kepErrMsgIdAndTxt(refusal->identifier.c_str(), "%s", refusal->message.c_str());
    }
    const CheckedArgumentFile referenceFile(reference, files.reference);
    const CheckedArgumentFile extraFile(extra, files.extra);

    Interpreter& interpreter = Interpreter::instance();
    interpreter.clearCaptures();
    Message message;
    const bool failed = !interpreter.revisionAcceptable(debug, message) ||
                        !interpreter.run(referenceFile.reference(), extraFile.reference(), debug, message);
    if (interpreter.stdinCalled()) {
        kepErrMsgIdAndTxt("KORVEL:ghostscript:issueWithInterpreter",
                          "Problem with Ghostscript interpreter; stdin should not be called.");
    }
    if (const auto& refused = interpreter.refusedOpen()) {
        if (refused->identifier.empty()) {
            kepErrMsgIdAndTxt("KORVEL:ghostscript:outOfMemory", "Out of memory.");
        }
        kepErrMsgIdAndTxt(refused->identifier.c_str(), "%s", refused->message.c_str());
    }
    plhs[0] = krCreateDoubleScalar(failed ? -1.0 : 0.0);
    if (nlhs >= 2) {
        message.append(interpreter.out().bytes());
        if (failed) message.append(interpreter.err().bytes());
        // The captures keep what the job wrote, NULs among it.
        plhs[1] = krCreateStringFromNChars_730(message.text().data(), message.text().size());
    }
}

}  // namespace

}  // namespace korvel::psrender

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:ghostscript:outOfMemory", "KORVEL:ghostscript:internalError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    korvel::psrender::runGateway(nlhs, plhs, nrhs, prhs);
}
