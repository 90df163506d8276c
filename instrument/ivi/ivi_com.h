#pragma once
// Owning helpers over the COM-like layer, and the readers that turn type
// information into entries and interfaces.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ivi_entries.h"
#include "typeinfo.h"

namespace korvel::ivi {

// A counted reference, released when it goes.
template <class T>
class ComRef {
public:
    ComRef() = default;
    explicit ComRef(T* p) : p_(p) {}
    ~ComRef() { reset(); }
    ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComRef& operator=(ComRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T** out() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Name and documentation of a member (or of the type for MEMBERID_NIL).
struct Documentation {
    std::string name;
    std::string help;
};
bool documentationOf(ole::ITypeInfo* info, ole::MEMBERID memid, Documentation* doc);

// What the walk reads of a type's attributes (taken and released at once);
// false when they cannot be had.
struct TypeShape {
    ole::TYPEKIND kind = ole::TKIND_INTERFACE;
    unsigned functions = 0;
    unsigned variables = 0;
    unsigned implemented = 0;
    ole::TYPEDESC alias;
};
bool shapeOf(ole::ITypeInfo* info, TypeShape* shape);

// The readers; each gives none when the type information cannot be read.
std::unique_ptr<IviComEnum> makeEnum(ole::ITypeInfo* owner, const ole::TYPEDESC& type);
std::unique_ptr<IviComArg> makeArgument(ole::ITypeInfo* owner, const ole::ELEMDESC& elem);
std::unique_ptr<IviComProperty> makeVariableProperty(ole::ITypeInfo* owner, const ole::VARDESC& var);
std::unique_ptr<IviComProperty> makeFunctionProperty(ole::ITypeInfo* owner, const ole::FUNCDESC& func);
std::unique_ptr<IviComMethod> makeMethod(ole::ITypeInfo* owner, const ole::FUNCDESC& func, bool propertyGet);

// An interface of a driver with its members, sub-interfaces and, for a
// collection, its item interface.
class IviComInterface : public IviComEntry {
public:
    // Moves every deeper sub-interface under this (the top) interface.
    void flatten();
    // The 1-by-8 cell array of the description.
    krArray* describe() const override;

    const std::string& typeName() const { return typeName_; }
    const std::string& qualifiedName() const { return qualifiedName_; }
    const IviComInterface* itemInterface() const { return item_.get(); }
    const std::vector<std::unique_ptr<IviComInterface>>& children() const { return children_; }
    const std::vector<std::string>& parentPath() const { return parentPath_; }

private:
    friend std::unique_ptr<IviComInterface> makeInterface(ole::ITypeInfo* info);
    // The walk below an interface; none when the type's name cannot be read
    // or the type is already on the path of interface names leading to it.
    static std::unique_ptr<IviComInterface> walk(ole::ITypeInfo* info, const std::vector<std::string>& path);

    void setTypeInfo(ole::ITypeInfo* info);
    void load(const std::vector<std::string>& path);
    void gatherInherited(ole::ITypeInfo* info, const std::vector<std::string>& path,
                         std::vector<std::string>& visited);
    void gatherVariables();
    void gatherFunctions(const std::vector<std::string>& path);
    bool isCollection(std::string* suffix) const;
    std::unique_ptr<IviComInterface> findItemInterface(const std::string& suffix, const std::string& method,
                                                       const std::vector<std::string>& path);
    bool hasMethod(const std::string& name) const;
    void addProperty(std::unique_ptr<IviComProperty> p);
    void moveUnder(IviComInterface* top, std::unique_ptr<IviComInterface> g);

    std::string typeName_;
    std::string qualifiedName_;
    IviComInterface* parent_ = nullptr;
    std::unique_ptr<IviComInterface> item_;
    std::vector<std::string> parentPath_;
    std::map<std::string, IviComProperty*> propertiesByName_;  // the latest of each name
    std::vector<std::unique_ptr<IviComInterface>> children_;
    std::vector<std::unique_ptr<IviComProperty>> properties_;
    std::vector<std::unique_ptr<IviComMethod>> methods_;
    std::vector<std::string> putNames_;
    ComRef<ole::ITypeLib> lib_;
    ComRef<ole::ITypeInfo> info_;
};

// A new, fully walked top interface, or none when it cannot be read.
std::unique_ptr<IviComInterface> makeInterface(ole::ITypeInfo* info);

// The type information of an interface type (following pointers and
// aliases), or none.
ComRef<ole::ITypeInfo> resolveInterfaceType(ole::ITypeInfo* owner, const ole::TYPEDESC& type);

}  // namespace korvel::ivi
