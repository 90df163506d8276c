// Native methods of the instrument toolbox's GPIB board class. A device is
// handed to Java as its descriptor number; results are ints (negative: the
// library's error code), boxed Integers and Object arrays. One lock
// serialises the natives, because the controller library keeps its status
// in process-wide state that a second thread would overwrite mid-call.
#include <jni.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "build_stamp.h"
#include "controller.h"
#include "java_natives.h"
#include "jni_entry.h"
#include "libkr_host.h"

KORVEL_BUILD_STAMP(gpibadapt, "Jan 19 2010");

using namespace korvel::gpib;

namespace {

constexpr int kTimeoutTooLong = -100;
constexpr int kAsynchronousNotSupported = -1000;
constexpr double kLongestTimeout = 1000.0;
constexpr int kMostInstruments = 240;
// What a failure of the adaptor's own code (not of the bus, which answers
// with error codes) reaches Java as; a failed allocation is Java's
// OutOfMemoryError.
constexpr const char* kAdaptorException = "java/lang/IllegalStateException";

std::mutex adaptorMutex;

Controller& library() { return Controller::process(); }

bool failed(const Controller& c) { return (c.ibsta() & ERR) != 0; }
int errorResult(const Controller& c) { return -c.iberr(); }
int statusResult(const Controller& c) { return failed(c) ? errorResult(c) : 1; }
int endFlag(const Controller& c) { return (c.ibsta() & (END | CMPL)) ? 1 : 0; }

// An instrument's bytes as the characters Java gets: UTF-8 when they are
// well-formed UTF-8, else each byte its Latin-1 character. The bytes are
// well-formed exactly when the array library's codec gives them back from
// their characters, since it decodes each malformed part as U+FFFD. A zero
// byte is U+0000 like any other character, so the reply comes whole.
std::u16string instrumentCharacters(const unsigned char* bytes, std::size_t n) {
    const std::string_view utf8(reinterpret_cast<const char*>(bytes), n);
    std::u16string text(korvel::kr::decodeUtf8(utf8, nullptr), u'\0');
    korvel::kr::decodeUtf8(utf8, text.data());
    std::string back(korvel::kr::encodeUtf8(text, nullptr, SIZE_MAX), '\0');
    korvel::kr::encodeUtf8(text, back.data(), back.size());
    if (back == utf8) return text;
    return std::u16string(bytes, bytes + n);
}

// The characters made into a Java string; null with Java's exception pending
// when Java cannot make it.
jstring instrumentString(JNIEnv* env, const unsigned char* bytes, std::size_t n) {
    const std::u16string text = instrumentCharacters(bytes, n);
    static_assert(sizeof(jchar) == sizeof(char16_t));
    return env->NewString(reinterpret_cast<const jchar*>(text.data()), static_cast<jsize>(text.size()));
}

// A buffer for a read of count bytes whose pages are left as the system
// hands them out: a count far above what arrives costs address space, not
// memory, and one past the address space is a failed allocation.
std::unique_ptr<unsigned char[]> readBuffer(std::size_t count) {
    return std::unique_ptr<unsigned char[]>(new unsigned char[count == 0 ? 1 : count]);
}

jobject boxed(JNIEnv* env, int value) {
    jclass integerClass = env->FindClass("java/lang/Integer");
    if (!integerClass) return nullptr;
    jmethodID init = env->GetMethodID(integerClass, "<init>", "(I)V");
    jobject object = init ? env->NewObject(integerClass, init, value) : nullptr;
    env->DeleteLocalRef(integerClass);
    return object;
}

// An Object array of the given entries; the entries' local references are
// deleted. Null when Java cannot make it (its exception is then pending).
jobjectArray objectArray(JNIEnv* env, const std::vector<jobject>& entries) {
    jclass objectClass = env->FindClass("java/lang/Object");
    if (!objectClass) return nullptr;
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(entries.size()), objectClass, nullptr);
    env->DeleteLocalRef(objectClass);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (array && !env->ExceptionCheck()) env->SetObjectArrayElement(array, static_cast<jsize>(i), entries[i]);
        if (entries[i]) env->DeleteLocalRef(entries[i]);
    }
    return env->ExceptionCheck() ? nullptr : array;
}

jobjectArray failureArray(JNIEnv* env, int code) { return objectArray(env, {boxed(env, code)}); }

// The primitive array types of the binary transfers, by the Java side's type
// number: byte, short, int, float, double, char.
struct BinaryType {
    std::size_t size;
    jarray (*make)(JNIEnv*, jsize);
};
const BinaryType kBinaryTypes[] = {
    {1, [](JNIEnv* e, jsize n) -> jarray { return e->NewByteArray(n); }},
    {2, [](JNIEnv* e, jsize n) -> jarray { return e->NewShortArray(n); }},
    {4, [](JNIEnv* e, jsize n) -> jarray { return e->NewIntArray(n); }},
    {4, [](JNIEnv* e, jsize n) -> jarray { return e->NewFloatArray(n); }},
    {8, [](JNIEnv* e, jsize n) -> jarray { return e->NewDoubleArray(n); }},
    {2, [](JNIEnv* e, jsize n) -> jarray { return e->NewCharArray(n); }},
};

// Sends a Java primitive array's bytes (host order). The bytes are copied out
// first: the transfer may wait seconds, longer than Java may be held.
// Returns the count sent divided by the divisor, or the error code.
int writeBinary(JNIEnv* env, jint ud, jarray array, std::size_t elementSize, long divisor) {
    Controller& c = library();
    std::vector<unsigned char> bytes;
    if (array) {
        const std::size_t length = static_cast<std::size_t>(env->GetArrayLength(array));
        bytes.resize(length * elementSize);
        if (void* elements = env->GetPrimitiveArrayCritical(array, nullptr)) {
            if (!bytes.empty()) std::memcpy(bytes.data(), elements, bytes.size());
            env->ReleasePrimitiveArrayCritical(array, elements, JNI_ABORT);
        } else {
            return -EARG;
        }
        env->DeleteLocalRef(array);
    }
    c.ibwrt(ud, bytes.data(), static_cast<long>(bytes.size()));
    return failed(c) ? errorResult(c) : static_cast<int>(c.ibcnt() / divisor);
}

// A Java string's modified UTF-8 bytes, released at once.
struct UtfText {
    JNIEnv* env;
    jstring string;
    const char* chars = nullptr;
    jsize length = 0;
    UtfText(JNIEnv* e, jstring s) : env(e), string(s) {
        if (s) {
            chars = env->GetStringUTFChars(s, nullptr);
            length = env->GetStringUTFLength(s);
        }
    }
    ~UtfText() {
        if (chars) env->ReleaseStringUTFChars(string, chars);
    }
    UtfText(const UtfText&) = delete;
    UtfText& operator=(const UtfText&) = delete;
};

const char* errorText(int code) {
    switch (code) {
    case 0: return "ADVANTECH: The specified board is not installed or configured properly.";
    case -1: return "ADVANTECH: The gpib board must be Controller-in-Charge.";
    case -2: return "ADVANTECH: An error occurred while writing to the gpib board.";
    case -3: return "ADVANTECH: Gpib board is not Controller-In-Charge and is not properly addressing itself.";
    case -4: return "ADVANTECH: Invalid argument passed to function call.";
    case -5: return "ADVANTECH: Gpib board does not have System Controller capability.";
    case -6: return "ADVANTECH: An I/O operation has been canceled mostly likely due to a timeout.";
    case -7: return "ADVANTECH: No gpib board exists at the I/O address specified.";
    case -8: return "ADVANTECH: A system DMA error occurred.";
    case -10:
        return "ADVANTECH: An asynchronous operation has not completed.  Use STOPASYNC to stop asynchronous "
               "operations.";
    case -11: return "ADVANTECH: Gpib board is not configured to handle this operation.";
    case -12: return "ADVANTECH: An error occurred during a file operation.";
    case -14: return "ADVANTECH: A timeout occurred.";
    case -15:
        return "ADVANTECH: One or more serial poll status bytes have been discarded due to a lack of storage "
               "space.";
    case -100: return "ADVANTECH: The maximum Timeout is 1000 seconds.";
    case -1000: return "ADVANTECH: Asynchronous operation is not suppoorted.";
    default: return "ADVANTECH: A gpib error occurred.";
    }
}

// An int argument made into a poll byte; values that do not fit become one
// the library refuses.
int pollByte(jint line, long long offset) {
    const long long value = static_cast<long long>(line) + offset;
    return (value < 0 || value > 0xFF) ? -1 : static_cast<int>(value);
}

}  // namespace

// Every method runs under the guard of common/jni_entry.h: a failed
// allocation is OutOfMemoryError, any other C++ exception the adaptor's
// exception with its text, never an end inside the virtual machine.
#define GPIB_ENTRY(result, name, failed) \
    KORVEL_JNI_ENTRY(result, Java_com_ostrovane_toolbox_instrument_GpibADVANTECH_##name, kAdaptorException, failed)

GPIB_ENTRY(jint, Create, 0)(JNIEnv*, jobject, jint board, jint primary, jint secondary, jlong, jbyte eot, jbyte eos) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    const int ud = c.ibdev(board, primary, secondary, 0, static_cast<unsigned char>(eot), static_cast<unsigned char>(eos));
    if (failed(c)) return errorResult(c);
    c.ibclr(ud);
    short listening = 0;
    c.ibln(ud, primary, secondary, &listening);
    if (failed(c)) {
        const int code = errorResult(c);
        c.ibloc(ud);
        // The caller gets no descriptor to close, so it is given back here.
        c.ibonl(ud, 0);
        return code;
    }
    c.ibconfig(ud, 7, 0);
    c.ibconfig(ud, 3, 13);
    c.ibconfig(ud, 14, 1);
    c.ibconfig(ud, 12, 0);
    c.ibconfig(ud, 15, 10);
    return ud;
}

GPIB_ENTRY(jint, Close, 0)(JNIEnv*, jobject, jint ud) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    c.ibloc(ud);
    c.ibonl(ud, 0);
    return statusResult(c);
}

GPIB_ENTRY(jint, Clear, 0)(JNIEnv*, jobject, jint ud) {
    std::lock_guard lock(adaptorMutex);
    library().ibclr(ud);
    return statusResult(library());
}

GPIB_ENTRY(jint, Trigger, 0)(JNIEnv*, jobject, jint ud) {
    std::lock_guard lock(adaptorMutex);
    library().ibtrg(ud);
    return statusResult(library());
}

GPIB_ENTRY(jint, SPoll, 0)(JNIEnv*, jobject, jint ud) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    unsigned char status = 0;
    c.ibrsp(ud, &status);
    return failed(c) ? errorResult(c) : static_cast<jint>(static_cast<signed char>(status));
}

GPIB_ENTRY(jint, PPoll, 0)(JNIEnv*, jobject, jint, jint ud) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    unsigned char response = 0;
    c.ibrpp(ud, &response);
    return failed(c) ? errorResult(c) : static_cast<jint>(response);
}

GPIB_ENTRY(jint, PPollConfig, 0)(JNIEnv*, jobject, jint ud, jint line, jint sense, jint) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    c.ibclr(ud);
    c.ibppc(ud, line == 0 ? 0 : pollByte(line, sense != 0 ? 0x67 : 0x5F));
    return statusResult(c);
}

GPIB_ENTRY(jint, Set, 0)(JNIEnv*, jobject, jint ud, jint property, jint value) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    switch (property) {
    case 1: c.ibeot(ud, value); break;
    case 2:
        if (value >= 0 && value <= 3) {
            c.ibconfig(ud, 12, value & 1);
            c.ibconfig(ud, 13, (value >> 1) & 1);
        }
        break;
    case 3: c.ibconfig(ud, 15, value); break;
    case 4: c.ibconfig(ud, 14, value == 7 ? 0 : 1); break;
    default: break;
    }
    return statusResult(c);
}

GPIB_ENTRY(jint, SetDoubleNative, 0)(JNIEnv*, jobject, jint ud, jint property, jdouble value) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    if (property != 5) return failed(c) ? errorResult(c) : kTimeoutIndexCount - 1;
    if (value > kLongestTimeout) return kTimeoutTooLong;
    int index = kTimeoutIndexCount - 1;
    for (int i = 0; i < kTimeoutIndexCount; ++i) {
        if (!(kTimeoutSeconds[static_cast<std::size_t>(i)] < value)) {
            index = i;
            break;
        }
    }
    if (std::isnan(value)) index = kTimeoutIndexCount - 1;
    c.ibtmo(ud, index);
    return failed(c) ? errorResult(c) : index;
}

GPIB_ENTRY(jint, Write, 0)(JNIEnv* env, jobject, jint ud, jstring data, jint, jint) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    if (!data) return -EARG;
    {
        UtfText text(env, data);
        if (!text.chars) return -EARG;
        c.ibwrt(ud, text.chars, text.length);
    }
    env->DeleteLocalRef(data);
    return failed(c) ? errorResult(c) : static_cast<jint>(c.ibcnt());
}

GPIB_ENTRY(jobjectArray, Read, nullptr)(JNIEnv* env, jobject, jint ud, jint count) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    if (count < 0 || count == std::numeric_limits<jint>::max()) return failureArray(env, -EARG);
    const auto buffer = readBuffer(static_cast<std::size_t>(count));
    c.ibrd(ud, buffer.get(), count);
    if (failed(c)) return failureArray(env, errorResult(c));
    const int flag = endFlag(c);
    jstring text = instrumentString(env, buffer.get(), static_cast<std::size_t>(c.ibcnt()));
    if (!text) return nullptr;
    return objectArray(env, {text, boxed(env, flag)});
}

GPIB_ENTRY(jobjectArray, ReadBinary, nullptr)(JNIEnv* env, jobject, jint ud, jint count, jint type) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    if (type < 0 || type > 5) {
        if (failed(c)) return failureArray(env, errorResult(c));
        return objectArray(env, {nullptr, boxed(env, 0), boxed(env, endFlag(c))});
    }
    const BinaryType& binary = kBinaryTypes[type];
    if (count < 0 || static_cast<unsigned long long>(count) * binary.size >
                         static_cast<unsigned long long>(std::numeric_limits<long>::max())) {
        return failureArray(env, -EARG);
    }
    jarray array = binary.make(env, count);
    if (!array) return nullptr;
    // Java made the array zero; only the bytes that arrive are copied in.
    const std::size_t byteCount = static_cast<std::size_t>(count) * binary.size;
    const auto bytes = readBuffer(byteCount);
    c.ibrd(ud, bytes.get(), static_cast<long>(byteCount));
    if (failed(c)) {
        env->DeleteLocalRef(array);
        return failureArray(env, errorResult(c));
    }
    const auto arrived = static_cast<std::size_t>(c.ibcnt());
    if (void* elements = env->GetPrimitiveArrayCritical(array, nullptr)) {
        if (arrived > 0) std::memcpy(elements, bytes.get(), arrived);
        env->ReleasePrimitiveArrayCritical(array, elements, 0);
    }
    const int elementsRead = static_cast<int>(c.ibcnt() / static_cast<long>(binary.size));
    return objectArray(env, {array, boxed(env, elementsRead), boxed(env, endFlag(c))});
}

GPIB_ENTRY(jint, WriteBinaryDouble, 0)(JNIEnv* env, jobject, jint ud, jdoubleArray data, jint, jint) {
    std::lock_guard lock(adaptorMutex);
    return writeBinary(env, ud, data, 8, 1);
}
GPIB_ENTRY(jint, WriteBinaryByte, 0)(JNIEnv* env, jobject, jint ud, jbyteArray data, jint, jint) {
    std::lock_guard lock(adaptorMutex);
    return writeBinary(env, ud, data, 1, 1);
}
GPIB_ENTRY(jint, WriteBinaryShort, 0)(JNIEnv* env, jobject, jint ud, jshortArray data, jint, jint) {
    std::lock_guard lock(adaptorMutex);
    return writeBinary(env, ud, data, 2, 2);
}
GPIB_ENTRY(jint, WriteBinaryInt, 0)(JNIEnv* env, jobject, jint ud, jintArray data, jint, jint) {
    std::lock_guard lock(adaptorMutex);
    return writeBinary(env, ud, data, 4, 4);
}
GPIB_ENTRY(jint, WriteBinaryFloat, 0)(JNIEnv* env, jobject, jint ud, jfloatArray data, jint, jint) {
    std::lock_guard lock(adaptorMutex);
    return writeBinary(env, ud, data, 4, 4);
}
GPIB_ENTRY(jint, WriteBinaryChar, 0)(JNIEnv* env, jobject, jint ud, jcharArray data, jint, jint) {
    std::lock_guard lock(adaptorMutex);
    return writeBinary(env, ud, data, 2, 1);
}

GPIB_ENTRY(jint, ReadBinaryByteAsync, 0)(JNIEnv*, jobject, jint, jint, jint) { return kAsynchronousNotSupported; }
GPIB_ENTRY(jint, WriteBinaryByteAsync, 0)(JNIEnv*, jobject, jint, jbyteArray, jint, jint) {
    return kAsynchronousNotSupported;
}
GPIB_ENTRY(jbyteArray, GetAsyncReadData, nullptr)(JNIEnv* env, jobject, jint, jint) { return env->NewByteArray(0); }
GPIB_ENTRY(jint, StopAsync, 0)(JNIEnv*, jobject, jint) { return 1; }
GPIB_ENTRY(jint, Lines, 0)(JNIEnv*, jobject, jint, jint, jint) { return 0; }
GPIB_ENTRY(jobjectArray, Find, nullptr)(JNIEnv*, jobject) { return nullptr; }

GPIB_ENTRY(jintArray, FindBoards, nullptr)(JNIEnv* env, jobject) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    const int ud = c.ibdev(0, 0, 0, 10, 1, 0);
    if (ud < 0) return nullptr;
    unsigned char info[12];
    c.readBoardInfo(info);
    const bool found = !failed(c);
    c.ibonl(ud, 0);  // the probe's descriptor is not kept
    if (!found) return nullptr;
    jintArray boards = env->NewIntArray(1);
    if (boards) {
        const jint first = 0;
        env->SetIntArrayRegion(boards, 0, 1, &first);
    }
    return boards;
}

GPIB_ENTRY(jobjectArray, FindInstruments, nullptr)(JNIEnv* env, jobject, jintArray boards, jobjectArray queries) {
    std::lock_guard lock(adaptorMutex);
    Controller& c = library();
    const jsize boardCount = boards ? env->GetArrayLength(boards) : 0;
    if (boardCount <= 0) return nullptr;
    std::vector<jint> boardNumbers(static_cast<std::size_t>(boardCount));
    env->GetIntArrayRegion(boards, 0, boardCount, boardNumbers.data());
    const jsize queryCount = queries ? env->GetArrayLength(queries) : 0;

    struct Found {
        int board;
        int address;
        std::vector<unsigned char> answer;
    };
    std::vector<Found> found;
    for (jint board : boardNumbers) {
        for (int address = 1; address <= 30 && found.size() < kMostInstruments; ++address) {
            const int ud = c.ibdev(board, address, 0, 10, 1, 0);
            if (ud < 0) continue;
            c.ibconfig(ud, 6, 1);
            bool answered = false;
            for (jsize q = 0; q < queryCount && !answered; ++q) {
                auto query = static_cast<jstring>(env->GetObjectArrayElement(queries, q));
                if (env->ExceptionCheck()) return nullptr;
                {
                    UtfText text(env, query);
                    c.ibwrt(ud, text.chars, text.chars ? text.length : 0);
                    if (failed(c)) {
                        c.ibloc(ud);
                    } else {
                        answered = true;
                        std::vector<unsigned char> buffer(256, 0);
                        c.ibrd(ud, buffer.data(), 100);
                        // A read that failed may not have reached its
                        // data phase, leaving the count of the write: its
                        // answer is what came before the first zero.
                        const std::size_t arrived =
                            failed(c) ? std::strlen(reinterpret_cast<const char*>(buffer.data()))
                                      : static_cast<std::size_t>(c.ibcnt());
                        buffer.resize(arrived);
                        found.push_back({board, address, std::move(buffer)});
                        c.ibloc(ud);
                    }
                }
                if (query) env->DeleteLocalRef(query);
            }
            // Every probed address gives its descriptor back, answered or not.
            c.ibonl(ud, 0);
        }
    }
    if (found.empty()) return nullptr;
    std::vector<jobject> entries;
    for (const Found& f : found) {
        entries.push_back(boxed(env, f.board));
        entries.push_back(boxed(env, f.address));
        entries.push_back(instrumentString(env, f.answer.data(), f.answer.size()));
        if (env->ExceptionCheck()) {
            for (jobject e : entries) {
                if (e) env->DeleteLocalRef(e);
            }
            return nullptr;
        }
    }
    return objectArray(env, entries);
}

GPIB_ENTRY(jstring, HwInfo, nullptr)(JNIEnv* env, jobject, jint kind) {
    const char* text = kind == 3 ? "gpib-32.dll" : kind == 4 ? "Advantech GPIB Driver" : "Advantech-488";
    return env->NewStringUTF(text);
}

GPIB_ENTRY(jstring, TranslateErrorCode, nullptr)(JNIEnv* env, jobject, jint, jint code) {
    return env->NewStringUTF(errorText(code));
}
