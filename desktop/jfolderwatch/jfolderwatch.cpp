// The desktop's current-folder monitor class on top of folderwatch: each
// Java monitor owns a native peer whose listener forwards the changes to the
// Java listener, from the monitor thread. That thread is attached to the
// Java VM at its first call and stays attached until it ends.
//
// The changes cross into Java in runs, once per read of the monitor's queue
// rather than once per change: the peer keeps a run's paths as UTF-16 text
// and hands the text and the ends of its paths to a small class of its own,
// defined in the listener's class loader, whose one method makes each
// path's java.io.File and calls the listener's contentsChanged with it. A
// change then costs Java's own work on the File and the call, which the JIT
// compiles, instead of two calls in from native code and their objects. A
// run that cannot be handed to Java costs the listener its watch, and it is
// told so; a thread that cannot be attached (the Java heap full) waits
// until it can, rather than drop a change or the last `disconnected`.
//
// Every lookup is checked; once a Java exception is pending, nothing but
// the deletion of local references follows. No C++ exception leaves a
// native method.
#include "jfolderwatch.h"
#include "jni_entry.h"
#include "jni_text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_stamp.h"
#include "folderwatch.h"
#include "libkr_host.h"
#include "pxo.h"

KORVEL_BUILD_STAMP(jfolderwatch, "Jan 18 2010");

namespace {

// A thread's tie to the Java VM. A thread this library attached stays
// attached until it ends (attaching makes a Java thread object each time,
// the larger part of a change's cost when done per call), and is detached
// then; a thread attached by someone else (a Java thread calling a native)
// is used as it is. The environment is asked for on each call all the
// same, which is cheap: once the VM is gone (the program ending) there is
// none, and a call into it would never return.
class ThreadAttachment {
public:
    ~ThreadAttachment() {
        if (attached_) kvjDetachCurrentThread();
    }
    enum class Java { reached, cannotAttach, gone };
    // The thread's environment, attached when it is not (null when it
    // cannot be); `ours`: attached by this library, so that an exception
    // left pending on it is no caller's.
    JNIEnv* env(bool& ours, Java& state) {
        state = Java::reached;
        ours = attached_;
        if (JNIEnv* current = GetJNIEnvR()) return current;
        if (attached_) {
            state = Java::gone;
            return nullptr;
        }
        JNIEnv* made = kvjAttachCurrentThread();
        attached_ = made != nullptr;
        ours = attached_;
        if (!made) state = Java::cannotAttach;
        return made;
    }

private:
    bool attached_ = false;
};

thread_local ThreadAttachment threadAttachment;

// What callbacks waiting for Java to be reachable wait on, and whether the
// program is ending. Never destroyed: a thread may still wait on it while
// the program's objects are destroyed.
struct JavaWaits {
    std::mutex mutex;
    std::condition_variable changed;
    bool ending = false;
};

JavaWaits& javaWaits() {
    static JavaWaits* const waits = new JavaWaits;
    return *waits;
}

// Destroyed as the program ends: a callback waiting to attach the monitor
// thread gives up.
struct EndingNotice {
    ~EndingNotice() {
        JavaWaits& waits = javaWaits();
        std::lock_guard lock(waits.mutex);
        waits.ending = true;
        waits.changed.notify_all();
    }
} endingNotice;

// A local reference, deleted when the scope ends (allowed while an
// exception is pending).
template <typename T>
class Local {
public:
    Local(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ~Local() {
        if (ref_) env_->DeleteLocalRef(ref_);
    }
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    JNIEnv* env_;
    T ref_;
};

// The class that hands a run to the listener, as class-file bytes. In Java:
//
//   public final class ChangeRun {
//       public static void deliver(DirectoryListener listener, char[] text, int[] ends, AtomicBoolean disposed) {
//           int start = 0;
//           for (int i = 0; i < ends.length && !disposed.get(); i++) {
//               File file = new File(new String(text, start, ends[i] - start));
//               start = ends[i];
//               try {
//                   listener.contentsChanged(file);
//               } catch (Throwable ownFailure) {
//                   // the listener's own, dropped as a detach would
//               }
//           }
//       }
//   }
//
// Written out here rather than compiled, so that building the library
// needs no Java compiler. Class-file version 49, which the VM verifies by
// inference, without stack-map frames. What escapes `deliver` is an error
// of its own allocations (the Java heap full). The flag is the monitor's,
// set by its dispose: a run in progress ends at its next change, so that
// once the dispose has returned, at most the call the loop had already
// looked at the flag for may still begin, as `release` promises natively.
constexpr const char* kRunClassName = "korvel/jfolderwatch/ChangeRun";
constexpr const char* kListenerInterface = "com/ostrovane/kvwidgets/explorer/control/DirectoryListener";
constexpr const char* kDeliverSignature =
    "(Lcom/ostrovane/kvwidgets/explorer/control/DirectoryListener;[C[ILjava/util/concurrent/atomic/AtomicBoolean;)V";
constexpr const char* kFlagClass = "java/util/concurrent/atomic/AtomicBoolean";

class ClassFileWriter {
public:
    void u1(unsigned value) { bytes_.push_back(static_cast<unsigned char>(value)); }
    void u2(unsigned value) {
        u1(value >> 8);
        u1(value & 0xFF);
    }
    void u4(std::uint32_t value) {
        u2(value >> 16);
        u2(value & 0xFFFF);
    }
    void utf8(const char* text) {
        const std::string_view view(text);
        u1(1);
        u2(static_cast<unsigned>(view.size()));
        bytes_.insert(bytes_.end(), view.begin(), view.end());
    }
    void entry(unsigned tag, unsigned first) {
        u1(tag);
        u2(first);
    }
    void entry(unsigned tag, unsigned first, unsigned second) {
        entry(tag, first);
        u2(second);
    }
    void code(const std::vector<unsigned char>& ops) { bytes_.insert(bytes_.end(), ops.begin(), ops.end()); }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

std::vector<unsigned char> runClassBytes() {
    // Constant-pool tags, and the entries' indexes.
    enum : unsigned { kUtf8 = 1, kClass = 7, kMethodref = 10, kInterfaceMethodref = 11, kNameAndType = 12 };
    enum : unsigned {
        kThisName = 1, kThis, kObjectName, kObject, kFileName, kFile, kStringName, kString, kListenerName,
        kListener, kInit, kStringInitType, kStringInitNameType, kStringInit, kFileInitType, kFileInitNameType,
        kFileInit, kChangedName, kChangedType, kChangedNameType, kChanged, kDeliverName, kDeliverType, kCode,
        kFlagName, kFlag, kGetName, kGetType, kGetNameType, kGet, kPoolCount
    };
    ClassFileWriter out;
    out.u4(0xCAFEBABE);
    out.u2(0);   // minor version
    out.u2(49);  // major version
    out.u2(kPoolCount);
    out.utf8(kRunClassName);
    out.entry(kClass, kThisName);
    out.utf8("java/lang/Object");
    out.entry(kClass, kObjectName);
    out.utf8("java/io/File");
    out.entry(kClass, kFileName);
    out.utf8("java/lang/String");
    out.entry(kClass, kStringName);
    out.utf8(kListenerInterface);
    out.entry(kClass, kListenerName);
    out.utf8("<init>");
    out.utf8("([CII)V");
    out.entry(kNameAndType, kInit, kStringInitType);
    out.entry(kMethodref, kString, kStringInitNameType);
    out.utf8("(Ljava/lang/String;)V");
    out.entry(kNameAndType, kInit, kFileInitType);
    out.entry(kMethodref, kFile, kFileInitNameType);
    out.utf8("contentsChanged");
    out.utf8("(Ljava/io/File;)V");
    out.entry(kNameAndType, kChangedName, kChangedType);
    out.entry(kInterfaceMethodref, kListener, kChangedNameType);
    out.utf8("deliver");
    out.utf8(kDeliverSignature);
    out.utf8("Code");
    out.utf8(kFlagClass);
    out.entry(kClass, kFlagName);
    out.utf8("get");
    out.utf8("()Z");
    out.entry(kNameAndType, kGetName, kGetType);
    out.entry(kMethodref, kFlag, kGetNameType);
    out.u2(0x0031);  // public final super
    out.u2(kThis);
    out.u2(kObject);
    out.u2(0);  // interfaces
    out.u2(0);  // fields
    out.u2(1);  // methods
    out.u2(0x0009);  // public static
    out.u2(kDeliverName);
    out.u2(kDeliverType);
    out.u2(1);  // attributes: Code
    // Locals: 0 listener, 1 text, 2 ends, 3 disposed, 4 start, 5 i, 6 file.
    const std::vector<unsigned char> code = {
        0x03,              //  0 iconst_0
        0x36, 4,           //  1 istore 4            start = 0
        0x03,              //  3 iconst_0
        0x36, 5,           //  4 istore 5            i = 0
        0x15, 5,           //  6 iload 5             loop:
        0x2C,              //  8 aload_2
        0xBE,              //  9 arraylength
        0xA2, 0, 60,       // 10 if_icmpge 70        i < ends.length
        0x2D,              // 13 aload_3
        0xB6, 0, kGet,     // 14 invokevirtual disposed.get()
        0x9A, 0, 53,       // 17 ifne 70             not disposed of
        0xBB, 0, kFile,    // 20 new File
        0x59,              // 23 dup
        0xBB, 0, kString,  // 24 new String
        0x59,              // 27 dup
        0x2B,              // 28 aload_1             text
        0x15, 4,           // 29 iload 4             start
        0x2C,              // 31 aload_2
        0x15, 5,           // 32 iload 5
        0x2E,              // 34 iaload              ends[i]
        0x15, 4,           // 35 iload 4
        0x64,              // 37 isub                ends[i] - start
        0xB7, 0, kStringInit,  // 38 new String(text, start, length): the constructor
        0xB7, 0, kFileInit,    // 41 new File(path): the constructor
        0x3A, 6,           // 44 astore 6            file
        0x2C,              // 46 aload_2
        0x15, 5,           // 47 iload 5
        0x2E,              // 49 iaload
        0x36, 4,           // 50 istore 4            start = ends[i]
        0x2A,              // 52 aload_0             try {
        0x19, 6,           // 53 aload 6
        0xB9, 0, kChanged, 2, 0,  // 55 invokeinterface listener.contentsChanged(file)
        0xA7, 0, 4,        // 60 goto 64             }
        0x57,              // 63 pop                 catch (Throwable)
        0x84, 5, 1,        // 64 iinc 5 1            i++
        0xA7, 0xFF, 0xC3,  // 67 goto 6
        0xB1,              // 70 return
    };
    constexpr unsigned kExceptionTableEntries = 1;
    out.u2(kCode);
    out.u4(static_cast<std::uint32_t>(2 + 2 + 4 + code.size() + 2 + 8 * kExceptionTableEntries + 2));
    out.u2(8);  // max stack: File, File, String, String, char[], start, ends, i
    out.u2(7);  // max locals
    out.u4(static_cast<std::uint32_t>(code.size()));
    out.code(code);
    out.u2(kExceptionTableEntries);
    out.u2(52);  // from
    out.u2(60);  // to
    out.u2(63);  // handler
    out.u2(0);   // any throwable
    out.u2(0);   // Code's attributes
    out.u2(0);   // the class's attributes
    return out.bytes();
}

// The run class defined in a class loader (once each: a loader takes a
// class name once), kept weakly: a loader and its classes go together.
struct RunClasses {
    std::mutex mutex;
    std::vector<std::pair<jweak, jweak>> byLoader;  // loader, class
};

RunClasses& runClasses() {
    static RunClasses* const classes = new RunClasses;
    return *classes;
}

// The run class of the listener's class loader, defined there when it is
// not yet: there its DirectoryListener is the interface the listener
// implements, whatever loader the listener's classes come from. Null when
// Java failed (its exception then pending).
jclass runClassFor(JNIEnv* env, jclass listenerClass) {
    Local classClass(env, env->FindClass("java/lang/Class"));
    if (!classClass) return nullptr;
    const jmethodID loaderOf = env->GetMethodID(classClass.get(), "getClassLoader", "()Ljava/lang/ClassLoader;");
    if (!loaderOf) return nullptr;
    Local loader(env, env->CallObjectMethod(listenerClass, loaderOf));
    if (env->ExceptionCheck()) return nullptr;
    RunClasses& classes = runClasses();
    std::lock_guard lock(classes.mutex);
    for (auto it = classes.byLoader.begin(); it != classes.byLoader.end();) {
        auto& [knownLoader, knownClass] = *it;
        if (env->IsSameObject(knownLoader, nullptr)) {
            // Its loader was collected, and the class with it.
            env->DeleteWeakGlobalRef(knownLoader);
            env->DeleteWeakGlobalRef(knownClass);
            it = classes.byLoader.erase(it);
            continue;
        }
        if (loader && env->IsSameObject(knownLoader, loader.get())) {
            if (auto found = static_cast<jclass>(env->NewLocalRef(knownClass))) return found;
        }
        ++it;
    }
    const auto bytes = runClassBytes();
    jclass defined = env->DefineClass(kRunClassName, loader.get(), reinterpret_cast<const jbyte*>(bytes.data()),
                                      static_cast<jsize>(bytes.size()));
    if (!defined) return nullptr;
    if (loader) {
        jweak weakLoader = env->NewWeakGlobalRef(loader.get());
        jweak weakClass = env->NewWeakGlobalRef(defined);
        if (weakLoader && weakClass) {
            classes.byLoader.emplace_back(weakLoader, weakClass);
        } else {
            if (weakLoader) env->DeleteWeakGlobalRef(weakLoader);
            if (weakClass) env->DeleteWeakGlobalRef(weakClass);
        }
    }
    return defined;
}

// How much of a run the peer keeps before it hands it over: a long run (a
// large tree moved in) goes in parts.
constexpr std::size_t kRunChanges = 4096;
constexpr std::size_t kRunUnits = std::size_t{1} << 20;

class ListenerPeer final : public DirectoryListener, public DirectoryChangeRuns {
public:
    // Looked up on the Java thread that makes the peer, on the listener's
    // own class and loader: the monitor thread's FindClass would ask the
    // system class loader, which may know the interface as another class (a
    // listener of a loader of its own), or not at all. Null when a lookup
    // failed (its exception then pending).
    static std::shared_ptr<ListenerPeer> make(JNIEnv* env, jobject listener) {
        Local listenerClass(env, env->GetObjectClass(listener));
        if (!listenerClass) return nullptr;
        const jmethodID lost = env->GetMethodID(listenerClass.get(), "disconnected", "()V");
        if (!lost) return nullptr;
        Local runClass(env, runClassFor(env, listenerClass.get()));
        if (!runClass) return nullptr;
        const jmethodID deliver = env->GetStaticMethodID(runClass.get(), "deliver", kDeliverSignature);
        if (!deliver) return nullptr;
        Local flagClass(env, env->FindClass(kFlagClass));
        if (!flagClass) return nullptr;
        const jmethodID makeFlag = env->GetMethodID(flagClass.get(), "<init>", "()V");
        const jmethodID setFlag = makeFlag ? env->GetMethodID(flagClass.get(), "set", "(Z)V") : nullptr;
        if (!setFlag) return nullptr;
        Local flag(env, env->NewObject(flagClass.get(), makeFlag));
        if (!flag) return nullptr;
        auto peer = std::make_shared<ListenerPeer>();
        peer->listener_ = env->NewGlobalRef(listener);
        peer->runClass_ = static_cast<jclass>(env->NewGlobalRef(runClass.get()));
        peer->disposedFlag_ = env->NewGlobalRef(flag.get());
        // The peer's destructor frees what was made.
        if (!peer->listener_ || !peer->runClass_ || !peer->disposedFlag_) return nullptr;
        peer->setFlag_ = setFlag;
        peer->disconnected_ = lost;
        peer->deliver_ = deliver;
        return peer;
    }

    // Nobody else holds the peer any more: no lock to take.
    ~ListenerPeer() override {
        bool ours = false;
        ThreadAttachment::Java state;
        JNIEnv* env = threadAttachment.env(ours, state);
        if (!env) return;
        if (listener_) env->DeleteGlobalRef(listener_);
        if (runClass_) env->DeleteGlobalRef(runClass_);
        if (disposedFlag_) env->DeleteGlobalRef(disposedFlag_);
    }

    void contentsChanged(const std::string& path) override {
        std::lock_guard lock(mutex_);
        if (!listener_ || disconnectTold_ || disposed_.load()) return;
        try {
            keep(path);
        } catch (...) {
            // Out of memory for the path: a change missed like any other.
            missedChange_ = true;
        }
        if (ends_.size() >= kRunChanges || text_.size() >= kRunUnits) handOver();
    }

    void runEnded() override {
        std::lock_guard lock(mutex_);
        handOver();
    }

    void disconnected() override {
        std::lock_guard lock(mutex_);
        // The changes before the loss first.
        handOver();
        if (!listener_ || disconnectTold_ || disposed_.load()) return;
        bool ours = false;
        if (JNIEnv* env = javaFor(ours)) tellDisconnected(env, ours);
    }

    // The Java monitor is disposed of (on the Java thread `env` is of):
    // nothing more is handed over, a run being handed over ends before its
    // next change, and a callback waiting for Java gives up. Both flags are
    // set before the native monitor is released, so that the call the
    // monitor thread may be making as this returns is its last.
    void dispose(JNIEnv* env) {
        {
            JavaWaits& waits = javaWaits();
            std::lock_guard lock(waits.mutex);
            disposed_.store(true);
            waits.changed.notify_all();
        }
        // A volatile write in Java: the run's loop reads it before each call.
        env->CallVoidMethod(disposedFlag_, setFlag_, JNI_TRUE);
    }

private:
    // The path as UTF-16 after the others of the run. A name on disk may be
    // any bytes: what is not UTF-8 reaches Java as U+FFFD per maximal
    // subpart, as Java itself reads such a name.
    void keep(const std::string& path) {
        const std::size_t had = text_.size();
        if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            text_.insert(text_.end(), path.begin(), path.end());
        } else {
            text_.resize(had + korvel::kr::decodeUtf8(path, nullptr));
            korvel::kr::decodeUtf8(path, text_.data() + had);
        }
        if (text_.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("run too long for Java");
        ends_.push_back(static_cast<jint>(text_.size()));
    }

    // Under the peer lock: the run kept so far, handed to Java in one call.
    void handOver() {
        if (ends_.empty() && !missedChange_) return;
        if (!listener_ || disconnectTold_ || disposed_.load()) {
            forgetRun();
            return;
        }
        bool ours = false;
        JNIEnv* env = javaFor(ours);
        if (!env) {
            forgetRun();
            return;
        }
        if (!missedChange_ && !ends_.empty() && !callDeliver(env)) missedChange_ = true;
        forgetRun();
        if (!missedChange_) return;
        // Java had no memory for the run's objects: the listener is told
        // that the watch is lost as soon as it can be reached, and then gets
        // nothing more, rather than a change missed in silence.
        if (ours && env->ExceptionCheck()) env->ExceptionClear();
        if (!env->ExceptionCheck()) tellDisconnected(env, ours);
    }

    // False when the run could not be handed over (an exception of Java's
    // allocations then pending); what the listener throws stays inside the
    // run class, its own.
    bool callDeliver(JNIEnv* env) {
        const auto units = static_cast<jsize>(text_.size()), count = static_cast<jsize>(ends_.size());
        Local text(env, env->NewCharArray(units));
        if (!text) return false;
        env->SetCharArrayRegion(text.get(), 0, units, reinterpret_cast<const jchar*>(text_.data()));
        Local ends(env, env->NewIntArray(count));
        if (!ends) return false;
        env->SetIntArrayRegion(ends.get(), 0, count, ends_.data());
        env->CallStaticVoidMethod(runClass_, deliver_, listener_, text.get(), ends.get(), disposedFlag_);
        return !env->ExceptionCheck();
    }

    void forgetRun() {
        text_.clear();
        ends_.clear();
        // Long runs leave no large buffers behind.
        if (text_.capacity() > kRunUnits) text_.shrink_to_fit();
    }

    // The calling thread's environment. A thread that cannot be attached
    // (Java has no memory for its thread object) tries again, waiting a
    // little longer each time, until it can, or the monitor is disposed of,
    // or the program ends (null then): the change or the loss it carries
    // is not dropped.
    JNIEnv* javaFor(bool& ours) {
        auto wait = std::chrono::milliseconds(10);
        JavaWaits& waits = javaWaits();
        for (;;) {
            ThreadAttachment::Java state;
            JNIEnv* env = threadAttachment.env(ours, state);
            if (state != ThreadAttachment::Java::cannotAttach) return env;
            std::unique_lock lock(waits.mutex);
            if (waits.changed.wait_for(lock, wait, [&] { return disposed_.load() || waits.ending; })) return nullptr;
            wait = std::min(wait * 2, std::chrono::milliseconds(1000));
        }
    }

    // Under the peer lock; told once.
    void tellDisconnected(JNIEnv* env, bool ours) {
        disconnectTold_ = true;
        env->CallVoidMethod(listener_, disconnected_);
        if (ours && env->ExceptionCheck()) env->ExceptionClear();
    }

    // Serialises the peer's callbacks; recursive, as a Java listener may
    // bring about a call of its own peer on the same thread (a change of
    // folder that loses the watch, told inside the call).
    std::recursive_mutex mutex_;
    jobject listener_ = nullptr;
    jclass runClass_ = nullptr;
    jmethodID disconnected_ = nullptr;
    jmethodID deliver_ = nullptr;
    // The Java monitor's disposal as the run class sees it (an AtomicBoolean).
    jobject disposedFlag_ = nullptr;
    jmethodID setFlag_ = nullptr;
    // The run kept: its paths one after the other, and where each ends.
    std::u16string text_;
    std::vector<jint> ends_;
    // A change could not be handed to Java; the listener is owed
    // `disconnected`.
    bool missedChange_ = false;
    bool disconnectTold_ = false;
    std::atomic<bool> disposed_{false};
};

struct MonitorPeer {
    std::shared_ptr<ListenerPeer> listener;
    std::shared_ptr<CurrentDirectoryMonitor> monitor;
};

MonitorPeer* peerOf(jlong handle) { return reinterpret_cast<MonitorPeer*>(static_cast<std::intptr_t>(handle)); }

// The File's absolute path as UTF-8; none when a call failed (an exception
// may then be pending).
std::optional<std::string> fileToUtf8Path(JNIEnv* env, jobject file) {
    Local fileClass(env, env->FindClass("java/io/File"));
    if (!fileClass) return std::nullopt;
    jmethodID absolute = env->GetMethodID(fileClass.get(), "getAbsolutePath", "()Ljava/lang/String;");
    if (!absolute) return std::nullopt;
    Local path(env, static_cast<jstring>(env->CallObjectMethod(file, absolute)));
    if (env->ExceptionCheck() || !path) return std::nullopt;
    return korvel::jnitext::utf8(env, path.get());
}

template <typename Change>
void changeExplicitSubdirectory(JNIEnv* env, jlong handle, jobject file, Change change) {
    MonitorPeer* peer = peerOf(handle);
    if (!peer || !file) return;
    const auto path = fileToUtf8Path(env, file);
    if (!path) return;
    change(*peer->monitor, *path);
}

}  // namespace

// Each method runs under the guard of common/jni_entry.h: a failed
// allocation is OutOfMemoryError, any other failure the answer for none.
#define JFOLDERWATCH_ENTRY(result, name, failed) \
    KORVEL_JNI_ENTRY(result, Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_##name, nullptr, failed)

JFOLDERWATCH_ENTRY(jlong, nativeCreateMonitorPeer, 0)(JNIEnv* env, jclass, jobject listener) {
    if (!listener) return 0;
    auto peer = std::make_unique<MonitorPeer>();
    peer->listener = ListenerPeer::make(env, listener);
    if (!peer->listener) return 0;
    peer->monitor = CurrentDirectoryMonitor::create(peer->listener);
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(peer.release()));
}

// Returns at once: the release waits for no thread (the monitor thread may
// be held by a listener that waits for this very thread). A run of this
// monitor's being handed over now ends at its next change: once this has
// returned, at most the one call the monitor thread was already making may
// still begin, and none after it.
JFOLDERWATCH_ENTRY(void, nativeDisposeMonitorPeer, )(JNIEnv* env, jclass, jlong handle) {
    std::unique_ptr<MonitorPeer> peer(peerOf(handle));
    if (!peer) return;
    peer->listener->dispose(env);
    CurrentDirectoryMonitor::release(peer->monitor);
}

JFOLDERWATCH_ENTRY(void, nativeAddExplicitSubdirectory, )(JNIEnv* env, jclass, jlong handle, jobject file) {
    changeExplicitSubdirectory(env, handle, file, [](CurrentDirectoryMonitor& m, const std::string& p) {
        m.addExplicitSubdirectory(p);
    });
}

JFOLDERWATCH_ENTRY(void, nativeRemoveExplicitSubdirectory, )(JNIEnv* env, jclass, jlong handle, jobject file) {
    changeExplicitSubdirectory(env, handle, file, [](CurrentDirectoryMonitor& m, const std::string& p) {
        m.removeExplicitSubdirectory(p);
    });
}
