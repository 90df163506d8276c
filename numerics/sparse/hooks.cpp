// The sparse libraries' hooks, installed once when the library is loaded.
// Every installed function is a non-raising one: the hooks run inside C
// code, so an allocation failure comes back as null and the library reports
// it through its own status.
#include <new>

#include "libbk.h"
#include "mathutil.h"
#include "sparse_core.h"

namespace korvel::numfactor {

double hypotHook(double a, double b) { return muFdlibm_hypot(a, b); }

namespace {

// Static storage for one bootstrap instance: constructed by its
// initialiser, destroyed with the library.
template <class T>
class BootstrapSlot {
public:
    constexpr BootstrapSlot() = default;
    ~BootstrapSlot() {
        if (constructed_) object().~T();
    }
    T& object() { return *std::launder(reinterpret_cast<T*>(storage_)); }

    bool initialise() {
        if (running_) return true;
        ++static_ref_okay;
        running_ = true;
        if (!constructed_) {
            new (storage_) T();
            constructed_ = true;
        }
        running_ = false;
        return true;
    }

private:
    alignas(T) unsigned char storage_[sizeof(T)] = {};
    bool running_ = false;
    bool constructed_ = false;
};

BootstrapSlot<BootstrapUMFPACK> umfpackSlot;
BootstrapSlot<BootstrapCSparse> csparseSlot;

}  // namespace
}  // namespace korvel::numfactor

BootstrapUMFPACK::BootstrapUMFPACK() noexcept {
    SuiteSparse_config.malloc_func = krMallocEx;
    SuiteSparse_config.free_func = krFreeEx;
    SuiteSparse_config.calloc_func = krCallocEx;
    SuiteSparse_config.realloc_func = krReallocEx;
    SuiteSparse_config.printf_func = bkPrintf;
    SuiteSparse_config.hypot_func = korvel::numfactor::hypotHook;
    SuiteSparse_config.divcomplex_func = DivideComplex;
}

BootstrapCSparse::BootstrapCSparse() noexcept = default;

BootstrapUMFPACK& bootstrapUMFPACK = korvel::numfactor::umfpackSlot.object();
BootstrapCSparse& bootstrapCSparse = korvel::numfactor::csparseSlot.object();

bool init_bootstrapUMFPACK(int) { return korvel::numfactor::umfpackSlot.initialise(); }
bool init_bootstrapCSparse(int) { return korvel::numfactor::csparseSlot.initialise(); }

namespace {
[[maybe_unused]] const bool umfpackBootstrapped = init_bootstrapUMFPACK(1);
[[maybe_unused]] const bool csparseBootstrapped = init_bootstrapCSparse(1);
}  // namespace
