#include "pxo.h"

#include <dlfcn.h>

#include <vector>

#include "libkr_host.h"

namespace {

// The process's virtual machine, asked of the loaded JVM library: this
// library never links it, so it loads in processes without Java too.
JavaVM* virtualMachine() {
    using GetCreated = jint(JNICALL*)(JavaVM**, jsize, jsize*);
    auto getCreated = reinterpret_cast<GetCreated>(dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs"));
    if (!getCreated) return nullptr;
    JavaVM* vm = nullptr;
    jsize count = 0;
    if (getCreated(&vm, 1, &count) != JNI_OK || count < 1) return nullptr;
    return vm;
}

}  // namespace

JNIEnv* GetJNIEnvR(void) {
    JavaVM* vm = virtualMachine();
    void* env = nullptr;
    if (!vm || vm->GetEnv(&env, JNI_VERSION_1_8) != JNI_OK) return nullptr;
    return static_cast<JNIEnv*>(env);
}

JNIEnv* kvjAttachCurrentThread(void) {
    JavaVM* vm = virtualMachine();
    void* env = nullptr;
    if (!vm || vm->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK) return nullptr;
    return static_cast<JNIEnv*>(env);
}

void kvjDetachCurrentThread(void) {
    if (JavaVM* vm = virtualMachine()) vm->DetachCurrentThread();
}

jobject jCreateKVArrayRef(JNIEnv* env, const krArray* array) {
    if (!env || !array || krIsSparse(array)) return nullptr;
    const krClassID cls = krGetClassID(array);
    if (!(krIsNumeric(array) || cls == krLOGICAL_CLASS || cls == krCHAR_CLASS)) return nullptr;
    const std::size_t n = krGetNumberOfElements(array);
    if (n > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    std::vector<jdouble> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = static_cast<jdouble>(korvel::kr::elementValue(cls, krGetData(array), i));
    }
    jdoubleArray result = env->NewDoubleArray(static_cast<jsize>(n));
    if (result && n) env->SetDoubleArrayRegion(result, 0, static_cast<jsize>(n), values.data());
    return result;
}
