#pragma once
// Owning helpers over the COM-like layer, and the readers that turn type
// information into entries and interfaces.
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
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

// The function or variable description at an index of a type, given back
// to the type when it goes (also when the walk ends by running out of
// memory); empty when the type has none there.
template <class Desc>
class HeldDescription {
public:
    HeldDescription(ole::ITypeInfo* info, unsigned index) : info_(info) {
        ole::HRESULT r;
        if constexpr (std::is_same_v<Desc, ole::FUNCDESC>) r = info->GetFuncDesc(index, &d_);
        else r = info->GetVarDesc(index, &d_);
        if (ole::failed(r)) d_ = nullptr;
    }
    ~HeldDescription() {
        if (!d_) return;
        if constexpr (std::is_same_v<Desc, ole::FUNCDESC>) info_->ReleaseFuncDesc(d_);
        else info_->ReleaseVarDesc(d_);
    }
    HeldDescription(const HeldDescription&) = delete;
    HeldDescription& operator=(const HeldDescription&) = delete;
    explicit operator bool() const { return d_ != nullptr; }
    const Desc& operator*() const { return *d_; }
    const Desc* operator->() const { return d_; }

private:
    ole::ITypeInfo* info_;
    Desc* d_ = nullptr;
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
// Running out of memory is not such a failure: it ends the description.
std::unique_ptr<IviComEnum> makeEnum(ole::ITypeInfo* owner, const ole::TYPEDESC& type);
std::unique_ptr<IviComArg> makeArgument(ole::ITypeInfo* owner, const ole::ELEMDESC& elem);
std::unique_ptr<IviComProperty> makeVariableProperty(ole::ITypeInfo* owner, const ole::VARDESC& var);
std::unique_ptr<IviComProperty> makeFunctionProperty(ole::ITypeInfo* owner, const ole::FUNCDESC& func);
std::unique_ptr<IviComMethod> makeMethod(ole::ITypeInfo* owner, const ole::FUNCDESC& func, bool propertyGet);

// The most interfaces one description holds, counting every way an
// interface is reached. The description lists an interface under each way
// that leads to it, and interfaces that lead to one another by several
// ways multiply those: a driver past this bound is refused instead of
// described without end.
inline constexpr std::size_t kMaxDescribedInterfaces = 10000;

// A driver past kMaxDescribedInterfaces.
struct TooManyInterfaces : std::runtime_error {
    TooManyInterfaces();
};

// Runs a reader: what it throws means no entry, except running out of
// memory or past the interface bound, which would otherwise leave a
// description that silently lacks parts.
template <class F>
auto orNone(F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::length_error&) {
        throw;
    } catch (const TooManyInterfaces&) {
        throw;
    } catch (...) {
        return nullptr;
    }
}

// An interface of a driver as the walk reaches it: under the name of the
// property get that leads to it, with its members, sub-interfaces and, for a
// collection, its item interface. An interface type reached more than once
// in one walk is read once: every later reach shares its members and item,
// and the sub-interfaces below it are copies of those below the first reach
// (each way to an interface is listed, as the flattening asks), so only the
// listing, bounded by kMaxDescribedInterfaces, grows with the ways.
class IviComInterface : public IviComEntry {
public:
    // Moves every deeper sub-interface under this (the top) interface.
    void flatten();
    // The 1-by-8 cell array of the description.
    krArray* describe() const override;

    const std::string& typeName() const { return members_->typeName; }
    const std::string& qualifiedName() const { return qualifiedName_; }
    const IviComInterface* itemInterface() const { return members_->item.get(); }
    const std::vector<std::unique_ptr<IviComInterface>>& children() const { return children_; }
    const std::vector<std::string>& parentPath() const { return parentPath_; }

private:
    // What is read of an interface type, shared by every reach of it.
    struct Members {
        std::string typeName;
        std::map<std::string, IviComProperty*> propertiesByName;  // the latest of each name
        std::vector<std::unique_ptr<IviComProperty>> properties;
        std::vector<std::unique_ptr<IviComMethod>> methods;
        std::vector<std::string> putNames;
        std::unique_ptr<IviComInterface> item;
        bool walked = false;  // false while the walk is below it
    };
    // What one walk has reached: the interface types by name (with the
    // first reach of each), and how many interfaces it has made.
    struct Reached {
        struct Type {
            std::shared_ptr<Members> members;
            const IviComInterface* first = nullptr;
        };
        std::map<std::string, Type> types;
        std::size_t interfaces = 0;
        // Counts one more interface; past the bound the walk ends.
        void count();
    };

    friend std::unique_ptr<IviComInterface> makeInterface(ole::ITypeInfo* info);
    // The walk below an interface; none when the type's name cannot be read
    // or the type is still being walked (it leads back to itself).
    static std::unique_ptr<IviComInterface> walk(ole::ITypeInfo* info, Reached& reached);

    void setTypeInfo(ole::ITypeInfo* info);
    void load(Reached& reached);
    void gatherInherited(ole::ITypeInfo* info, Reached& reached, std::vector<std::string>& visited);
    void gatherVariables();
    void gatherFunctions(Reached& reached);
    bool isCollection(std::string* suffix) const;
    std::unique_ptr<IviComInterface> findItemInterface(const std::string& suffix, const std::string& method,
                                                       Reached& reached);
    bool hasMethod(const std::string& name) const;
    void addProperty(std::unique_ptr<IviComProperty> p);
    void moveUnder(IviComInterface* top, std::unique_ptr<IviComInterface> g);
    // Gives this reach copies of the sub-interfaces below another reach of
    // the same type, with this as their parent.
    void copySubInterfaces(const IviComInterface& first, Reached& reached);

    std::shared_ptr<Members> members_ = std::make_shared<Members>();
    std::string qualifiedName_;
    IviComInterface* parent_ = nullptr;
    std::vector<std::string> parentPath_;
    std::vector<std::unique_ptr<IviComInterface>> children_;
    ComRef<ole::ITypeLib> lib_;
    ComRef<ole::ITypeInfo> info_;
};

// A new, fully walked top interface, or none when it cannot be read.
std::unique_ptr<IviComInterface> makeInterface(ole::ITypeInfo* info);

// The type information of an interface type (following pointers and
// aliases), or none.
ComRef<ole::ITypeInfo> resolveInterfaceType(ole::ITypeInfo* owner, const ole::TYPEDESC& type);

}  // namespace korvel::ivi
