// Entries read from type information. The readers throw a text when the
// type information cannot be read; the factories turn that into no entry
// (orNone).
#include <stdexcept>
#include <string>

#include "ivi_com.h"
#include "ivi_types.h"

namespace korvel::ivi {

using namespace korvel::ole;

namespace {

// Turns type library descriptions into entries for enumerations, arguments, properties and
// methods. Each factory runs its work inside orNone; within it, readName supplies name and help,
// and readType supplies pointer depth and type code, asking makeEnum first whether the type is an
// enumeration. A TypeReading may be passed along as shared state: it remembers enumerations and
// aliases already resolved and adds up the descriptions and text read. With a null TypeReading the
// same reading happens, but nothing is remembered or counted.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Owns one string that a type information call allocates. out() does not free an earlier value, so
// each object serves one call; the destructor frees the string also when a later step throws, and
// SysFreeString accepts null.
class Bstr {
public:
    ~Bstr() { SysFreeString(s_); }
    BSTR* out() { return &s_; }
    std::string text() const { return narrowOf(s_); }

private:
    BSTR s_ = nullptr;
};

// A pointer to a pointer to a user defined type gives the user defined type. A VT_PTR without an
// inner type is returned as it is, so the result always refers to a real description.
const TYPEDESC& pointee(const TYPEDESC& type) {
    const TYPEDESC* t = &type;
    while (t->vt == VT_PTR && t->inner) t = t->inner;
    return *t;
}

std::shared_ptr<const IviComEnum> readEnum(ITypeInfo* owner, const TYPEDESC& type, TypeReading* reading) {
    // Pointers are stripped first, so an argument passed as pointer to an enumeration still finds
    // it. The href is meaningful only for VT_USERDEFINED, hence the check before GetRefTypeInfo.
    const TYPEDESC& base = pointee(type);
    if (base.vt != VT_USERDEFINED) throw Failure("Type is not user defined");
    ComRef<ITypeInfo> info;
    if (failed(owner->GetRefTypeInfo(base.href, info.out())) || !info) throw Failure("Failed operation.");
    // Asked before anything is read, so an enumeration used by many arguments is charged once and
    // its entry is shared.
    if (reading) {
        if (auto known = reading->knownEnumeration(info.get())) return known;
    }
    TypeShape shape;
    Documentation doc;
    if (!shapeOf(info.get(), &shape) || shape.kind != TKIND_ENUM ||
        !documentationOf(info.get(), MEMBERID_NIL, &doc, reading))
        throw Failure("Failed operation.");
    // The whole member count is charged before the loop, so an oversized enumeration stops here
    // and not after its members have been read.
    if (reading) reading->spend(shape.variables);
    auto e = std::make_shared<IviComEnum>();
    e->setName(doc.name);
    e->setHelp(doc.help);
    for (unsigned i = 0; i < shape.variables; ++i) {
        HeldDescription<VARDESC> var(info.get(), i);
        // A member without a readable description or name is left out; the rest of the enumeration
        // is still kept.
        if (!var) continue;
        Documentation member;
        if (documentationOf(info.get(), var->memid, &member, reading))
            e->addMember(member.name, var->constValue, member.help);
    }
    // Kept only once complete: a throw further up leaves no half-filled enumeration for later
    // lookups.
    if (reading) reading->keepEnumeration(info.get(), e);
    return e;
}

// Type code, enumeration and depth of an argument or a property.
void readType(ITypeInfo* owner, const TYPEDESC& type, IviComTyped& typed, TypeReading* reading) {
    typed.setPointerDepth(pointerDepthOf(type));
    // No enumeration is the ordinary case here, not an error. The type then gets its plain code,
    // so a user defined type that is no enumeration, or one that could not be read, ends up as
    // kUser.
    if (auto e = makeEnum(owner, type, reading)) {
        typed.setTypeCode(kEnum);
        typed.setEnumeration(std::move(e));
    } else {
        typed.setTypeCode(typeCodeOf(type));
    }
}

// The caller passes the failure text, so that properties and methods report their own wording.
void readName(ITypeInfo* owner, MEMBERID memid, IviComEntry& entry, const char* failure, TypeReading* reading) {
    Documentation doc;
    if (!documentationOf(owner, memid, &doc, reading)) throw Failure(failure);
    entry.setName(doc.name);
    entry.setHelp(doc.help);
}

bool hiddenFunction(const FUNCDESC& f) { return (f.wFuncFlags & (FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN)) != 0; }

}  // namespace

// Copies the fields out because the attribute block must go back to its type information before
// the return. On false the caller's shape is untouched.
bool shapeOf(ITypeInfo* info, TypeShape* shape) {
    TYPEATTR* attr = nullptr;
    if (failed(info->GetTypeAttr(&attr)) || !attr) return false;
    shape->kind = attr->typekind;
    shape->functions = attr->cFuncs;
    shape->variables = attr->cVars;
    shape->implemented = attr->cImplTypes;
    shape->alias = attr->tdescAlias;
    info->ReleaseTypeAttr(attr);
    return true;
}

bool documentationOf(ITypeInfo* info, MEMBERID memid, Documentation* doc, TypeReading* reading) {
    Bstr name, help;
    if (failed(info->GetDocumentation(memid, name.out(), help.out(), nullptr, nullptr))) return false;
    doc->name = name.text();
    doc->help = help.text();
    // Charged after the copy, since the length is known only then. If spend throws, the two Bstr
    // objects still free their strings.
    if (reading) reading->spend(0, doc->name.size() + doc->help.size());
    return true;
}

// Passes null for the help text, so it is neither fetched nor charged as it would be in
// documentationOf.
bool nameOf(ITypeInfo* info, MEMBERID memid, std::string* name, TypeReading* reading) {
    Bstr text;
    if (failed(info->GetDocumentation(memid, text.out(), nullptr, nullptr, nullptr))) return false;
    *name = text.text();
    if (reading) reading->spend(0, name->size());
    return true;
}

// Finds or creates the record for a type. The key is the object's address, so the record holds a
// reference: otherwise a released object's address could be reused and match the wrong type. The
// reference is added only when the record is new.
TypeReading::KnownType& TypeReading::known(ITypeInfo* info) {
    auto [at, fresh] = types_.try_emplace(info);
    if (fresh) {
        info->AddRef();
        at->second.info = ComRef<ITypeInfo>(info);
    }
    return at->second;
}

// Null means either an unknown type or one recorded only through keepAlias; readEnum treats both
// as not yet read.
std::shared_ptr<const IviComEnum> TypeReading::knownEnumeration(ITypeInfo* info) const {
    const auto at = types_.find(info);
    return at == types_.end() ? nullptr : at->second.enumeration;
}

void TypeReading::keepEnumeration(ITypeInfo* info, std::shared_ptr<const IviComEnum> enumeration) {
    known(info).enumeration = std::move(enumeration);
}

// False means nobody has settled the alias yet and leaves resolves untouched. An alias known not
// to resolve returns true with resolves set to false, so it need not be followed again.
bool TypeReading::knownAlias(ITypeInfo* alias, bool* resolves) const {
    const auto at = types_.find(alias);
    if (at == types_.end() || !at->second.aliasResolves) return false;
    *resolves = *at->second.aliasResolves;
    return true;
}

void TypeReading::keepAlias(ITypeInfo* alias, bool resolves) { known(alias).aliasResolves = resolves; }

// Adds first and compares afterwards: reaching a limit exactly is allowed, one more throws.
// Nothing here lowers the totals, so once a limit is passed each later call throws too. The shift
// by 20 turns bytes into MiB for the message.
void TypeReading::spend(std::size_t reads, std::size_t textBytes) {
    reads_ += reads;
    textBytes_ += textBytes;
    if (reads_ > kMaxTypeReads || textBytes_ > kMaxReadTextBytes) {
        throw TooManyInterfaces("The driver's interfaces need more than " + std::to_string(kMaxTypeReads) +
                                " descriptions or " + std::to_string(kMaxReadTextBytes >> 20) +
                                " MiB of text read from their type library.");
    }
}

std::shared_ptr<const IviComEnum> makeEnum(ITypeInfo* owner, const TYPEDESC& type, TypeReading* reading) {
    return orNone([&] { return readEnum(owner, type, reading); });
}

// Leaves the name unset, because an ELEMDESC carries none; makeMethod adds it from GetNames.
std::unique_ptr<IviComArg> makeArgument(ITypeInfo* owner, const ELEMDESC& elem, TypeReading* reading) {
    return orNone([&] {
        auto a = std::make_unique<IviComArg>();
        a->setFlags(elem.paramFlags & PARAMFLAG_FIN, elem.paramFlags & PARAMFLAG_FOUT,
                    elem.paramFlags & PARAMFLAG_FRETVAL);
        readType(owner, elem.tdesc, *a, reading);
        return a;
    });
}

std::unique_ptr<IviComProperty> makeVariableProperty(ITypeInfo* owner, const VARDESC& var, TypeReading* reading) {
    return orNone([&] {
        auto p = std::make_unique<IviComProperty>();
        readName(owner, var.memid, *p, "Failed to get property name.", reading);
        readType(owner, var.elemdescVar.tdesc, *p, reading);
        p->setFromFunction(false);
        p->setReadOnly(var.wVarFlags & VARFLAG_FREADONLY);
        p->setHidden(var.wVarFlags & (VARFLAG_FHIDDEN | VARFLAG_FRESTRICTED));
        return p;
    });
}

std::unique_ptr<IviComProperty> makeFunctionProperty(ITypeInfo* owner, const FUNCDESC& func, TypeReading* reading) {
    return orNone([&] {
        auto p = std::make_unique<IviComProperty>();
        readName(owner, func.memid, *p, "Failed to get property name.", reading);
        // The type comes from the first parameter, not from the function's return type, so the
        // caller must pass a function with at least one. For a getter that returns a double
        // through a pointer this gives kDouble with depth 1.
        readType(owner, func.lprgelemdescParam[0].tdesc, *p, reading);
        p->setFromFunction(true);
        p->setReadOnly(true);
        p->setHidden(hiddenFunction(func));
        return p;
    });
}

std::unique_ptr<IviComMethod> makeMethod(ITypeInfo* owner, const FUNCDESC& func, bool propertyGet,
                                         TypeReading* reading) {
    return orNone([&] {
        auto m = std::make_unique<IviComMethod>();
        readName(owner, func.memid, *m, "Failed to get method name.", reading);
        m->setPropertyGet(propertyGet);
        m->setHidden(hiddenFunction(func));
        // Without parameters there are no names to fetch, and the method is complete.
        if (func.cParams <= 0) return m;
        // GetNames puts the function's own name first, so two parameters need room for three
        // names.
        const unsigned room = static_cast<unsigned>(func.cParams) + 1;
        std::vector<BSTR> names(room, nullptr);
        unsigned count = 0;
        // The result is only noted here. Throwing at once would skip the loop below, which frees
        // the strings already handed out.
        const bool ok = !failed(owner->GetNames(func.memid, names.data(), room, &count));
        std::vector<std::string> texts;
        std::size_t textBytes = 0;
        for (unsigned i = 0; i < count; ++i) {
            texts.push_back(narrowOf(names[i]));
            textBytes += texts.back().size();
            SysFreeString(names[i]);
        }
        if (!ok) throw Failure("Failed to get argument names.");
        if (reading) reading->spend(0, textBytes);
        for (int i = 0; i < func.cParams; ++i) {
            auto a = makeArgument(owner, func.lprgelemdescParam[i], reading);
            if (!a) continue;
            // Counted from the parameter's position, not from the arguments added so far, so a
            // skipped argument does not shift the names of those after it.
            const auto at = static_cast<std::size_t>(i) + 1;
            // GetNames may return fewer names than asked for, as for the value of a property put.
            // With two parameters and two names, the second looks for texts[2], finds none and
            // gets an empty name.
            a->setName(at < texts.size() ? texts[at] : std::string());
            m->addArgument(std::move(a));
        }
        return m;
    });
}

}  // namespace korvel::ivi
