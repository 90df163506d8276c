// LoadTypeLibFromCLSID: a driver class's type library is the one its server
// file carries, as drivers embed theirs. Here the server file named by
// HKEY_CLASSES_ROOT\CLSID\<class id>\InprocServer32 is a type-library model
// (typemodel.h). Anything that fails leaves the reference null; nothing is
// thrown to the caller, which learns from E_OUTOFMEMORY that memory ran out
// rather than that the class has no library.
#include "entry_guard.h"
#include "platform/registry.h"
#include "typemodel.h"

using namespace korvel::ole;

namespace {

HRESULT loadTypeLibFromClsid(const CLSID* clsid, ITypeLib** lib) {
    if (!clsid || !lib) return E_INVALIDARG;
    *lib = nullptr;
    const auto registry = korvel::platform::Registry::load();
    const auto server = registry.value(korvel::platform::RegistryRoot::ClassesRoot,
                                       "CLSID\\" + narrowOf(StringFromCLSID(*clsid).c_str()) + "\\InprocServer32");
    if (!server) return REGDB_E_CLASSNOTREG;
    *lib = loadTypeModel(*server);
    return S_OK;
}

}  // namespace

KORVEL_GUARDED_ENTRY(LoadTypeLibFromCLSID, loadTypeLibFromClsid,
                     (korvel::FailureByCause<HRESULT>{E_OUTOFMEMORY, E_FAIL}))
