// Reading an interface type: inherited members first, its own variables and
// functions, the property gets that lead to other interfaces, and the item
// type of a collection. What leads elsewhere is noted by type, not walked:
// the walk along the ways (ivi_interface.cpp) decides where each is listed.
#include "ivi_catalogue.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace korvel::ivi {

using namespace korvel::ole;

namespace {

constexpr std::size_t kBlankType = 0;

// What a function description brings besides itself.
std::size_t parametersOf(const FUNCDESC& f) { return f.cParams > 0 ? static_cast<std::size_t>(f.cParams) : 0; }

// Fills one InterfaceType from the type information of the interface, its
// base interfaces and the functions that point at its items.
class InterfaceReader {
public:
    InterfaceReader(TypeCatalogue& catalogue, TypeReading& reading, InterfaceType& into)
        : catalogue_(catalogue), reading_(reading), type_(into) {}

    void read(ITypeInfo* own) {
        TypeShape shape;
        Documentation doc;
        if (!shapeOf(own, &shape) || !documentationOf(own, MEMBERID_NIL, &doc, &reading_)) return;
        type_.typeName = doc.name;
        type_.help = doc.help;
        gatherInherited(own, doc.name);
        setTypeInfo(own);
        gatherVariables();
        gatherFunctions();
        std::string suffix;
        // The item found through "Item2" replaces the one through "Item",
        // whatever it is; with the type library at hand both look up the
        // same name, so only the one that counts is looked for.
        if (isCollection(&suffix)) type_.item = findItemInterface(suffix, hasMethod("Item2") ? "Item2" : "Item");
        groupWays();
        type_.own = ownSize();
    }

private:
    void setTypeInfo(ITypeInfo* info) {
        info->AddRef();
        info_ = ComRef<ITypeInfo>(info);
        unsigned index = 0;
        if (failed(info->GetContainingTypeLib(lib_.out(), &index))) lib_.reset();
    }

    // Depth first along the base interfaces, each base's own bases before
    // its members, each base once (by name: an inheritance that leads back to
    // this interface adds nothing). The walk keeps its own stack, as the type
    // library sets how deep inheritance goes.
    void gatherInherited(ITypeInfo* own, const std::string& ownName) {
        struct Level {
            ComRef<ITypeInfo> info;
            unsigned implemented = 0;  // none when its attributes cannot be read
            unsigned next = 0;
        };
        std::set<std::string> visited{ownName};
        std::vector<Level> path;
        auto enter = [&](ComRef<ITypeInfo> info) {
            TypeShape shape;
            const bool known = shapeOf(info.get(), &shape);
            if (known) reading_.spend(shape.implemented);
            path.push_back({std::move(info), known ? shape.implemented : 0, 0});
        };
        own->AddRef();
        enter(ComRef<ITypeInfo>(own));
        while (!path.empty()) {
            Level& level = path.back();
            if (level.next < level.implemented) {
                const unsigned i = level.next++;
                HREFTYPE href = 0;
                ComRef<ITypeInfo> base;
                std::string name;
                if (failed(level.info->GetRefTypeOfImplType(i, &href)) ||
                    failed(level.info->GetRefTypeInfo(href, base.out())) || !base ||
                    !nameOf(base.get(), MEMBERID_NIL, &name, &reading_)) {
                    continue;
                }
                if (name == "IUnknown" || name == "IDispatch" || !visited.insert(std::move(name)).second) continue;
                enter(std::move(base));
                continue;
            }
            // Its bases are gathered: then its own members, but for the
            // interface itself, which its reader gathers last.
            if (path.size() > 1) {
                setTypeInfo(level.info.get());
                gatherVariables();
                gatherFunctions();
            }
            path.pop_back();
        }
    }

    void gatherVariables() {
        TypeShape shape;
        if (!shapeOf(info_.get(), &shape)) return;
        reading_.spend(shape.variables);
        for (unsigned i = 0; i < shape.variables; ++i) {
            HeldDescription<VARDESC> var(info_.get(), i);
            if (!var) continue;
            if (auto p = makeVariableProperty(info_.get(), *var, &reading_)) addProperty(std::move(p));
        }
    }

    void gatherFunctions() {
        TypeShape shape;
        if (!shapeOf(info_.get(), &shape)) return;
        reading_.spend(shape.functions);
        std::vector<std::string> newPutNames;
        for (unsigned i = 0; i < shape.functions; ++i) {
            HeldDescription<FUNCDESC> f(info_.get(), i);
            if (!f) continue;
            reading_.spend(parametersOf(*f));
            std::string name;
            if (!nameOf(info_.get(), f->memid, &name, &reading_)) continue;
            if (f->invkind == INVOKE_FUNC) {
                if (auto m = makeMethod(info_.get(), *f, false, &reading_)) type_.methods.push_back(std::move(m));
            } else if (f->invkind == INVOKE_PROPERTYGET && (f->cParams != 1 || f->cParamsOpt != 0)) {
                if (auto m = makeMethod(info_.get(), *f, true, &reading_)) type_.methods.push_back(std::move(m));
            } else if (f->invkind == INVOKE_PROPERTYGET) {
                if (auto type = resolveInterfaceType(info_.get(), f->lprgelemdescParam[0].tdesc, reading_)) {
                    // An interface whose name cannot be read is left out.
                    if (auto id = catalogue_.idOf(type.get())) type_.ways.push_back({name, *id});
                } else if (auto p = makeFunctionProperty(info_.get(), *f, &reading_)) {
                    addProperty(std::move(p));
                }
            } else if (f->invkind == INVOKE_PROPERTYPUT || f->invkind == INVOKE_PROPERTYPUTREF) {
                newPutNames.push_back(std::move(name));
            }
        }
        applyPuts(newPutNames);
    }

    // After each type's functions, every put met so far makes the property
    // of its name that is the latest of that name writable. Each put is
    // looked up once, when met, and each property once, after its type:
    // what a put met earlier makes writable is then only a property added
    // since, and a property added earlier can only be made writable by a
    // put met now. So the work grows with the members, not with the members
    // times the base interfaces.
    void applyPuts(std::vector<std::string>& newPutNames) {
        for (std::string& put : newPutNames) {
            if (auto it = propertiesByName_.find(put); it != propertiesByName_.end()) it->second->setReadOnly(false);
            putNames_.insert(std::move(put));
        }
        for (; settledProperties_ < type_.properties.size(); ++settledProperties_) {
            IviComProperty* p = type_.properties[settledProperties_].get();
            const auto latest = propertiesByName_.find(p->name());
            if (latest->second == p && putNames_.count(p->name())) p->setReadOnly(false);
        }
    }

    void addProperty(std::unique_ptr<IviComProperty> p) {
        propertiesByName_[p->name()] = p.get();
        type_.properties.push_back(std::move(p));
    }

    bool hasMethod(const std::string& name) const {
        const auto& methods = type_.methods;
        return std::any_of(methods.begin(), methods.end(), [&](const auto& m) { return m->name() == name; });
    }

    bool isCollection(std::string* suffix) const {
        const std::string& typeName = type_.typeName;
        if (typeName.size() <= 2) return false;
        std::size_t digits = typeName.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(typeName[digits - 1]))) --digits;
        if (digits == 0 || typeName[digits - 1] != 's') return false;
        if (!propertiesByName_.count("Count") || !hasMethod("Item")) return false;
        *suffix = typeName.substr(digits);
        return true;
    }

    std::optional<std::size_t> findItemInterface(const std::string& suffix, const std::string& method) {
        const std::string& typeName = type_.typeName;
        const std::string itemName = typeName.substr(0, typeName.size() - suffix.size() - 1) + suffix;
        if (lib_) {
            ITypeInfo* found = nullptr;
            MEMBERID memid = 0;
            std::uint16_t count = 1;
            const std::u16string wide = wideOf(itemName);
            if (!failed(lib_->FindName(wide.c_str(), &found, &memid, &count)) && count > 0 && found) {
                ComRef<ITypeInfo> type(found);
                return catalogue_.idOf(type.get());
            }
        }
        TypeShape shape;
        if (!shapeOf(info_.get(), &shape)) return std::nullopt;
        reading_.spend(shape.functions);
        for (unsigned i = 0; i < shape.functions; ++i) {
            HeldDescription<FUNCDESC> f(info_.get(), i);
            if (!f) continue;
            reading_.spend(parametersOf(*f));
            std::string name;
            if (!nameOf(info_.get(), f->memid, &name, &reading_) || name != method) continue;
            // The first function of that name decides, with an item or without.
            if (f->cParams < 2) return std::nullopt;
            auto type = resolveInterfaceType(info_.get(), f->lprgelemdescParam[1].tdesc, reading_);
            if (!type) return std::nullopt;
            ComRef<ITypeLib> lib;
            unsigned index = 0;
            if (failed(type->GetContainingTypeLib(lib.out(), &index)) || !lib) return std::nullopt;
            return catalogue_.idOf(type.get());
        }
        return std::nullopt;
    }

    void groupWays() {
        std::map<std::size_t, std::size_t> targetOf;
        for (std::size_t w = 0; w < type_.ways.size(); ++w) {
            const std::size_t to = type_.ways[w].type;
            auto [at, fresh] = targetOf.try_emplace(to, type_.targets.size());
            if (fresh) type_.targets.push_back({to, {}});
            type_.targets[at->second].ways.push_back(w);
        }
    }

    // The 1-by-8 cell, the property and method cells with what each visible
    // member holds, the type name and the help.
    DescriptionSize ownSize() const {
        DescriptionSize size{0, 8 + type_.properties.size() + type_.methods.size(),
                             type_.typeName.size() + type_.help.size()};
        for (const auto& p : type_.properties)
            if (!p->hidden()) size += p->describedSize();
        for (const auto& m : type_.methods)
            if (!m->hidden()) size += m->describedSizeForInterface();
        return size;
    }

    TypeCatalogue& catalogue_;
    TypeReading& reading_;
    InterfaceType& type_;
    std::map<std::string, IviComProperty*> propertiesByName_;  // the latest of each name
    std::set<std::string> putNames_;                           // every put met so far
    std::size_t settledProperties_ = 0;  // properties that every put met so far has been applied to
    ComRef<ITypeLib> lib_;
    ComRef<ITypeInfo> info_;
};

}  // namespace

namespace {

bool isInterfaceKind(TYPEKIND kind) {
    return kind == TKIND_INTERFACE || kind == TKIND_DISPATCH || kind == TKIND_COCLASS;
}

// The type information a type description refers to below its pointers,
// counted as a read, with its attributes; none when either cannot be had.
ComRef<ITypeInfo> referredType(ITypeInfo* owner, const TYPEDESC& type, TypeReading& reading, TypeShape* shape) {
    const TYPEDESC* t = &type;
    while (t->vt == VT_PTR && t->inner) t = t->inner;
    if (t->vt != VT_USERDEFINED) return {};
    ComRef<ITypeInfo> info;
    if (failed(owner->GetRefTypeInfo(t->href, info.out())) || !info) return {};
    reading.spend(1);
    if (!shapeOf(info.get(), shape)) return {};
    return info;
}

// Whether an alias stands, through further aliases and pointers, for an
// interface type; each alias on the way is a read.
bool aliasResolves(ITypeInfo* alias, const TYPEDESC& aliased, TypeReading& reading) {
    ComRef<ITypeInfo> held;  // the alias whose type description is followed
    ITypeInfo* owner = alias;
    TYPEDESC next = aliased;
    while (true) {
        TypeShape shape;
        ComRef<ITypeInfo> info = referredType(owner, next, reading, &shape);
        if (!info) return false;
        if (isInterfaceKind(shape.kind)) return true;
        if (shape.kind != TKIND_ALIAS || shape.alias.vt == VT_EMPTY) return false;
        next = shape.alias;
        held = std::move(info);
        owner = held.get();
    }
}

}  // namespace

ComRef<ITypeInfo> resolveInterfaceType(ITypeInfo* owner, const TYPEDESC& type, TypeReading& reading) {
    TypeShape shape;
    ComRef<ITypeInfo> info = referredType(owner, type, reading, &shape);
    if (!info || isInterfaceKind(shape.kind)) return info;
    if (shape.kind != TKIND_ALIAS || shape.alias.vt == VT_EMPTY) return {};
    // The first alias met is the answer when it resolves, which a
    // description follows its aliases to find out once, however many property
    // gets point to it.
    bool resolves = false;
    if (!reading.knownAlias(info.get(), &resolves)) {
        resolves = aliasResolves(info.get(), shape.alias, reading);
        reading.keepAlias(info.get(), resolves);
    }
    return resolves ? std::move(info) : ComRef<ITypeInfo>();
}

TypeCatalogue::TypeCatalogue() {
    // The blank type: what a type whose attributes cannot be read shows.
    auto blank = std::make_shared<InterfaceType>();
    blank->own = {0, 8, 0};
    entries_.push_back({ComRef<ITypeInfo>(), std::move(blank)});
}

std::optional<std::size_t> TypeCatalogue::idOf(ITypeInfo* info) {
    TypeShape shape;
    if (!shapeOf(info, &shape)) return kBlankType;
    std::string name;
    if (!nameOf(info, MEMBERID_NIL, &name, &reading_)) return std::nullopt;
    auto [at, fresh] = byName_.try_emplace(name, entries_.size());
    if (fresh) {
        info->AddRef();
        entries_.push_back({ComRef<ITypeInfo>(info), nullptr});
    }
    return at->second;
}

std::shared_ptr<const InterfaceType> TypeCatalogue::read(std::size_t id) {
    if (!entries_[id].type) {
        // Reading adds the types it leads to, so the entry is found again after.
        auto type = std::make_shared<InterfaceType>();
        InterfaceReader(*this, reading_, *type).read(entries_[id].info.get());
        entries_[id].type = std::move(type);
    }
    return entries_[id].type;
}

}  // namespace korvel::ivi
