#pragma once
// One call's use of the process-wide CHOLMOD instance, and owners of the
// objects CHOLMOD and SuiteSparseQR hand out, freed on every way out.
#include "cholmod.h"
#include "mathcore.h"

namespace korvel::numfactor {

// Defaults at the start; the workspace released at the end.
class CholmodSession {
public:
    CholmodSession() : instance_(BootstrapCHOLMOD::GetCHOLMODInstance()) { instance_->set_defaults(); }
    ~CholmodSession() { instance_->cleanup(); }
    CholmodSession(const CholmodSession&) = delete;
    CholmodSession& operator=(const CholmodSession&) = delete;
    BootstrapCHOLMOD* operator->() const { return instance_; }
    cholmod_common* common() const { return instance_->common(); }

private:
    BootstrapCHOLMOD* instance_;
};

struct CholmodFactorOwner {
    cholmod_factor* p = nullptr;
    cholmod_common* common;
    ~CholmodFactorOwner() { release(); }
    void release() {
        if (p) cholmod_l_free_factor(&p, common);
    }
};

struct CholmodSparseOwner {
    cholmod_sparse* p = nullptr;
    cholmod_common* common;
    ~CholmodSparseOwner() { release(); }
    void release() {
        if (p) cholmod_l_free_sparse(&p, common);
    }
};

struct CholmodDenseOwner {
    cholmod_dense* p = nullptr;
    cholmod_common* common;
    ~CholmodDenseOwner() { release(); }
    void release() {
        if (p) cholmod_l_free_dense(&p, common);
    }
};

// A block from cholmod_l_malloc of count entries of size bytes.
struct CholmodBlockOwner {
    void* p = nullptr;
    size_t count = 0;
    size_t size = 0;
    cholmod_common* common;
    ~CholmodBlockOwner() { release(); }
    CholmodBlockOwner(void* block, size_t n, size_t entrySize, cholmod_common* c)
        : p(block), count(n), size(entrySize), common(c) {}
    CholmodBlockOwner(const CholmodBlockOwner&) = delete;
    CholmodBlockOwner& operator=(const CholmodBlockOwner&) = delete;
    void adopt(void* block, size_t n, size_t entrySize) {
        release();
        p = block;
        count = n;
        size = entrySize;
    }
    void release() {
        if (p) p = cholmod_l_free(count, size, p, common);
    }
};

}  // namespace korvel::numfactor
