// LoadTypeLibFromCLSID: the class's type library is the model file named by
// HKEY_CLASSES_ROOT\TypeLib\<library id>\Model, the library id being the
// default value of CLSID\<class id>\TypeLib. Anything that fails leaves the
// reference null; nothing is thrown to the caller.
#include "korvel_export.h"
#include "platform/registry.h"
#include "typemodel.h"

using namespace korvel::ole;

extern "C" KORVEL_EXPORT HRESULT LoadTypeLibFromCLSID(const CLSID* clsid, ITypeLib** lib) {
    if (!clsid || !lib) return E_INVALIDARG;
    *lib = nullptr;
    try {
        const auto registry = korvel::platform::Registry::load();
        const auto root = korvel::platform::RegistryRoot::ClassesRoot;
        const auto libId = registry.value(root, "CLSID\\" + narrowOf(StringFromCLSID(*clsid).c_str()) + "\\TypeLib");
        if (!libId) return REGDB_E_CLASSNOTREG;
        const auto model = registry.value(root, "TypeLib\\" + *libId + "\\Model");
        if (!model) return REGDB_E_CLASSNOTREG;
        *lib = loadTypeModel(*model);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}
