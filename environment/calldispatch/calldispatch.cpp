// Stand-in of the environment's function dispatcher.
#include "calldispatch.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "builtin_table.h"
#include "libkep.h"
#include "libkr_host.h"
#include "mathcore.h"

// Completes the class the header only declares. It has no state: the single instance, mainScope,
// serves as an address to hand out, and get_binding ignores it.
class Kscope {};

namespace {

using cplx = std::complex<double>;

// ------------------------------------------------------ element-wise ops

// Both operands are read element by element as full numeric data; anything
// else would be read past its stored values or as another type.
void requireFullNumeric(int nrhs, krArray** prhs) {
    for (int i = 0; i < nrhs; ++i)
        if (krIsSparse(prhs[i]) || !(krIsNumeric(prhs[i]) || krIsLogical(prhs[i]) || krIsChar(prhs[i])))
            krErrMsgIdAndTxt("KORVEL:UndefinedFunction", "Undefined function for input arguments of this type.");
}

// Relies on the integer class ids lying side by side between krINT8_CLASS and krUINT64_CLASS.
bool isIntegerClass(krClassID c) { return c >= krINT8_CLASS && c <= krUINT64_CLASS; }

// Widens an element of any accepted class to a complex double, so the arithmetic below needs one
// code path whatever the operands' classes are.
cplx elementAt(const krArray* a, std::size_t i) {
    const krClassID c = krGetClassID(a);
    return {static_cast<double>(korvel::kr::elementValue(c, krGetData(a), i)),
            static_cast<double>(korvel::kr::elementValue(c, krGetImagData(a), i))};
}

enum class Op { times, power, ldivide, rdivide };

// Sets complexNeeded when the operation itself calls for complex storage and leaves it alone
// otherwise, so one flag can gather the answer over a whole array.
cplx apply(Op op, cplx a, cplx b, bool& complexNeeded) {
    switch (op) {
        case Op::times: return a * b;
        case Op::ldivide: std::swap(a, b); [[fallthrough]];
        case Op::rdivide:
            if (b.imag() == 0.0) return {a.real() / b.real(), a.imag() / b.real()};
            return a / b;
        case Op::power:
            // A real power stays real when the base is not negative or the exponent is whole:
            // (-2)^3 gives -8 here, while (-8)^(1/3) goes to the complex branch and gives about
            // 1+1.732i.
            if (a.imag() == 0.0 && b.imag() == 0.0 && (a.real() >= 0.0 || b.real() == std::floor(b.real())))
                return std::pow(a.real(), b.real());
            complexNeeded = true;
            return std::pow(a, b);
    }
    return {};
}

void elementwise(Op op, int nrhs, krArray** prhs, krArray** plhs) {
    // Code 1 goes with too many inputs and code 2 with too few, as in the other argument checks
    // below.
    if (nrhs != 2) krErrMsg(nrhs > 2 ? 1 : 2);
    requireFullNumeric(nrhs, prhs);
    const krArray* a = prhs[0];
    const krArray* b = prhs[1];
    const std::size_t na = krGetNumberOfElements(a), nb = krGetNumberOfElements(b);
    const krArray* shape = a;
    // A scalar takes the other operand's shape, even an empty one: scalar with 0-by-3 gives count
    // 0 and a 0-by-3 result.
    if (krIsScalar(a) && !krIsScalar(b)) shape = b;
    if (!krIsScalar(a) && !krIsScalar(b)) {
        // The dimension counts are compared first, so that std::equal does not read past the
        // shorter dimension list.
        const std::size_t nda = krGetNumberOfDimensions_730(a), ndb = krGetNumberOfDimensions_730(b);
        if (nda != ndb || !std::equal(krGetDimensions_730(a), krGetDimensions_730(a) + nda, krGetDimensions_730(b)))
            krErrMsg(10);
    }
    // An integer class wins over single, and single over double, in either operand order: int8
    // with single gives int8 both ways. Logical and char operands leave the result double.
    krClassID cls = krDOUBLE_CLASS;
    for (const krArray* x : {a, b}) {
        const krClassID c = krGetClassID(x);
        if (isIntegerClass(c)) cls = c;
        else if (c == krSINGLE_CLASS && !isIntegerClass(cls)) cls = krSINGLE_CLASS;
    }
    const std::size_t count = krGetNumberOfElements(shape);
    // Results are held back until the loop ends, because whether the output needs an imaginary
    // part is known only after the last element.
    std::vector<cplx> out(count);
    bool complexNeeded = false;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = apply(op, elementAt(a, na == 1 ? 0 : i), elementAt(b, nb == 1 ? 0 : i), complexNeeded);
        if (out[i].imag() != 0.0) complexNeeded = true;
    }
    krArray* r = krCreateNumericArray_730(krGetNumberOfDimensions_730(shape), krGetDimensions_730(shape),
                                          krDOUBLE_CLASS, complexNeeded ? krCOMPLEX : krREAL);
    double* re = krGetPr(r);
    double* im = krGetPi(r);
    for (std::size_t i = 0; i < count; ++i) {
        re[i] = out[i].real();
        // A result created as krREAL has no imaginary storage, so the pointer is tested before
        // each write.
        if (im) im[i] = out[i].imag();
    }
    // The arithmetic is done in double; narrowing to the result class is left to
    // krCreateConvertedCopy, after which the double intermediate is destroyed.
    if (cls != krDOUBLE_CLASS) {
        krArray* converted = krCreateConvertedCopy(r, cls);
        krDestroyArray(r);
        r = converted;
    }
    plhs[0] = r;
}

// ------------------------------------------------ real to complex Schur form

void rsf2csf(int nrhs, krArray** prhs, krArray** plhs, int nlhs) {
    if (nrhs != 2) krErrMsg(nrhs > 2 ? 1 : 2);
    requireFullNumeric(nrhs, prhs);
    const krArray* U0 = prhs[0];
    const krArray* T0 = prhs[1];
    const std::size_t n = krGetN(T0);
    // T0 must be square and U0 the same size, since the flat n*n copies and the column-major index
    // helpers below assume one n for both.
    if (krGetM(T0) != n || krGetM(U0) != n || krGetN(U0) != n) krErrMsg(10);
    const krClassID cls = (krGetClassID(U0) == krSINGLE_CLASS || krGetClassID(T0) == krSINGLE_CLASS)
                              ? krSINGLE_CLASS : krDOUBLE_CLASS;
    std::vector<cplx> U(n * n), T(n * n);
    for (std::size_t i = 0; i < n * n; ++i) {
        U[i] = elementAt(U0, i);
        T[i] = elementAt(T0, i);
    }
    auto t = [&](std::size_t i, std::size_t j) -> cplx& { return T[i + j * n]; };
    auto u = [&](std::size_t i, std::size_t j) -> cplx& { return U[i + j * n]; };
    // Works from the bottom block upwards. Stopping at m = 2 keeps m - 2 from wrapping below zero,
    // and an empty or 1-by-1 input skips the loop.
    for (std::size_t m = n; m >= 2; --m) {
        const std::size_t k0 = m - 2, k1 = m - 1;  // 0-based rows/columns of the block
        // A zero subdiagonal means there is no 2-by-2 block here. Past this test c is not zero, so
        // r below is positive and the divisions by it are defined.
        if (t(k1, k0) == cplx(0)) continue;
        // The eigenvalue of the 2-by-2 block with the positive imaginary part.
        const cplx a = t(k0, k0), b = t(k0, k1), c = t(k1, k0), d = t(k1, k1);
        // The eigenvalues of [a b; c d] are (a+d)/2 ± sqrt(p*p + b*c). For [1 2; -2 1], p is 0 and
        // the root is 2i, so lambda is 1+2i, mu is 2i and r is sqrt(8); after both rotations the
        // diagonal reads 1+2i, 1-2i.
        const cplx p = (a - d) / 2.0;
        const cplx lambda = (a + d) / 2.0 + std::sqrt(p * p + b * c);
        const cplx lambda2 = (a + d) / 2.0 - std::sqrt(p * p + b * c);
        const cplx mu = (lambda.imag() >= lambda2.imag() ? lambda : lambda2) - d;
        const double r = std::hypot(std::abs(mu), std::abs(c));
        const cplx cs = mu / r, sn = c / r;
        // G = [conj(cs) sn; -sn cs]; T(k, k0:n) = G*T(k, k0:n)
        for (std::size_t j = k0; j < n; ++j) {
            // Both old values are saved first, because each new one is a mix of the two.
            const cplx x = t(k0, j), y = t(k1, j);
            t(k0, j) = std::conj(cs) * x + sn * y;
            t(k1, j) = -sn * x + cs * y;
        }
        // T(0:m, k) = T(0:m, k)*G'; U(:, k) = U(:, k)*G'
        auto rotateColumns = [&](auto& at, std::size_t rows) {
            for (std::size_t i = 0; i < rows; ++i) {
                const cplx x = at(i, k0), y = at(i, k1);
                at(i, k0) = x * cs + y * std::conj(sn);
                at(i, k1) = -x * sn + y * std::conj(cs);
            }
        };
        // T needs its first m rows rotated, as the rows below hold zeros in these columns; U is a
        // full matrix and needs all n. Applying the same rotation to both keeps the product U*T*U'
        // unchanged.
        rotateColumns(t, m);
        rotateColumns(u, n);
        // The rotation leaves rounding residue here; storing an exact zero makes T truly upper
        // triangular.
        t(k1, k0) = 0.0;
    }
    auto make = [&](const std::vector<cplx>& v) {
        krArray* r = krCreateNumericMatrix_730(n, n, krDOUBLE_CLASS, krCOMPLEX);
        for (std::size_t i = 0; i < n * n; ++i) {
            krGetPr(r)[i] = v[i].real();
            krGetPi(r)[i] = v[i].imag();
        }
        if (cls == krSINGLE_CLASS) {
            krArray* s = krCreateConvertedCopy(r, krSINGLE_CLASS);
            krDestroyArray(r);
            r = s;
        }
        // Without any 2-by-2 block no rotation happens, so real inputs come back without an
        // imaginary part.
        krFreeImagIfZero(r);
        return r;
    };
    plhs[0] = make(U);
    if (nlhs > 1) plhs[1] = make(T);
}

// ------------------------------------------- the linear algebra library's own

BuiltinHandler numfactorEntry(std::size_t index) {
    // RTLD_NOLOAD yields a handle only if the library is already in the process. A successful call
    // still adds a reference, which the dlclose below gives back.
    void* lib = dlopen("libovnumfactor.dll", RTLD_LAZY | RTLD_NOLOAD);
    if (lib == nullptr) krErrMsgIdAndTxt("KORVEL:UndefinedFunction", "The linear algebra library is not loaded.");
    auto query = reinterpret_cast<QueryKVFcnsFunction>(dlsym(lib, "QueryKVFcns_numfactor"));
    dlclose(lib);  // the host keeps its own reference
    if (query == nullptr) krErrMsgIdAndTxt("KORVEL:UndefinedFunction", "The linear algebra library has no table.");
    // The index is not checked against the table, so callers must pass one that exists.
    return query()[index];
}

bool anyInteger(int nrhs, krArray** prhs) {
    for (int i = 0; i < nrhs; ++i)
        if (isIntegerClass(krGetClassID(prhs[i]))) return true;
    return false;
}

// Runs a name the stand-in implements itself; false when it has none.
bool runOwn(const std::string& name, int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    // A name is matched exactly, and a handler that raises an error does not reach the return of
    // true.
    if (name == "times") elementwise(Op::times, nrhs, prhs, plhs);
    else if (name == "power") elementwise(Op::power, nrhs, prhs, plhs);
    else if (name == "ldivide") elementwise(Op::ldivide, nrhs, prhs, plhs);
    else if (name == "rdivide") elementwise(Op::rdivide, nrhs, prhs, plhs);
    else if (name == "transpose" || name == "ctranspose") {
        if (nrhs != 1) krErrMsg(nrhs > 1 ? 1 : 2);
        plhs[0] = mathcoreTranspose(prhs[0], name == "ctranspose" ? TranspFcnConjugate : TranspFcnPlain);
    } else if (name == "mldivide") {
        numfactorEntry(anyInteger(nrhs, prhs) ? 100 : 106)(nlhs, plhs, nrhs, prhs);
    } else if (name == "mtimes") {
        const bool logical = nrhs == 2 && krIsLogical(prhs[0]) && krIsLogical(prhs[1]);
        // Integer operands are tested before logical ones: int32 times logical takes 119, logical
        // times logical 128, and logical times double 125.
        numfactorEntry(anyInteger(nrhs, prhs) ? 119 : logical ? 128 : 125)(nlhs, plhs, nrhs, prhs);
    } else if (name == "rsf2csf") {
        rsf2csf(nrhs, prhs, plhs, nlhs);
    } else {
        return false;
    }
    return true;
}

// A missing field or a failed conversion gives an empty string. The text is copied so that krFree
// can release the library's buffer before returning.
std::string fieldText(const krArray* s, const char* field) {
    const krArray* f = krGetField_730(s, 0, field);
    if (f == nullptr) return {};
    char* text = krArray2String(f);
    std::string out = text ? text : "";
    krFree(text);
    return out;
}

// Either identifier means that the name was not found, which is the one failure that lets runOwn
// try.
bool isUndefinedFunction(const std::string& id) {
    return id == "KORVEL:UndefinedFunction" || id == "KORVEL:kepCallKorvel:undefinedFunction";
}

// The lock guards all members. A name's position in names is its name index, and bindings is keyed
// by that plus one. The unique_ptr keeps a handle's address fixed while the map grows.
struct Registry {
    std::mutex lock;
    std::vector<std::string> names;
    std::map<int, std::unique_ptr<Kfunction_handle>> bindings;
    std::size_t lookups = 0;
};

// Being a local static, it is built on first use, so a call made during another library's static
// initialisation still finds it ready.
Registry& registry() {
    static Registry r;
    return r;
}

Kscope mainScope;
Kdispatcher mainDispatcher;

}  // namespace

Kfunction_handle::~Kfunction_handle() = default;

Kfh_error::Kfh_error(std::string name) : Kfunction_handle(std::move(name)) {}

void Kfh_error::dispatch(int, krArray**, int, krArray**) {
    krErrMsgIdAndTxt("KORVEL:UndefinedFunction", "Undefined function '%s'.", name().c_str());
}

Kfh_Korvel_fn::Kfh_Korvel_fn(std::string name) : Kfunction_handle(std::move(name)) {}

void Kfh_Korvel_fn::dispatch(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    // The host's registry first, so that a test can stand in for any name.
    krArray* exception = kepCallKorvelWithTrap(nlhs, plhs, nrhs, prhs, name().c_str());
    if (exception == nullptr) return;
    // Identifier and message are copied out before the exception array is destroyed, since raising
    // an error leaves this function.
    const std::string id = fieldText(exception, "identifier");
    const std::string message = fieldText(exception, "message");
    krDestroyArray(exception);
    // Any other error passes on under its own identifier; the "%s" keeps percent signs in the
    // message from being read as a format.
    if (!isUndefinedFunction(id)) krErrMsgIdAndTxt(id.c_str(), "%s", message.c_str());
    if (!runOwn(name(), nlhs, plhs, nrhs, prhs))
        krErrMsgIdAndTxt("KORVEL:UndefinedFunction", "Undefined function '%s'.", name().c_str());
}

Kdispatcher* Kdispatcher::pDMain = &mainDispatcher;
bkCpuCycleCounter Kdispatcher::md_counter;

// Interning the same text again gives the same index, and the hash plays no part. A null name is
// interned as the empty string, which lookup_binding later turns into an error binding.
int Kdispatcher::add_name(const char* name, NameHashes) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const std::string text = name ? name : "";
    auto it = std::find(r.names.begin(), r.names.end(), text);
    if (it != r.names.end()) return static_cast<int>(it - r.names.begin());
    r.names.push_back(text);
    return static_cast<int>(r.names.size() - 1);
}

int Kdispatcher::set_hfuncname_to_funcidx(int nameIndex) { return nameIndex; }

// Adding one keeps the index positive: name index 0 becomes binding 1, and lookup_binding
// subtracts it again.
int Kdispatcher::get_binding(Kscope*, int functionIndex) { return functionIndex + 1; }

// The arguments do not influence the choice, so one handle per binding index is made and reused;
// repeated lookups are counted too. The lock is released on return, so a dispatch may call back
// into the dispatcher.
Kfunction_handle* Kdispatcher::lookup_binding(int bindingIndex, int, krArray**) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.lookups;
    auto found = r.bindings.find(bindingIndex);
    if (found != r.bindings.end()) return found->second.get();
    const int nameIndex = bindingIndex - 1;
    std::unique_ptr<Kfunction_handle> binding;
    if (nameIndex < 0 || nameIndex >= static_cast<int>(r.names.size()) || r.names[nameIndex].empty())
        binding = std::make_unique<Kfh_error>("");
    else
        binding = std::make_unique<Kfh_Korvel_fn>(r.names[nameIndex]);
    // The raw pointer is taken before the move empties binding.
    Kfunction_handle* raw = binding.get();
    r.bindings.emplace(bindingIndex, std::move(binding));
    return raw;
}

std::size_t Kdispatcher::lookups() const {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.lookups;
}

Kscope* GetCurrentlyExecutingFunctionScope() { return &mainScope; }
