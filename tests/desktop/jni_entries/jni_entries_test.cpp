// The Java native methods are defined through the JNI entry guard
// (common/jni_entry.h): a C++ exception inside one, here thrown by the
// first call it makes of its environment, becomes the Java exception it
// maps to (OutOfMemoryError for memory, the library's exception class or
// none) and the method's failed result; nothing unwinds into the caller.
// The environment is the test's own: a table of functions, each of which
// throws, except those the guard itself uses to raise the Java exception.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <jni.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/library.h"
#include "test_support.h"

namespace {

// What the guard raised, and how the environment's next call fails.
struct Recorder {
    std::string lastClassFound;
    std::vector<std::string> thrownClasses;
    bool memory = false;
};
Recorder recorder;

// A JNIEnv whose every function but those of raising an exception (and of
// finding a class, which a method may ask for first) throws std::bad_alloc or
// std::runtime_error, as the recorder says.
class ThrowingEnv {
public:
    ThrowingEnv() {
        void** slots = reinterpret_cast<void**>(&table_);
        for (std::size_t i = 0; i < sizeof(table_) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&fail);
        table_.ExceptionCheck = [](JNIEnv*) -> jboolean { return JNI_FALSE; };
        table_.FindClass = [](JNIEnv*, const char* name) -> jclass {
            recorder.lastClassFound = name;
            return reinterpret_cast<jclass>(&recorder);
        };
        table_.ThrowNew = [](JNIEnv*, jclass, const char*) -> jint {
            recorder.thrownClasses.push_back(recorder.lastClassFound);
            return 0;
        };
        table_.DeleteLocalRef = [](JNIEnv*, jobject) {};
        env_.functions = &table_;
    }
    JNIEnv* env() { return &env_; }

private:
    static void fail() {
        if (recorder.memory) throw std::bad_alloc();
        throw std::runtime_error("the environment failed");
    }
    JNINativeInterface_ table_{};
    JNIEnv env_{};
};

template <class F>
F find(const char* library, const char* name) {
    static std::vector<void*> handles;
    void* handle = dlopen((korvel::test::stageBin() / library).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    handles.push_back(handle);
    auto f = reinterpret_cast<F>(handle ? dlsym(handle, name) : nullptr);
    EXPECT_NE(f, nullptr) << library << " " << name;
    return f;
}

const auto kAnObject = reinterpret_cast<jobject>(&recorder);
const auto kAString = reinterpret_cast<jstring>(&recorder);

TEST(JniEntries, AnExceptionInsideIsTheJavaExceptionAndTheFailedResult) {
    struct Case {
        const char* library;
        const char* method;
        // The library's exception class for an exception other than memory ("" for none).
        const char* otherClass;
        // Calls the method; true when its result is its failed one.
        std::function<bool(JNIEnv*)> callFails;
    } cases[] = {
        {"jdatafile.dll", "Java_com_ostrovane_kvwidgets_explorer_DFXFileUtils_nativeOpen", "",
         [](JNIEnv* env) {
             auto f = find<jlong (*)(JNIEnv*, jclass, jstring)>("jdatafile.dll",
                                                              "Java_com_ostrovane_kvwidgets_explorer_DFXFileUtils_nativeOpen");
             return f && f(env, nullptr, kAString) == 0;
         }},
        {"jworkerctl.dll", "getenv", "",
         [](JNIEnv* env) {
             auto f = find<jstring (*)(JNIEnv*, jclass, jstring)>(
                 "jworkerctl.dll", "Java_com_ostrovane_toolbox_fanrun_jworkerctl_NativeMethods_getenv");
             return f && f(env, nullptr, kAString) == nullptr;
         }},
        {"jworkerctl.dll", "printOutput", "",
         [](JNIEnv* env) {
             auto f = find<void (*)(JNIEnv*, jclass, jstring)>(
                 "jworkerctl.dll", "Java_com_ostrovane_toolbox_fanrun_jworkerctl_NativeMethods_printOutput");
             if (f) f(env, nullptr, kAString);
             return f != nullptr;
         }},
        {"jsysinfo.dll", "nativeGetCharEncoding", "java/lang/IllegalStateException",
         [](JNIEnv* env) {
             auto f = find<jstring (*)(JNIEnv*, jclass)>("jsysinfo.dll",
                                                         "Java_com_ostrovane_util_Jsysinfo_nativeGetCharEncoding");
             return f && f(env, nullptr) == nullptr;
         }},
        {"jfolderwatch.dll", "nativeCreateMonitorPeer", "",
         [](JNIEnv* env) {
             auto f = find<jlong (*)(JNIEnv*, jclass, jobject)>(
                 "jfolderwatch.dll",
                 "Java_com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor_nativeCreateMonitorPeer");
             return f && f(env, nullptr, kAnObject) == 0;
         }},
        {"gpibadapt.dll", "TranslateErrorCode", "java/lang/IllegalStateException",
         [](JNIEnv* env) {
             auto f = find<jstring (*)(JNIEnv*, jobject, jint, jint)>(
                 "gpibadapt.dll", "Java_com_ostrovane_toolbox_instrument_GpibADVANTECH_TranslateErrorCode");
             return f && f(env, nullptr, 0, -1) == nullptr;
         }},
        {"gpibadapt.dll", "GetAsyncReadData", "java/lang/IllegalStateException",
         [](JNIEnv* env) {
             auto f = find<jbyteArray (*)(JNIEnv*, jobject, jint, jint)>(
                 "gpibadapt.dll", "Java_com_ostrovane_toolbox_instrument_GpibADVANTECH_GetAsyncReadData");
             return f && f(env, nullptr, 0, 0) == nullptr;
         }},
    };
    ThrowingEnv env;
    for (const Case& c : cases) {
        for (bool memory : {true, false}) {
            SCOPED_TRACE(std::string(c.library) + " " + c.method + (memory ? " memory" : " other"));
            recorder = Recorder{};
            recorder.memory = memory;
            bool failed = false;
            EXPECT_NO_THROW(failed = c.callFails(env.env()));
            EXPECT_TRUE(failed);
            std::vector<std::string> expected;
            if (memory) expected = {"java/lang/OutOfMemoryError"};
            else if (*c.otherClass) expected = {c.otherClass};
            EXPECT_EQ(recorder.thrownClasses, expected);
        }
    }
}

}  // namespace
