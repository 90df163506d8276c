// The file browser's lister of a data file's variables: name, class name and
// a short preview each, read through the data-file library. Only variables
// whose preview needs their data are loaded.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "build_stamp.h"
#include "entries/libdfx.h"
#include "jdatafile_natives.h"
#include "jni_entry.h"
#include "jni_text.h"
#include "libkr.h"
#include "libkr_host.h"
#include "platform/file.h"
#include "pxo.h"

KORVEL_BUILD_STAMP(jdatafile, "Jan 18 2010");

namespace {

// A call of the data-file library, whose entries answer a failure with
// null (or a code) and tell memory that could not be had by errno ENOMEM:
// that one is this library's failed allocation too, which reaches Java as
// OutOfMemoryError instead of a missing file or the end of the listing.
template <class Call>
auto dataFileCall(Call&& call) {
    errno = 0;
    auto result = call();
    if (!result && errno == ENOMEM) throw std::bad_alloc();
    return result;
}

constexpr std::size_t kPreviewCharacters = 128;

// The data-file library reads a file whole when it opens it, so a file
// larger than this is refused as if it were missing.
constexpr std::uint64_t kMaxDataFileBytes = std::uint64_t{2} << 30;

// String.getBytes, looked up once and kept with its class for the
// library's life.
jclass stringClass = nullptr;
jmethodID getBytesMethod = nullptr;

dfxFile* fileOf(jlong handle) { return reinterpret_cast<dfxFile*>(static_cast<std::intptr_t>(handle)); }

struct ArrayDeleter {
    void operator()(krArray* a) const { krDestroyArray(a); }
};
using OwnedArray = std::unique_ptr<krArray, ArrayDeleter>;

// The string's bytes in the platform's default charset, whole (a NUL among
// them included), or nothing (a null string, a lookup that failed, or
// getBytes that threw, whose exception then stays pending).
std::optional<std::string> javaStringToBytes(JNIEnv* env, jstring text) {
    if (!text) return std::nullopt;
    if (!getBytesMethod) {
        jclass local = env->FindClass("java/lang/String");
        if (!local) return std::nullopt;
        jmethodID method = env->GetMethodID(local, "getBytes", "()[B");
        if (method) {
            stringClass = static_cast<jclass>(env->NewGlobalRef(local));
            getBytesMethod = method;
        }
        env->DeleteLocalRef(local);
        if (!getBytesMethod) return std::nullopt;
    }
    auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(text, getBytesMethod));
    if (env->ExceptionCheck() || !bytes) {
        if (bytes) env->DeleteLocalRef(bytes);
        return std::nullopt;
    }
    struct Release {
        JNIEnv* env;
        jbyteArray bytes;
        ~Release() { env->DeleteLocalRef(bytes); }
    } release{env, bytes};
    std::string copy(static_cast<std::size_t>(env->GetArrayLength(bytes)), '\0');
    env->GetByteArrayRegion(bytes, 0, static_cast<jsize>(copy.size()), reinterpret_cast<jbyte*>(copy.data()));
    return copy;
}

// A path's bytes in the default charset, or nothing when they name another
// file than the path: one holding a NUL would be taken for its start, and
// one with a character the charset lacks (a lone surrogate; beyond ASCII
// under the C locale) for the text with '?' in its place. The bytes must
// read back as the path.
std::optional<std::string> pathBytes(JNIEnv* env, jstring path) {
    auto bytes = javaStringToBytes(env, path);
    if (!bytes || bytes->find('\0') != std::string::npos) return std::nullopt;
    // javaStringToBytes has looked up the class.
    if (!stringClass) return std::nullopt;
    jmethodID fromBytes = env->GetMethodID(stringClass, "<init>", "([B)V");
    if (!fromBytes) return std::nullopt;
    jmethodID equals = env->GetMethodID(stringClass, "equals", "(Ljava/lang/Object;)Z");
    if (!equals || bytes->size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes->size()));
    if (!array) return std::nullopt;
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes->size()), reinterpret_cast<const jbyte*>(bytes->data()));
    jobject back = env->NewObject(stringClass, fromBytes, array);
    env->DeleteLocalRef(array);
    if (!back) return std::nullopt;
    const bool same = env->CallBooleanMethod(path, equals, back) == JNI_TRUE && !env->ExceptionCheck();
    env->DeleteLocalRef(back);
    if (!same) return std::nullopt;
    return bytes;
}

// A Java string of text in the local code page, whole: a NUL inside is a
// character of the text, not its end.
jstring localText(JNIEnv* env, const std::string& text) { return korvel::jnitext::javaString(env, text); }

// "<3x4 double>", "<4-D cell>".
std::string generalForm(const krArray* info) {
    const std::size_t ndims = krGetNumberOfDimensions_730(info);
    const std::size_t* dims = krGetDimensions_730(info);
    std::string size;
    if (ndims == 1) {
        size = "1x1";
    } else if (ndims <= 3) {
        for (std::size_t i = 0; i < ndims; ++i) size += (i ? "x" : "") + std::to_string(dims[i]);
    } else {
        size = std::to_string(ndims) + "-D";
    }
    return "<" + size + " " + krGetClassName(info) + ">";
}

std::string formatterPreview(JNIEnv* env, jobject formatter, const krArray* variable) {
    if (!formatter) return "";
    jclass invokerClass = env->FindClass("com/ostrovane/kvwidgets/explorer/DFXFileUtils$StringFunctionInvoker");
    if (!invokerClass) return "";
    jmethodID invoke = env->GetMethodID(invokerClass, "invoke", "(Ljava/lang/Object;)Ljava/lang/String;");
    env->DeleteLocalRef(invokerClass);
    if (!invoke) return "";
    jobject wrapped = jCreateKVArrayRef(env, variable);
    if (env->ExceptionCheck()) return "";
    auto text = static_cast<jstring>(env->CallObjectMethod(formatter, invoke, wrapped));
    if (wrapped) env->DeleteLocalRef(wrapped);
    if (env->ExceptionCheck()) return "";
    auto bytes = javaStringToBytes(env, text);
    if (text) env->DeleteLocalRef(text);
    return bytes ? std::move(*bytes) : std::string();
}

bool isHighSurrogate(krChar c) { return c >= 0xD800 && c <= 0xDBFF; }

// The first kPreviewCharacters characters of a one-row text in the local
// code page. A character outside the basic plane (a surrogate pair) is shown
// whole or, when only its first half falls within the count, not at all.
std::string previewCharacters(const krArray* text) {
    const krChar* chars = krGetChars(text);
    const std::size_t n = krGetNumberOfElements(text);
    if (!chars || n == 0) return "";
    std::size_t shown = std::min(n, kPreviewCharacters);
    if (shown < n && isHighSurrogate(chars[shown - 1])) --shown;
    // Encoded here rather than copied out as C text, so that a NUL among
    // the characters does not end the preview there.
    std::string out(korvel::kr::encodeUtf8(std::u16string_view(chars, shown), nullptr, SIZE_MAX), '\0');
    korvel::kr::encodeUtf8(std::u16string_view(chars, shown), out.data(), out.size());
    return out;
}

std::string charPreview(const krArray* info, const krArray* text) {
    const std::string shown = previewCharacters(text);
    if (shown.find_first_of("\r\n") != std::string::npos) return generalForm(info);
    const std::size_t n = krGetNumberOfElements(text);
    if (n <= kPreviewCharacters) return "'" + shown + "'";
    return "'" + shown + "...<Preview truncated at " + std::to_string(kPreviewCharacters) + " characters>";
}

std::string previewText(JNIEnv* env, jobject formatter, dfxFile* file, const krArray* info, const char* name) {
    const krClassID cls = krGetClassID(info);
    const std::size_t count = krGetNumberOfElements(info);
    if (krIsEmpty(info)) {
        if (krIsNumeric(info)) return "[ ]";
        if (cls == krCHAR_CLASS) return "''";
        return generalForm(info);
    }
    const bool smallMatrix = krIsNumeric(info) && count <= 10 && krGetNumberOfDimensions_730(info) == 2;
    const bool logicalScalar = cls == krLOGICAL_CLASS && count == 1;
    const bool oneRowText = cls == krCHAR_CLASS && krGetDimensions_730(info)[0] == 1;
    if (smallMatrix || logicalScalar || oneRowText) {
        OwnedArray variable(dataFileCall([&] { return dfxGetVariable(file, name); }));
        if (!variable) return generalForm(info);
        if (smallMatrix) return formatterPreview(env, formatter, variable.get());
        if (logicalScalar) {
            const auto* data = static_cast<const unsigned char*>(krGetData(variable.get()));
            return data && data[0] != 0 ? "true" : "false";
        }
        return charPreview(info, variable.get());
    }
    if (cls == krFUNCTION_CLASS && count == 1) return "";
    return generalForm(info);
}

// The data file at path, or null. Only a regular file within the bound is
// taken: a pipe without a writer would block the browser and a device would
// feed it without end. The data-file library then opens the very file that
// was checked, through its descriptor, so nothing can be put in its place
// between the check and the open.
dfxFile* openDataFile(const char* path) {
    const int fd = korvel::platform::openOutsideFile(path, kMaxDataFileBytes, nullptr);
    if (fd < 0) return nullptr;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    return dataFileCall([&] { return dfxOpen(name.c_str(), "r"); });
}

jobject nextVariable(JNIEnv* env, dfxFile* file, jobject formatter) {
    const char* name = nullptr;
    OwnedArray info(dataFileCall([&] { return dfxGetNextVariableInfo(file, &name); }));
    if (!info || !name) return nullptr;
    const std::string className = krGetClassName(info.get());
    jclass variableClass = env->FindClass("com/ostrovane/kvwidgets/explorer/Variable");
    if (!variableClass) return nullptr;
    jmethodID init =
        env->GetMethodID(variableClass, "<init>", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
    const std::string preview = init ? previewText(env, formatter, file, info.get(), name) : "";
    jobject result = nullptr;
    // Nothing more is asked of Java while an exception of the formatter or
    // of getBytes is pending: it reaches the caller as it is.
    if (init && !env->ExceptionCheck()) {
        jstring previewString = localText(env, preview);
        jstring classString = previewString ? localText(env, className) : nullptr;
        jstring nameString = classString ? localText(env, name) : nullptr;
        if (nameString) result = env->NewObject(variableClass, init, nameString, classString, previewString);
        for (jstring s : {previewString, classString, nameString}) {
            if (s) env->DeleteLocalRef(s);
        }
    }
    env->DeleteLocalRef(variableClass);
    return result;
}

// The array library tells exhausted memory by its own error, which is the
// method's failed allocation too: it reaches Java as OutOfMemoryError.
template <class Body>
auto arrayMemoryAsOurs(Body&& body) {
    try {
        return body();
    } catch (const korvel::kr::Error& e) {
        if (e.identifier() == "KORVEL:outOfMemory") throw std::bad_alloc();
        throw;
    }
}

}  // namespace

// No C++ exception reaches the virtual machine's frames. Exhausted memory is
// Java's OutOfMemoryError; any other failure is the method's answer for
// none (no handle, 1, no variable), as the lister documents.
#define JDATAFILE_ENTRY(result, name, failed) \
    KORVEL_JNI_ENTRY(result, Java_com_ostrovane_kvwidgets_explorer_DFXFileUtils_##name, nullptr, failed)

JDATAFILE_ENTRY(jlong, nativeOpen, 0)(JNIEnv* env, jclass, jstring path) {
    return arrayMemoryAsOurs([&]() -> jlong {
        const auto bytes = pathBytes(env, path);
        if (!bytes) return 0;
        return static_cast<jlong>(reinterpret_cast<std::intptr_t>(openDataFile(bytes->c_str())));
    });
}

JDATAFILE_ENTRY(jint, nativeClose, 1)(JNIEnv*, jclass, jlong handle) {
    if (handle == 0) return 1;  // what the data-file library answers for no file
    return arrayMemoryAsOurs([&]() -> jint { return dfxClose(fileOf(handle)); });
}

JDATAFILE_ENTRY(jobject, nativeGetNext, nullptr)(JNIEnv* env, jclass, jlong handle, jobject formatter) {
    if (handle == 0) return nullptr;
    return arrayMemoryAsOurs([&]() -> jobject { return nextVariable(env, fileOf(handle), formatter); });
}
