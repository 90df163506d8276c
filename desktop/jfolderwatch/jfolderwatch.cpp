// The desktop's current-folder monitor class on top of folderwatch: each
// Java monitor owns a native peer whose listener forwards the changes to the
// Java listener, from the monitor thread. That thread is attached to the
// Java VM at its first call and stays attached until it ends, and the
// listener's methods and java.io.File's constructor are looked up once,
// when the peer is made: a change costs the objects it hands over and the
// call, nothing more. A change that cannot be handed to Java costs the
// listener its watch, and it is told so; a thread that cannot be attached
// (the Java heap full) waits until it can, rather than drop a change or
// the last `disconnected`.
//
// Every lookup is checked; once a Java exception is pending, nothing but
// the deletion of local references follows. No C++ exception leaves a
// native method.
#include "jfolderwatch.h"
#include "jni_entry.h"
#include "jni_text.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "build_stamp.h"
#include "folderwatch.h"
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

// Destroyed as the program ends, before the monitor's own objects (this
// library depends on it), whose destruction waits for the monitor thread:
// a callback waiting to attach that thread gives up.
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

class ListenerPeer final : public DirectoryListener {
public:
    // Looked up on the Java thread that makes the peer; the listener's
    // methods on the listener's own class: the monitor thread's FindClass
    // would ask the system class loader, which may know the interface as
    // another class (a listener of a loader of its own), or not at all.
    // Null when a lookup failed (its exception then pending).
    static std::shared_ptr<ListenerPeer> make(JNIEnv* env, jobject listener) {
        Local listenerClass(env, env->GetObjectClass(listener));
        if (!listenerClass) return nullptr;
        const jmethodID changed = env->GetMethodID(listenerClass.get(), "contentsChanged", "(Ljava/io/File;)V");
        if (!changed) return nullptr;
        const jmethodID lost = env->GetMethodID(listenerClass.get(), "disconnected", "()V");
        if (!lost) return nullptr;
        Local fileClass(env, env->FindClass("java/io/File"));
        if (!fileClass) return nullptr;
        const jmethodID init = env->GetMethodID(fileClass.get(), "<init>", "(Ljava/lang/String;)V");
        if (!init) return nullptr;
        auto peer = std::make_shared<ListenerPeer>();
        peer->listener_ = env->NewGlobalRef(listener);
        peer->fileClass_ = static_cast<jclass>(env->NewGlobalRef(fileClass.get()));
        if (!peer->listener_ || !peer->fileClass_) return nullptr;  // the peer's destructor frees what was made
        peer->contentsChanged_ = changed;
        peer->disconnected_ = lost;
        peer->fileInit_ = init;
        return peer;
    }

    ~ListenerPeer() override {
        std::lock_guard lock(mutex_);
        bool ours = false;
        ThreadAttachment::Java state;
        JNIEnv* env = threadAttachment.env(ours, state);
        if (!env) return;
        if (listener_) env->DeleteGlobalRef(listener_);
        if (fileClass_) env->DeleteGlobalRef(fileClass_);
        listener_ = nullptr;
        fileClass_ = nullptr;
    }

    void contentsChanged(const std::string& path) override {
        std::lock_guard lock(mutex_);
        if (!listener_ || disconnectTold_) return;
        bool ours = false;
        JNIEnv* env = javaFor(ours);
        if (!env) return;
        if (!missedChange_) {
            try {
                if (tellChange(env, path)) {
                    // The listener's own exception, dropped as a detach would.
                    if (ours && env->ExceptionCheck()) env->ExceptionClear();
                    return;
                }
            } catch (...) {
                // Out of memory for the path: a change missed like any other.
            }
        }
        // Java had no memory for the objects of the call: the listener is
        // told that the watch is lost as soon as it can be reached, and then
        // gets nothing more, rather than a change missed in silence.
        missedChange_ = true;
        if (ours && env->ExceptionCheck()) env->ExceptionClear();
        if (!env->ExceptionCheck()) tellDisconnected(env, ours);
    }

    void disconnected() override {
        std::lock_guard lock(mutex_);
        if (!listener_ || disconnectTold_) return;
        bool ours = false;
        if (JNIEnv* env = javaFor(ours)) tellDisconnected(env, ours);
    }

    // The Java monitor is disposed of: a callback waiting for Java gives up.
    void dispose() {
        JavaWaits& waits = javaWaits();
        std::lock_guard lock(waits.mutex);
        disposed_ = true;
        waits.changed.notify_all();
    }

private:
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
            if (waits.changed.wait_for(lock, wait, [&] { return disposed_ || waits.ending; })) return nullptr;
            wait = std::min(wait * 2, std::chrono::milliseconds(1000));
        }
    }

    // False when the call could not be made; an exception the listener
    // throws is the listener's own, and the call counts as made.
    bool tellChange(JNIEnv* env, const std::string& path) {
        // A name on disk may be any bytes: what is not UTF-8 reaches Java as
        // U+FFFD, as Java itself reads such a name.
        Local text(env, korvel::jnitext::javaString(env, path));
        if (!text) return false;
        Local file(env, env->NewObject(fileClass_, fileInit_, text.get()));
        if (!file) return false;
        env->CallVoidMethod(listener_, contentsChanged_, file.get());
        return true;
    }

    // Under the peer lock; told once.
    void tellDisconnected(JNIEnv* env, bool ours) {
        disconnectTold_ = true;
        env->CallVoidMethod(listener_, disconnected_);
        if (ours && env->ExceptionCheck()) env->ExceptionClear();
    }

    std::recursive_mutex mutex_;
    jobject listener_ = nullptr;
    jclass fileClass_ = nullptr;
    jmethodID contentsChanged_ = nullptr;
    jmethodID disconnected_ = nullptr;
    jmethodID fileInit_ = nullptr;
    // A change could not be handed to Java; the listener is owed
    // `disconnected`.
    bool missedChange_ = false;
    bool disconnectTold_ = false;
    bool disposed_ = false;  // under javaWaits().mutex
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
    korvel::guardJniEntry(env, nullptr, [&] {
        MonitorPeer* peer = peerOf(handle);
        if (!peer || !file) return;
        const auto path = fileToUtf8Path(env, file);
        if (!path) return;
        change(*peer->monitor, *path);
    });
}

}  // namespace

jlong Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_nativeCreateMonitorPeer(JNIEnv* env,
                                                                                                   jclass,
                                                                                                   jobject listener) {
    if (!listener) return 0;
    return korvel::guardJniEntry(env, nullptr, jlong{0}, [&]() -> jlong {
        auto peer = std::make_unique<MonitorPeer>();
        peer->listener = ListenerPeer::make(env, listener);
        if (!peer->listener) return 0;
        peer->monitor = CurrentDirectoryMonitor::create(peer->listener);
        return static_cast<jlong>(reinterpret_cast<std::intptr_t>(peer.release()));
    });
}

void Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_nativeDisposeMonitorPeer(JNIEnv* env, jclass,
                                                                                                    jlong handle) {
    std::unique_ptr<MonitorPeer> peer(peerOf(handle));
    if (!peer) return;
    peer->listener->dispose();
    korvel::guardJniEntry(env, nullptr, [&] { CurrentDirectoryMonitor::release(peer->monitor); });
}

void Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_nativeAddExplicitSubdirectory(
    JNIEnv* env, jclass, jlong handle, jobject file) {
    changeExplicitSubdirectory(env, handle, file, [](CurrentDirectoryMonitor& m, const std::string& p) {
        m.addExplicitSubdirectory(p);
    });
}

void Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_nativeRemoveExplicitSubdirectory(
    JNIEnv* env, jclass, jlong handle, jobject file) {
    changeExplicitSubdirectory(env, handle, file, [](CurrentDirectoryMonitor& m, const std::string& p) {
        m.removeExplicitSubdirectory(p);
    });
}
