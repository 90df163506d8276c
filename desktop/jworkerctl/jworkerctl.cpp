// The Java side of a parallel worker process: its command loop, environment
// variables, its standard streams, and the agreed exit codes (43: restart
// asked, 44: killed).
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "build_stamp.h"
#include "jni_entry.h"
#include "jworkerctl_natives.h"
#include "libovbridge.h"

KORVEL_BUILD_STAMP(jworkerctl, "Jan 19 2010");

namespace {

constexpr int kRestartExitCode = 43;
constexpr int kKillExitCode = 44;

void print(JNIEnv* env, jstring text, std::FILE* stream) {
    if (!text) return;
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (!chars) return;
    std::fprintf(stream, "%s", chars);
    std::fflush(stream);
    env->ReleaseStringUTFChars(text, chars);
}

}  // namespace

// The command loop runs the environment's C++ code: whatever it throws
// ends the call as a Java exception, never inside the virtual machine's
// frames. The other natives use only the C library.
JWORKERCTL_NATIVE(jint, mnParser)(JNIEnv* env, jclass) {
    return korvel::guardJniEntry(env, "java/lang/IllegalStateException", jint{0},
                                 [] { return static_cast<jint>(mnParser()); });
}

JWORKERCTL_NATIVE(jstring, getenv)(JNIEnv* env, jclass, jstring name) {
    if (!name) return nullptr;
    const char* chars = env->GetStringUTFChars(name, nullptr);
    if (!chars) return nullptr;
    const char* value = std::getenv(chars);
    env->ReleaseStringUTFChars(name, chars);
    return value ? env->NewStringUTF(value) : nullptr;
}

// Both ends skip exit handlers and library unloading, as the process is
// ended from outside; only standard output is flushed first.
JWORKERCTL_NATIVE(void, sendSIGTERM)(JNIEnv*, jclass) {
    std::fputs("Worker restarting...\n", stdout);
    std::fflush(stdout);
    _exit(kRestartExitCode);
}

JWORKERCTL_NATIVE(void, sendSIGKILL)(JNIEnv*, jclass) { _exit(kKillExitCode); }

JWORKERCTL_NATIVE(void, serviceIqm)(JNIEnv*, jclass) {}

JWORKERCTL_NATIVE(void, printOutput)(JNIEnv* env, jclass, jstring text) { print(env, text, stdout); }

JWORKERCTL_NATIVE(void, printError)(JNIEnv* env, jclass, jstring text) { print(env, text, stderr); }
