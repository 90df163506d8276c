// The walk of one driver interface: inherited members first, its own
// variables and functions, the sub-interfaces its property gets lead to, the
// item interface of a collection; then the flattening of the sub-interfaces
// under the top interface and the 1-by-8 description. Each interface type is
// read once per walk; a type reached again shares what was read of it.
#include <algorithm>
#include <cctype>

#include "ivi_com.h"

namespace korvel::ivi {

using namespace korvel::ole;

namespace {

krArray* text(const std::string& s) { return krCreateString(s.c_str()); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

ComRef<ITypeInfo> resolveInterfaceType(ITypeInfo* owner, const TYPEDESC& type) {
    const TYPEDESC* t = &type;
    while (t->vt == VT_PTR && t->inner) t = t->inner;
    if (t->vt != VT_USERDEFINED) return {};
    ComRef<ITypeInfo> info;
    if (failed(owner->GetRefTypeInfo(t->href, info.out())) || !info) return {};
    TypeShape shape;
    if (!shapeOf(info.get(), &shape)) return {};
    if (shape.kind == TKIND_INTERFACE || shape.kind == TKIND_DISPATCH || shape.kind == TKIND_COCLASS) return info;
    if (shape.kind == TKIND_ALIAS && shape.alias.vt != VT_EMPTY && resolveInterfaceType(info.get(), shape.alias))
        return info;
    return {};
}

std::unique_ptr<IviComInterface> makeInterface(ITypeInfo* info) {
    IviComInterface::Reached reached;
    return IviComInterface::walk(info, reached);
}

TooManyInterfaces::TooManyInterfaces()
    : std::runtime_error("The driver's interfaces lead to more than " + std::to_string(kMaxDescribedInterfaces) +
                         " interfaces by all their ways.") {}

void IviComInterface::Reached::count() {
    if (++interfaces > kMaxDescribedInterfaces) throw TooManyInterfaces();
}

std::unique_ptr<IviComInterface> IviComInterface::walk(ITypeInfo* info, Reached& reached) {
    return orNone([&] {
        reached.count();
        std::unique_ptr<IviComInterface> i(new IviComInterface);
        i->setTypeInfo(info);
        i->load(reached);
        return i;
    });
}

void IviComInterface::setTypeInfo(ITypeInfo* info) {
    info->AddRef();
    info_ = ComRef<ITypeInfo>(info);
    unsigned index = 0;
    if (failed(info->GetContainingTypeLib(lib_.out(), &index))) lib_.reset();
}

void IviComInterface::load(Reached& reached) {
    TypeShape shape;
    if (!shapeOf(info_.get(), &shape)) return;
    info_->AddRef();
    ComRef<ITypeInfo> own(info_.get());
    Documentation doc;
    if (!documentationOf(own.get(), MEMBERID_NIL, &doc)) throw std::runtime_error("Failed to get interface name.");
    setHelp(doc.help);
    auto [at, first] = reached.types.try_emplace(doc.name, Reached::Type{members_, this});
    if (!first) {
        // A type still being walked lies on the way here: it leads back to
        // itself and is not walked again.
        if (!at->second.members->walked) throw std::runtime_error("Interface reaches itself.");
        members_ = at->second.members;
        copySubInterfaces(*at->second.first, reached);
        return;
    }
    members_->typeName = doc.name;

    // An inheritance that leads back to this interface adds nothing.
    std::vector<std::string> visited{doc.name};
    gatherInherited(own.get(), reached, visited);
    setTypeInfo(own.get());
    gatherVariables();
    gatherFunctions(reached);

    std::string suffix;
    if (isCollection(&suffix)) {
        members_->item = findItemInterface(suffix, "Item", reached);
        if (hasMethod("Item2")) members_->item = findItemInterface(suffix, "Item2", reached);
    }
    members_->walked = true;
}

void IviComInterface::gatherInherited(ITypeInfo* info, Reached& reached, std::vector<std::string>& visited) {
    TypeShape shape;
    if (!shapeOf(info, &shape)) return;
    for (unsigned i = 0; i < shape.implemented; ++i) {
        HREFTYPE href = 0;
        ComRef<ITypeInfo> base;
        Documentation doc;
        if (failed(info->GetRefTypeOfImplType(i, &href)) || failed(info->GetRefTypeInfo(href, base.out())) || !base ||
            !documentationOf(base.get(), MEMBERID_NIL, &doc)) {
            continue;
        }
        if (doc.name == "IUnknown" || doc.name == "IDispatch" || contains(visited, doc.name)) continue;
        visited.push_back(doc.name);
        gatherInherited(base.get(), reached, visited);
        setTypeInfo(base.get());
        gatherVariables();
        gatherFunctions(reached);
    }
}

void IviComInterface::gatherVariables() {
    TypeShape shape;
    if (!shapeOf(info_.get(), &shape)) return;
    for (unsigned i = 0; i < shape.variables; ++i) {
        HeldDescription<VARDESC> var(info_.get(), i);
        if (!var) continue;
        if (auto p = makeVariableProperty(info_.get(), *var)) addProperty(std::move(p));
    }
}

void IviComInterface::gatherFunctions(Reached& reached) {
    TypeShape shape;
    if (!shapeOf(info_.get(), &shape)) return;
    for (unsigned i = 0; i < shape.functions; ++i) {
        HeldDescription<FUNCDESC> f(info_.get(), i);
        if (!f) continue;
        Documentation doc;
        if (!documentationOf(info_.get(), f->memid, &doc)) continue;
        if (f->invkind == INVOKE_FUNC) {
            if (auto m = makeMethod(info_.get(), *f, false)) members_->methods.push_back(std::move(m));
        } else if (f->invkind == INVOKE_PROPERTYGET && (f->cParams != 1 || f->cParamsOpt != 0)) {
            if (auto m = makeMethod(info_.get(), *f, true)) members_->methods.push_back(std::move(m));
        } else if (f->invkind == INVOKE_PROPERTYGET) {
            if (auto type = resolveInterfaceType(info_.get(), f->lprgelemdescParam[0].tdesc)) {
                if (auto child = walk(type.get(), reached)) {
                    child->setName(doc.name);
                    child->qualifiedName_ = doc.name;
                    child->parent_ = this;
                    children_.push_back(std::move(child));
                }
            } else if (auto p = makeFunctionProperty(info_.get(), *f)) {
                addProperty(std::move(p));
            }
        } else if (f->invkind == INVOKE_PROPERTYPUT || f->invkind == INVOKE_PROPERTYPUTREF) {
            members_->putNames.push_back(doc.name);
        }
    }
    for (const std::string& put : members_->putNames) {
        auto& byName = members_->propertiesByName;
        if (auto it = byName.find(put); it != byName.end()) it->second->setReadOnly(false);
    }
}

void IviComInterface::addProperty(std::unique_ptr<IviComProperty> p) {
    members_->propertiesByName[p->name()] = p.get();
    members_->properties.push_back(std::move(p));
}

bool IviComInterface::hasMethod(const std::string& name) const {
    const auto& methods = members_->methods;
    return std::any_of(methods.begin(), methods.end(), [&](const auto& m) { return m->name() == name; });
}

bool IviComInterface::isCollection(std::string* suffix) const {
    const std::string& typeName = members_->typeName;
    if (typeName.size() <= 2) return false;
    std::size_t digits = typeName.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(typeName[digits - 1]))) --digits;
    if (digits == 0 || typeName[digits - 1] != 's') return false;
    if (!members_->propertiesByName.count("Count") || !hasMethod("Item")) return false;
    *suffix = typeName.substr(digits);
    return true;
}

std::unique_ptr<IviComInterface> IviComInterface::findItemInterface(const std::string& suffix,
                                                                    const std::string& method, Reached& reached) {
    const std::string& typeName = members_->typeName;
    const std::string itemName = typeName.substr(0, typeName.size() - suffix.size() - 1) + suffix;
    if (lib_) {
        ITypeInfo* found = nullptr;
        MEMBERID memid = 0;
        std::uint16_t count = 1;
        const std::u16string wide = wideOf(itemName);
        if (!failed(lib_->FindName(wide.c_str(), &found, &memid, &count)) && count > 0 && found) {
            ComRef<ITypeInfo> type(found);
            auto item = walk(type.get(), reached);
            if (item) item->parent_ = this;
            return item;
        }
    }
    TypeShape shape;
    if (!shapeOf(info_.get(), &shape)) return nullptr;
    for (unsigned i = 0; i < shape.functions; ++i) {
        HeldDescription<FUNCDESC> f(info_.get(), i);
        if (!f) continue;
        Documentation doc;
        const bool named = documentationOf(info_.get(), f->memid, &doc) && doc.name == method;
        std::unique_ptr<IviComInterface> item;
        if (named && f->cParams >= 2) {
            if (auto type = resolveInterfaceType(info_.get(), f->lprgelemdescParam[1].tdesc)) {
                ComRef<ITypeLib> lib;
                unsigned index = 0;
                if (!failed(type->GetContainingTypeLib(lib.out(), &index)) && lib) {
                    item = walk(type.get(), reached);
                    if (item) item->parent_ = this;
                }
            }
        }
        if (named) return item;
    }
    return nullptr;
}

void IviComInterface::copySubInterfaces(const IviComInterface& first, Reached& reached) {
    for (const auto& child : first.children_) {
        reached.count();
        std::unique_ptr<IviComInterface> copy(new IviComInterface);
        copy->members_ = child->members_;
        copy->setName(child->name());
        copy->setHelp(child->help());
        copy->qualifiedName_ = child->qualifiedName_;
        copy->parent_ = this;
        copy->copySubInterfaces(*child, reached);
        children_.push_back(std::move(copy));
    }
}

void IviComInterface::moveUnder(IviComInterface* top, std::unique_ptr<IviComInterface> g) {
    auto grandchildren = std::move(g->children_);
    g->children_.clear();
    for (auto& c : grandchildren) moveUnder(top, std::move(c));
    while (g->parent_ && g->parent_ != top) {
        IviComInterface* parent = g->parent_;
        g->parentPath_.insert(g->parentPath_.begin(), parent->qualifiedName_);
        g->qualifiedName_ = parent->qualifiedName_ + g->qualifiedName_;
        g->parent_ = parent->parent_;
    }
    top->children_.push_back(std::move(g));
}

void IviComInterface::flatten() {
    for (std::size_t i = 0; i < children_.size(); ++i) {
        auto grandchildren = std::move(children_[i]->children_);
        children_[i]->children_.clear();
        for (auto& g : grandchildren) moveUnder(this, std::move(g));
    }
}

krArray* IviComInterface::describe() const {
    krArray* cells = krCreateCellMatrix_730(1, 8);
    const Members& m = *members_;
    krSetCell_730(cells, 0, text(m.typeName));
    krSetCell_730(cells, 1, text(help()));
    krSetCell_730(cells, 2, text(qualifiedName_.empty() ? name() : qualifiedName_));
    if (m.item) krSetCell_730(cells, 3, m.item->describe());
    if (parent_) {
        krArray* path = krCreateCellMatrix_730(1, parentPath_.size() + 1);
        for (std::size_t i = 0; i < parentPath_.size(); ++i) krSetCell_730(path, i, text(parentPath_[i]));
        krSetCell_730(path, parentPath_.size(), text(name()));
        krSetCell_730(cells, 4, path);
    }
    krArray* children = krCreateCellMatrix_730(1, children_.size());
    for (std::size_t i = 0; i < children_.size(); ++i) krSetCell_730(children, i, children_[i]->describe());
    krSetCell_730(cells, 5, children);
    krArray* properties = krCreateCellMatrix_730(1, m.properties.size());
    for (std::size_t i = 0; i < m.properties.size(); ++i)
        if (!m.properties[i]->hidden()) krSetCell_730(properties, i, m.properties[i]->describe());
    krSetCell_730(cells, 6, properties);
    krArray* methods = krCreateCellMatrix_730(1, m.methods.size());
    for (std::size_t i = 0; i < m.methods.size(); ++i)
        if (!m.methods[i]->hidden()) krSetCell_730(methods, i, m.methods[i]->describeForInterface());
    krSetCell_730(cells, 7, methods);
    return cells;
}

}  // namespace korvel::ivi
