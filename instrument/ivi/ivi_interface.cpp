// The walk of one driver interface: inherited members first, its own
// variables and functions, the sub-interfaces its property gets lead to, the
// item interface of a collection; then the flattening of the sub-interfaces
// under the top interface and the 1-by-8 description.
#include <algorithm>
#include <cctype>

#include "ivi_com.h"

namespace korvel::ivi {

using namespace korvel::ole;

namespace {

krArray* text(const std::string& s) { return krCreateString(s.c_str()); }

bool onPath(const std::vector<std::string>& path, const std::string& name) {
    return std::find(path.begin(), path.end(), name) != path.end();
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

std::unique_ptr<IviComInterface> makeInterface(ITypeInfo* info) { return IviComInterface::walk(info, {}); }

std::unique_ptr<IviComInterface> IviComInterface::walk(ITypeInfo* info, const std::vector<std::string>& path) {
    try {
        std::unique_ptr<IviComInterface> i(new IviComInterface);
        i->setTypeInfo(info);
        i->load(path);
        return i;
    } catch (...) {
        return nullptr;
    }
}

void IviComInterface::setTypeInfo(ITypeInfo* info) {
    info->AddRef();
    info_ = ComRef<ITypeInfo>(info);
    unsigned index = 0;
    if (failed(info->GetContainingTypeLib(lib_.out(), &index))) lib_.reset();
}

void IviComInterface::load(const std::vector<std::string>& path) {
    TypeShape shape;
    if (!shapeOf(info_.get(), &shape)) return;
    info_->AddRef();
    ComRef<ITypeInfo> own(info_.get());
    Documentation doc;
    if (!documentationOf(own.get(), MEMBERID_NIL, &doc)) throw std::runtime_error("Failed to get interface name.");
    typeName_ = doc.name;
    setHelp(doc.help);
    // An interface that leads back to itself is not walked again.
    if (onPath(path, typeName_)) throw std::runtime_error("Interface reaches itself.");
    std::vector<std::string> inner = path;
    inner.push_back(typeName_);

    // An inheritance that leads back to this interface adds nothing.
    std::vector<std::string> visited{typeName_};
    gatherInherited(own.get(), inner, visited);
    setTypeInfo(own.get());
    gatherVariables();
    gatherFunctions(inner);

    std::string suffix;
    if (isCollection(&suffix)) {
        item_ = findItemInterface(suffix, "Item", inner);
        if (hasMethod("Item2")) item_ = findItemInterface(suffix, "Item2", inner);
    }
}

void IviComInterface::gatherInherited(ITypeInfo* info, const std::vector<std::string>& path,
                                      std::vector<std::string>& visited) {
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
        if (doc.name == "IUnknown" || doc.name == "IDispatch" || onPath(visited, doc.name)) continue;
        visited.push_back(doc.name);
        gatherInherited(base.get(), path, visited);
        setTypeInfo(base.get());
        gatherVariables();
        gatherFunctions(path);
    }
}

void IviComInterface::gatherVariables() {
    TypeShape shape;
    if (!shapeOf(info_.get(), &shape)) return;
    for (unsigned i = 0; i < shape.variables; ++i) {
        VARDESC* var = nullptr;
        if (failed(info_->GetVarDesc(i, &var)) || !var) continue;
        if (auto p = makeVariableProperty(info_.get(), *var)) addProperty(std::move(p));
        info_->ReleaseVarDesc(var);
    }
}

void IviComInterface::gatherFunctions(const std::vector<std::string>& path) {
    TypeShape shape;
    if (!shapeOf(info_.get(), &shape)) return;
    for (unsigned i = 0; i < shape.functions; ++i) {
        FUNCDESC* f = nullptr;
        if (failed(info_->GetFuncDesc(i, &f)) || !f) continue;
        struct FuncGuard {
            ITypeInfo* info;
            FUNCDESC* f;
            ~FuncGuard() { info->ReleaseFuncDesc(f); }
        } guard{info_.get(), f};
        Documentation doc;
        if (!documentationOf(info_.get(), f->memid, &doc)) continue;
        if (f->invkind == INVOKE_FUNC) {
            if (auto m = makeMethod(info_.get(), *f, false)) methods_.push_back(std::move(m));
        } else if (f->invkind == INVOKE_PROPERTYGET && (f->cParams != 1 || f->cParamsOpt != 0)) {
            if (auto m = makeMethod(info_.get(), *f, true)) methods_.push_back(std::move(m));
        } else if (f->invkind == INVOKE_PROPERTYGET) {
            if (auto type = resolveInterfaceType(info_.get(), f->lprgelemdescParam[0].tdesc)) {
                if (auto child = walk(type.get(), path)) {
                    child->setName(doc.name);
                    child->qualifiedName_ = doc.name;
                    child->parent_ = this;
                    children_.push_back(std::move(child));
                }
            } else if (auto p = makeFunctionProperty(info_.get(), *f)) {
                addProperty(std::move(p));
            }
        } else if (f->invkind == INVOKE_PROPERTYPUT || f->invkind == INVOKE_PROPERTYPUTREF) {
            putNames_.push_back(doc.name);
        }
    }
    for (const std::string& put : putNames_) {
        if (auto it = propertiesByName_.find(put); it != propertiesByName_.end()) it->second->setReadOnly(false);
    }
}

void IviComInterface::addProperty(std::unique_ptr<IviComProperty> p) {
    propertiesByName_[p->name()] = p.get();
    properties_.push_back(std::move(p));
}

bool IviComInterface::hasMethod(const std::string& name) const {
    return std::any_of(methods_.begin(), methods_.end(), [&](const auto& m) { return m->name() == name; });
}

bool IviComInterface::isCollection(std::string* suffix) const {
    if (typeName_.size() <= 2) return false;
    std::size_t digits = typeName_.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(typeName_[digits - 1]))) --digits;
    if (digits == 0 || typeName_[digits - 1] != 's') return false;
    if (!propertiesByName_.count("Count") || !hasMethod("Item")) return false;
    *suffix = typeName_.substr(digits);
    return true;
}

std::unique_ptr<IviComInterface> IviComInterface::findItemInterface(const std::string& suffix,
                                                                    const std::string& method,
                                                                    const std::vector<std::string>& path) {
    const std::string itemName = typeName_.substr(0, typeName_.size() - suffix.size() - 1) + suffix;
    if (lib_) {
        ITypeInfo* found = nullptr;
        MEMBERID memid = 0;
        std::uint16_t count = 1;
        const std::u16string wide = wideOf(itemName);
        if (!failed(lib_->FindName(wide.c_str(), &found, &memid, &count)) && count > 0 && found) {
            ComRef<ITypeInfo> type(found);
            auto item = walk(type.get(), path);
            if (item) item->parent_ = this;
            return item;
        }
    }
    TypeShape shape;
    if (!shapeOf(info_.get(), &shape)) return nullptr;
    for (unsigned i = 0; i < shape.functions; ++i) {
        FUNCDESC* f = nullptr;
        if (failed(info_->GetFuncDesc(i, &f)) || !f) continue;
        Documentation doc;
        const bool named = documentationOf(info_.get(), f->memid, &doc) && doc.name == method;
        std::unique_ptr<IviComInterface> item;
        if (named && f->cParams >= 2) {
            if (auto type = resolveInterfaceType(info_.get(), f->lprgelemdescParam[1].tdesc)) {
                ComRef<ITypeLib> lib;
                unsigned index = 0;
                if (!failed(type->GetContainingTypeLib(lib.out(), &index)) && lib) {
                    item = walk(type.get(), path);
                    if (item) item->parent_ = this;
                }
            }
        }
        info_->ReleaseFuncDesc(f);
        if (named) return item;
    }
    return nullptr;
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
    krSetCell_730(cells, 0, text(typeName_));
    krSetCell_730(cells, 1, text(help()));
    krSetCell_730(cells, 2, text(qualifiedName_.empty() ? name() : qualifiedName_));
    if (item_) krSetCell_730(cells, 3, item_->describe());
    if (parent_) {
        krArray* path = krCreateCellMatrix_730(1, parentPath_.size() + 1);
        for (std::size_t i = 0; i < parentPath_.size(); ++i) krSetCell_730(path, i, text(parentPath_[i]));
        krSetCell_730(path, parentPath_.size(), text(name()));
        krSetCell_730(cells, 4, path);
    }
    krArray* children = krCreateCellMatrix_730(1, children_.size());
    for (std::size_t i = 0; i < children_.size(); ++i) krSetCell_730(children, i, children_[i]->describe());
    krSetCell_730(cells, 5, children);
    krArray* properties = krCreateCellMatrix_730(1, properties_.size());
    for (std::size_t i = 0; i < properties_.size(); ++i)
        if (!properties_[i]->hidden()) krSetCell_730(properties, i, properties_[i]->describe());
    krSetCell_730(cells, 6, properties);
    krArray* methods = krCreateCellMatrix_730(1, methods_.size());
    for (std::size_t i = 0; i < methods_.size(); ++i)
        if (!methods_[i]->hidden()) krSetCell_730(methods, i, methods_[i]->describeForInterface());
    krSetCell_730(cells, 7, methods);
    return cells;
}

}  // namespace korvel::ivi
