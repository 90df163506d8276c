// The desktop's current-folder monitor class on top of folderwatch: each
// Java monitor owns a native peer whose listener forwards the changes to the
// Java listener, from the monitor thread (attached for the call). A change
// that cannot be handed to Java costs the listener its watch, and it is
// told so.
//
// Every lookup is checked; once a Java exception is pending, nothing but
// the deletion of local references follows. No C++ exception leaves a
// native method.
#include "jfolderwatch.h"
#include "jni_entry.h"
#include "jni_text.h"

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

// The environment for a call into Java: the thread's own when it is
// attached, otherwise the thread is attached for the call and detached
// after it (an exception the call left is dropped with the detach).
class CallbackEnv {
public:
    CallbackEnv() {
        env_ = GetJNIEnvR();
        if (!env_) {
            env_ = kvjAttachCurrentThread();
            attached_ = env_ != nullptr;
        }
    }
    ~CallbackEnv() {
        if (!attached_) return;
        if (env_->ExceptionCheck()) env_->ExceptionClear();
        kvjDetachCurrentThread();
    }
    CallbackEnv(const CallbackEnv&) = delete;
    CallbackEnv& operator=(const CallbackEnv&) = delete;
    JNIEnv* get() const { return env_; }
    // Attached for this call: whatever exception is pending is this call's.
    bool attachedHere() const { return attached_; }

private:
    JNIEnv* env_ = nullptr;
    bool attached_ = false;
};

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
    explicit ListenerPeer(jobject listener) : listener_(listener) {}

    ~ListenerPeer() override {
        std::lock_guard lock(mutex_);
        CallbackEnv scope;
        if (scope.get() && listener_) scope.get()->DeleteGlobalRef(listener_);
        listener_ = nullptr;
    }

    void contentsChanged(const std::string& path) override {
        std::lock_guard lock(mutex_);
        if (!listener_ || disconnectTold_) return;
        CallbackEnv scope;
        JNIEnv* env = scope.get();
        if (env && !missedChange_) {
            try {
                if (tellChange(env, path)) return;
            } catch (...) {
                // Out of memory for the path: a change missed like any other.
            }
        }
        // Java could not be reached (no environment for this thread, or no
        // memory for the objects of the call): the listener is told that
        // the watch is lost as soon as it can be reached, and then gets
        // nothing more, rather than a change missed in silence.
        missedChange_ = true;
        if (env && scope.attachedHere()) env->ExceptionClear();
        if (env && !env->ExceptionCheck()) tellDisconnected(env);
    }

    void disconnected() override {
        std::lock_guard lock(mutex_);
        if (!listener_ || disconnectTold_) return;
        CallbackEnv scope;
        if (scope.get()) tellDisconnected(scope.get());
    }

private:
    // Looks up the method on the listener's own class: the monitor thread's
    // FindClass would ask the system class loader, which may know the
    // interface as another class (a listener of a loader of its own), or
    // not at all. Null when the lookup failed (an exception pending).
    jmethodID listenerMethod(JNIEnv* env, const char* method, const char* descriptor) {
        Local listenerClass(env, env->GetObjectClass(listener_));
        return listenerClass ? env->GetMethodID(listenerClass.get(), method, descriptor) : nullptr;
    }

    // False when the call could not be made; an exception the listener
    // throws is the listener's own, and the call counts as made.
    bool tellChange(JNIEnv* env, const std::string& path) {
        const jmethodID changed = listenerMethod(env, "contentsChanged", "(Ljava/io/File;)V");
        if (!changed) return false;
        Local fileClass(env, env->FindClass("java/io/File"));
        if (!fileClass) return false;
        jmethodID init = env->GetMethodID(fileClass.get(), "<init>", "(Ljava/lang/String;)V");
        if (!init) return false;
        // A name on disk may be any bytes: what is not UTF-8 reaches Java as
        // U+FFFD, as Java itself reads such a name.
        Local text(env, korvel::jnitext::javaString(env, path));
        if (!text) return false;
        Local file(env, env->NewObject(fileClass.get(), init, text.get()));
        if (!file) return false;
        env->CallVoidMethod(listener_, changed, file.get());
        return true;
    }

    // Under the peer lock; told once.
    void tellDisconnected(JNIEnv* env) {
        const jmethodID lost = listenerMethod(env, "disconnected", "()V");
        if (!lost) return;
        disconnectTold_ = true;
        env->CallVoidMethod(listener_, lost);
    }

    std::recursive_mutex mutex_;
    jobject listener_;
    // A change could not be handed to Java; the listener is owed
    // `disconnected`.
    bool missedChange_ = false;
    bool disconnectTold_ = false;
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
    jobject global = env->NewGlobalRef(listener);
    if (!global) return 0;
    const jlong handle = korvel::guardJniEntry(env, nullptr, jlong{0}, [&]() -> jlong {
        auto peer = std::make_unique<MonitorPeer>();
        peer->listener = std::make_shared<ListenerPeer>(global);
        global = nullptr;  // the listener peer owns it now
        peer->monitor = CurrentDirectoryMonitor::create(peer->listener);
        return static_cast<jlong>(reinterpret_cast<std::intptr_t>(peer.release()));
    });
    if (global) env->DeleteGlobalRef(global);
    return handle;
}

void Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_nativeDisposeMonitorPeer(JNIEnv* env, jclass,
                                                                                                    jlong handle) {
    std::unique_ptr<MonitorPeer> peer(peerOf(handle));
    if (!peer) return;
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
