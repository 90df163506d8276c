#pragma once
// The outside function dispatcher (calldispatch.dll) as builtin libraries
// call it: names are interned, turned into function indices and bindings,
// and a binding picked for the arguments is dispatched.
//
// This stand-in answers a name from the host's registry first (libkep's call
// by name); a name the host does not serve falls back to the stand-in's own
// implementations: "mtimes" and "mldivide" go back to libovnumfactor's table
// entries, "transpose" and "ctranspose" to the math core's transpose,
// "times", "power", "ldivide" and "rdivide" are element-wise with scalar
// expansion, and "rsf2csf" converts a real Schur form to a complex one. Any
// other name dispatches to an error "KORVEL:UndefinedFunction".
#include <cstddef>
#include <string>

#include "korvel_export.h"
#include "libbk.h"
#include "libkr.h"

enum NameHashes { NameHashes_none = 0 };

class Kscope;

// What a name resolves to for one set of arguments.
class KORVEL_EXPORT Kfunction_handle {
public:
    virtual ~Kfunction_handle();
    virtual void dispatch(int nlhs, krArray** plhs, int nrhs, krArray** prhs) = 0;
    const std::string& name() const { return name_; }

protected:
    explicit Kfunction_handle(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

// The binding of a name without an implementation: dispatch raises.
class KORVEL_EXPORT Kfh_error : public Kfunction_handle {
public:
    explicit Kfh_error(std::string name);
    void dispatch(int nlhs, krArray** plhs, int nrhs, krArray** prhs) override;
};

// A function of the language.
class KORVEL_EXPORT Kfh_Korvel_fn : public Kfunction_handle {
public:
    explicit Kfh_Korvel_fn(std::string name);
    void dispatch(int nlhs, krArray** plhs, int nrhs, krArray** prhs) override;
};

class KORVEL_EXPORT Kdispatcher {
public:
    static Kdispatcher* pDMain;           // the main dispatcher
    static bkCpuCycleCounter md_counter;  // its cycle counter (disabled by default)

    // Interns a name; returns its name index.
    int add_name(const char* name, NameHashes hash);
    // The function index of an interned name.
    int set_hfuncname_to_funcidx(int nameIndex);
    // The binding index (positive) of a function index in a scope.
    int get_binding(Kscope* scope, int functionIndex);
    // The implementation of the binding for these arguments; owned by the
    // dispatcher, valid for the life of the process.
    Kfunction_handle* lookup_binding(int bindingIndex, int nrhs, krArray** prhs);

    // Number of names resolved through lookup_binding (a test seam).
    std::size_t lookups() const;
};

// The scope of the function being executed (the stand-in has one).
KORVEL_EXPORT Kscope* GetCurrentlyExecutingFunctionScope();
