// The gateway of ivibind: loads an IVI-COM driver's type library through
// typevault and describes the driver class and its default (or a named)
// interface as one structure.
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ivi_com.h"
#include "libkep.h"
#include "libkr_host.h"
#include "module_entry.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace korvel::ivi {

using namespace korvel::ole;

namespace {

using LoadTypeLibFn = HRESULT (*)(const CLSID*, ITypeLib**);

// A ProgID or interface name is looked up as UTF-8: one holding U+0000
// would be read only up to it, and an unpaired surrogate would become
// U+FFFD, each naming another class or interface.
std::u16string_view charsOf(const krArray* a) {
    const krChar* chars = krGetChars(a);
    return chars ? std::u16string_view(chars, krGetNumberOfElements(a)) : std::u16string_view();
}

std::string argumentText(const krArray* a) {
    char* copy = krArrayToString(a);
    std::string text = copy ? copy : "";
    krFree(copy);
    return text;
}

// One per gateway call: the driver class, its type library and typevault.
class IviComLoader {
public:
    IviComLoader(std::string progId, std::string interfaceName)
        : progId_(std::move(progId)), interfaceName_(std::move(interfaceName)),
          typevault_(platform::loadLibrary("typevault.dll")) {}
    ~IviComLoader() {
        classInfo_.reset();
        typeLib_.reset();
        if (typevault_) platform::unloadLibrary(typevault_);
    }
    IviComLoader(const IviComLoader&) = delete;
    IviComLoader& operator=(const IviComLoader&) = delete;

    bool openClass() {
        if (failed(CLSIDFromProgID(wideOf(progId_), &clsid_))) return false;
        const std::string clsidText = narrowOf(StringFromCLSID(clsid_).c_str());
        const auto registry = platform::Registry::load();
        const auto libId = registry.value(platform::RegistryRoot::ClassesRoot, "CLSID\\" + clsidText + "\\TypeLib");
        if (!libId || libId->size() >= 256) return false;
        if (failed(CLSIDFromString(wideOf(*libId), &typeLibId_))) return false;
        if (!typevault_) return false;
        auto load = reinterpret_cast<LoadTypeLibFn>(platform::findSymbol(typevault_, "LoadTypeLibFromCLSID"));
        if (!load) return false;
        // Memory that ran out while the model was read is the module's
        // error, not a class without a library.
        if (load(&clsid_, typeLib_.out()) == E_OUTOFMEMORY) throw std::bad_alloc();
        if (!typeLib_) return false;
        return !failed(typeLib_->GetTypeInfoOfGuid(clsid_, classInfo_.out())) && classInfo_;
    }

    // The four-field structure, or none when the class's name cannot be read.
    krArray* describeClass() {
        Documentation doc;
        if (!documentationOf(classInfo_.get(), MEMBERID_NIL, &doc)) return nullptr;
        static const char* kFields[] = {"Name", "Help", "DefaultInterfaceName", "DefaultInterface"};
        // Held until returned, so that a raise on the way frees it.
        std::unique_ptr<krArray, void (*)(krArray*)> result(krCreateStructMatrix_730(1, 1, 4, kFields),
                                                            krDestroyArray);
        krArray* s = result.get();
        krSetField_730(s, 0, "Name", krCreateString(doc.name.c_str()));
        if (!doc.help.empty()) krSetField_730(s, 0, "Help", krCreateString(doc.help.c_str()));
        TypeShape shape;
        if (!shapeOf(classInfo_.get(), &shape)) shape.implemented = 0;
        ComRef<ITypeInfo> info;
        Documentation described;
        if (!interfaceName_.empty()) {
            bool found = false;
            for (unsigned i = 0; i < shape.implemented && !found; ++i)
                found = implemented(i, &info, &described) && described.name == interfaceName_;
            if (!found) kepErrMsgIdAndTxt("instrument:ivibind:InterfaceNotFound", "Interface not found.");
            interfaceName_ = described.name;
        } else {
            // The first interface marked default, when its flags and name can be read.
            std::int32_t flags = 0;
            unsigned i = 0;
            while (i < shape.implemented && !failed(classInfo_->GetImplTypeFlags(i, &flags)) &&
                   !(flags & IMPLTYPEFLAG_FDEFAULT))
                ++i;
            if (i == shape.implemented || !(flags & IMPLTYPEFLAG_FDEFAULT) || !implemented(i, &info, &described))
                return result.release();
        }
        krSetField_730(s, 0, "DefaultInterfaceName", krCreateString(described.name.c_str()));
        if (auto top = makeInterface(info.get())) {
            top->flatten();
            krSetField_730(s, 0, "DefaultInterface", top->describe());
        }
        return result.release();
    }

private:
    bool implemented(unsigned i, ComRef<ITypeInfo>* info, Documentation* doc) {
        HREFTYPE href = 0;
        return !failed(classInfo_->GetRefTypeOfImplType(i, &href)) &&
               !failed(classInfo_->GetRefTypeInfo(href, info->out())) && *info &&
               documentationOf(info->get(), MEMBERID_NIL, doc);
    }

    std::string progId_;
    std::string interfaceName_;
    CLSID clsid_;
    ComRef<ITypeInfo> classInfo_;
    ComRef<ITypeLib> typeLib_;
    platform::LibraryHandle typevault_;
    GUID typeLibId_;
};

}  // namespace

}  // namespace korvel::ivi

namespace {

void describe(krArray* plhs[], int nrhs, const krArray* prhs[]) {
    using namespace korvel::ivi;
    if (nrhs < 1) kepErrMsgIdAndTxt("instrument:ivibind:TooFewInputs", "Must provide the ProgID of a driver class.");
    if (!krIsChar(prhs[0]) || (nrhs >= 2 && !krIsChar(prhs[1]))) {
        kepErrMsgIdAndTxt("instrument:ivibind:InvalidInput",
                          "The ProgID and the interface name must be character arrays.");
    }
    const std::u16string_view progIdChars = charsOf(prhs[0]);
    const std::u16string_view interfaceChars = nrhs >= 2 ? charsOf(prhs[1]) : std::u16string_view();
    if (progIdChars.find(u'\0') != progIdChars.npos || interfaceChars.find(u'\0') != interfaceChars.npos) {
        kepErrMsgIdAndTxt("instrument:ivibind:InvalidInput",
                          "The ProgID and the interface name cannot hold the character U+0000 (NUL).");
    }
    if (!korvel::kr::isStorableText(progIdChars) || !korvel::kr::isStorableText(interfaceChars)) {
        kepErrMsgIdAndTxt("instrument:ivibind:InvalidInput",
                          "The ProgID and the interface name cannot hold an unpaired surrogate, which has no UTF-8.");
    }
    const std::string progId = argumentText(prhs[0]);
    const std::string interfaceName = nrhs >= 2 ? argumentText(prhs[1]) : std::string();
    std::unique_ptr<IviComLoader> loader;
    try {
        loader = std::make_unique<IviComLoader>(progId, interfaceName);
    } catch (const std::exception&) {
        plhs[0] = krCreateDoubleMatrix_730(1, 0, krREAL);
        return;
    }
    try {
        krArray* description = loader->openClass() ? loader->describeClass() : nullptr;
        // A class that cannot be found, loaded or named gives the double 0.
        plhs[0] = description ? description : krCreateDoubleScalar(0);
    } catch (const TooManyInterfaces& e) {
        kepErrMsgIdAndTxt("instrument:ivibind:TooManyInterfaces", "%s", e.what());
    }
}

}  // namespace

// Nothing but the environment's own errors leaves the module: memory that
// runs out, from the arguments' text to the description, or any other
// failure of ours ends the call with an error of the module once the loader
// is gone.
constexpr korvel::ModuleErrors kGatewayErrors{"instrument:ivibind:OutOfMemory", "instrument:ivibind:InternalError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    describe(plhs, nrhs, prhs);
}
