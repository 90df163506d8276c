// The Java side of a parallel worker process: its command loop, environment
// variables, its standard streams, and the agreed exit codes (43: restart
// asked, 44: killed).
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "build_stamp.h"
#include "jni_entry.h"
#include "jni_text.h"
#include "jworkerctl_natives.h"
#include "libovbridge.h"

KORVEL_BUILD_STAMP(jworkerctl, "Jan 19 2010");

namespace {

constexpr int kRestartExitCode = 43;
constexpr int kKillExitCode = 44;

// The text's UTF-8 written whole ("%s" would end it at a NUL): text for
// the stream, never a format.
void print(JNIEnv* env, jstring text, std::FILE* stream) {
    const auto bytes = korvel::jnitext::utf8(env, text);
    if (!bytes) return;
    std::fwrite(bytes->data(), 1, bytes->size(), stream);
    std::fflush(stream);
}

}  // namespace

// The command loop runs the environment's C++ code: whatever it throws
// ends the call as a Java exception, never inside the virtual machine's
// frames. The others end a failed allocation as OutOfMemoryError and any
// other failure as their answer for none.
#define JWORKERCTL_ENTRY(result, name, exceptionClass, failed) \
    KORVEL_JNI_ENTRY(result, Java_com_ostrovane_toolbox_fanrun_jworkerctl_NativeMethods_##name, exceptionClass, failed)

JWORKERCTL_ENTRY(jint, mnParser, "java/lang/IllegalStateException", 0)(JNIEnv*, jclass) {
    return static_cast<jint>(mnParser());
}

// A name holding a NUL or '=' names no variable: it is not taken for its
// start, nor matched against the start of another variable's value. Nor
// does one holding an unpaired surrogate, which has no UTF-8.
JWORKERCTL_ENTRY(jstring, getenv, nullptr, nullptr)(JNIEnv* env, jclass, jstring name) {
    const auto key = korvel::jnitext::utf8Name(env, name);
    if (!key || key->find_first_of(std::string_view("=\0", 2)) != std::string::npos) return nullptr;
    const char* value = std::getenv(key->c_str());
    return value ? korvel::jnitext::javaString(env, value) : nullptr;
}

// Both ends skip exit handlers and library unloading, as the process is
// ended from outside; only standard output is flushed first.
JWORKERCTL_ENTRY(void, sendSIGTERM, nullptr, )(JNIEnv*, jclass) {
    std::fputs("Worker restarting...\n", stdout);
    std::fflush(stdout);
    _exit(kRestartExitCode);
}

JWORKERCTL_ENTRY(void, sendSIGKILL, nullptr, )(JNIEnv*, jclass) { _exit(kKillExitCode); }

JWORKERCTL_ENTRY(void, serviceIqm, nullptr, )(JNIEnv*, jclass) {}

JWORKERCTL_ENTRY(void, printOutput, nullptr, )(JNIEnv* env, jclass, jstring text) { print(env, text, stdout); }

JWORKERCTL_ENTRY(void, printError, nullptr, )(JNIEnv* env, jclass, jstring text) { print(env, text, stderr); }
