#include "pxo.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "entry_guard.h"
#include "libkr_host.h"

namespace {

using GetCreatedVMs = jint (*)(JavaVM**, jsize, jsize*);

// The VM's own lookup, found once the VM's library is loaded (it is never
// unloaded) and kept: a search of every loaded library for each call would
// cost a callback more than the call itself.
GetCreatedVMs createdVmsLookup() {
    static std::atomic<GetCreatedVMs> kept{nullptr};
    GetCreatedVMs find = kept.load(std::memory_order_acquire);
    if (find) return find;
    find = reinterpret_cast<GetCreatedVMs>(dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs"));
    if (!find) {
        if (void* jvm = dlopen("libjvm.so", RTLD_NOW | RTLD_NOLOAD)) {
            find = reinterpret_cast<GetCreatedVMs>(dlsym(jvm, "JNI_GetCreatedJavaVMs"));
            dlclose(jvm);
        }
    }
    if (find) kept.store(find, std::memory_order_release);
    return find;
}

// The VM asked every time rather than kept: after it is destroyed the
// lookup reports none, where a kept pointer would lead into a VM that is
// gone.
JavaVM* processVm() {
    const GetCreatedVMs find = createdVmsLookup();
    JavaVM* vm = nullptr;
    jsize count = 0;
    if (!find || find(&vm, 1, &count) != JNI_OK || count < 1) return nullptr;
    return vm;
}

JNIEnv* environmentBody(void) {
    JavaVM* vm = processVm();
    void* env = nullptr;
    if (!vm || vm->GetEnv(&env, JNI_VERSION_1_8) != JNI_OK) return nullptr;
    return static_cast<JNIEnv*>(env);
}

JNIEnv* attachBody(void) {
    JavaVM* vm = processVm();
    void* env = nullptr;
    if (!vm || vm->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK) return nullptr;
    return static_cast<JNIEnv*>(env);
}

void detachBody(void) {
    if (JavaVM* vm = processVm()) vm->DetachCurrentThread();
}

jobject arrayRefBody(JNIEnv* env, const krArray* array) {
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

}  // namespace

// Each entry is defined through the entry guard: whatever fails inside is
// the entry's own failure, no environment (null), no array (null).
KORVEL_GUARDED_ENTRY(GetJNIEnvR, environmentBody, nullptr)
KORVEL_GUARDED_ENTRY(kvjAttachCurrentThread, attachBody, nullptr)
KORVEL_GUARDED_ENTRY(kvjDetachCurrentThread, detachBody, 0)
KORVEL_GUARDED_ENTRY(jCreateKVArrayRef, arrayRefBody, nullptr)
