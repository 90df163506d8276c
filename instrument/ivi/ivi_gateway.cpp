// The gateway of ivibind: loads an IVI-COM driver's type library through
// typevault and describes the driver class and its default (or a named)
// interface as one structure.
#include <string>

#include "ivi_com.h"
#include "libkep.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace korvel::ivi {

using namespace korvel::ole;

namespace {

using LoadTypeLibFn = HRESULT (*)(const CLSID*, ITypeLib**);

std::string argumentText(const krArray* a) {
    const std::size_t n = krGetNumberOfElements(a);
    std::string text(n + 1, '\0');
    krGetString_730(a, text.data(), n + 1);
    text.resize(std::char_traits<char>::length(text.c_str()));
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
        load(&clsid_, typeLib_.out());
        if (!typeLib_) return false;
        return !failed(typeLib_->GetTypeInfoOfGuid(clsid_, classInfo_.out())) && classInfo_;
    }

    // The four-field structure, or none when the class has no name.
    krArray* describeClass() {
        Documentation doc;
        if (!documentationOf(classInfo_.get(), MEMBERID_NIL, &doc)) return nullptr;
        static const char* kFields[] = {"Name", "Help", "DefaultInterfaceName", "DefaultInterface"};
        krArray* s = krCreateStructMatrix_730(1, 1, 4, kFields);
        krSetField_730(s, 0, "Name", krCreateString(doc.name.c_str()));
        if (!doc.help.empty()) krSetField_730(s, 0, "Help", krCreateString(doc.help.c_str()));
        TypeShape shape;
        if (!shapeOf(classInfo_.get(), &shape)) shape.implemented = 0;
        for (unsigned i = 0; i < shape.implemented; ++i) {
            ComRef<ITypeInfo> info;
            Documentation idoc;
            if (!interfaceName_.empty()) {
                if (!implemented(i, &info, &idoc) || idoc.name != interfaceName_) continue;
            } else {
                std::int32_t flags = 0;
                if (failed(classInfo_->GetImplTypeFlags(i, &flags))) break;
                if (!(flags & IMPLTYPEFLAG_FDEFAULT) || !implemented(i, &info, &idoc)) continue;
            }
            krSetField_730(s, 0, "DefaultInterfaceName", krCreateString(idoc.name.c_str()));
            if (auto top = IviComInterface::make(info.get())) {
                top->flatten();
                krSetField_730(s, 0, "DefaultInterface", top->describe());
            }
            return s;
        }
        if (!interfaceName_.empty()) {
            krDestroyArray(s);
            kepErrMsgIdAndTxt("instrument:ivibind:InterfaceNotFound", "Interface not found.");
        }
        return s;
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

void kepFunction(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    (void)nlhs;
    using korvel::ivi::IviComLoader;
    // The arguments are checked: the ProgID, and the interface name when given.
    if (nrhs < 1 || !krIsChar(prhs[0]) || (nrhs >= 2 && !krIsChar(prhs[1]))) {
        kepErrMsgIdAndTxt("instrument:ivibind:InvalidArgument",
                          "The ProgID and the interface name must be character arrays.");
    }
    const std::string progId = korvel::ivi::argumentText(prhs[0]);
    const std::string interfaceName = nrhs >= 2 ? korvel::ivi::argumentText(prhs[1]) : std::string();
    IviComLoader loader(progId, interfaceName);
    if (!loader.openClass()) {
        plhs[0] = krCreateDoubleScalar(0);
        return;
    }
    if (krArray* s = loader.describeClass()) plhs[0] = s;
}
