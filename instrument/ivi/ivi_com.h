#pragma once
// Owning helpers over the COM-like layer, and the readers that turn type
// information into entries and interfaces.
#include <map>
#include <memory>
#include <new>
#include <optional>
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

class TypeReading;

// Name and documentation of a member (or of the type for MEMBERID_NIL);
// their bytes are counted in the reading when one is given.
struct Documentation {
    std::string name;
    std::string help;
};
bool documentationOf(ole::ITypeInfo* info, ole::MEMBERID memid, Documentation* doc, TypeReading* reading = nullptr);
// The name alone, where the help is not wanted.
bool nameOf(ole::ITypeInfo* info, ole::MEMBERID memid, std::string* name, TypeReading* reading = nullptr);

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

// Bounds of one description. It lists an interface under each way that
// leads to it, so interfaces that lead to one another by several ways
// multiply what is written: the interfaces, the elements of cell arrays and
// the bytes of text are counted over every way before any of it is built,
// and a driver past a bound is refused instead of described without end.
// The walks and the description recurse along a way, so a way is at most
// kMaxWayLength interfaces long below the top. Reading is bounded apart
// (TypeReading): inherited members are read again for each interface that
// inherits them, an enumeration or an alias once.
inline constexpr std::size_t kMaxDescribedInterfaces = 10000;
inline constexpr std::size_t kMaxDescriptionCells = 300000;
inline constexpr std::size_t kMaxDescriptionTextBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxWayLength = 256;
inline constexpr std::size_t kMaxTypeReads = 250000;
inline constexpr std::size_t kMaxReadTextBytes = std::size_t{16} << 20;

// A driver past one of the bounds.
struct TooManyInterfaces : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What one description reads from type information. It counts each
// implemented interface, variable, function, parameter and enumeration member
// looked at and each type a property get points to (an alias and what it
// stands for apart), with the bytes of the names and help texts that come
// with them: past kMaxTypeReads or kMaxReadTextBytes the description ends
// (text read is counted when it has come, so it overshoots by one text). And
// it keeps what it has found of each enumeration and alias, so that either is
// read once however many arguments and properties have its type.
class TypeReading {
public:
    void spend(std::size_t reads, std::size_t textBytes = 0);
    // The enumeration read before from this type information, or none.
    std::shared_ptr<const IviComEnum> knownEnumeration(ole::ITypeInfo* info) const;
    void keepEnumeration(ole::ITypeInfo* info, std::shared_ptr<const IviComEnum> enumeration);
    // Whether this alias was found before to stand for an interface type;
    // false when it has not been followed yet.
    bool knownAlias(ole::ITypeInfo* alias, bool* resolves) const;
    void keepAlias(ole::ITypeInfo* alias, bool resolves);

private:
    std::size_t reads_ = 0;
    std::size_t textBytes_ = 0;
    // By the type information's address, held so that the address names
    // that type for as long as the description is read.
    struct KnownType {
        ComRef<ole::ITypeInfo> info;
        std::shared_ptr<const IviComEnum> enumeration;
        std::optional<bool> aliasResolves;
    };
    KnownType& known(ole::ITypeInfo* info);
    std::map<const ole::ITypeInfo*, KnownType> types_;
};

// The readers; each gives none when the type information cannot be read.
// Running out of memory is not such a failure: it ends the description, as
// does a reading, when one is given, running out of its bounds.
std::shared_ptr<const IviComEnum> makeEnum(ole::ITypeInfo* owner, const ole::TYPEDESC& type,
                                           TypeReading* reading = nullptr);
std::unique_ptr<IviComArg> makeArgument(ole::ITypeInfo* owner, const ole::ELEMDESC& elem,
                                        TypeReading* reading = nullptr);
std::unique_ptr<IviComProperty> makeVariableProperty(ole::ITypeInfo* owner, const ole::VARDESC& var,
                                                     TypeReading* reading = nullptr);
std::unique_ptr<IviComProperty> makeFunctionProperty(ole::ITypeInfo* owner, const ole::FUNCDESC& func,
                                                     TypeReading* reading = nullptr);
std::unique_ptr<IviComMethod> makeMethod(ole::ITypeInfo* owner, const ole::FUNCDESC& func, bool propertyGet,
                                         TypeReading* reading = nullptr);

// Runs a reader: what it throws means no entry, except running out of
// memory or past a bound, which would otherwise leave a description that
// silently lacks parts.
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

// What is read of one interface type: its members, inherited ones first,
// the property gets that lead to other interfaces and, for a collection,
// the type of its items. Read once per description and shared, unchanged,
// by every way that reaches the type.
struct InterfaceType {
    // A property get that leads to another interface type.
    struct Way {
        std::string name;
        std::size_t type;  // the type's number in the description's catalogue
    };
    // The ways that lead to one type, so that the type, when it is on the
    // way to here already, cuts them all at once.
    struct Target {
        std::size_t type;
        std::vector<std::size_t> ways;  // indices into ways, in order
    };

    std::string typeName;
    std::string help;
    std::vector<std::unique_ptr<IviComProperty>> properties;
    std::vector<std::unique_ptr<IviComMethod>> methods;
    std::vector<Way> ways;
    std::vector<Target> targets;
    std::optional<std::size_t> item;
    // What each description of the type holds of its own, whatever way
    // leads to it (its sub-interfaces, its item and its place are counted
    // apart).
    DescriptionSize own;
};

// An interface of a driver as one way reaches it: under the name of the
// property get that leads to it, with the members of its type, the
// sub-interfaces and, for a collection, the item interface that this way
// leads to. A type already on the way to an interface is not walked again
// below it: the way is cut there, and only there, so what is listed never
// depends on the order in which the type library declares things.
class IviComInterface : public IviComEntry {
public:
    // Moves every deeper sub-interface under this (the top) interface.
    void flatten();
    // The 1-by-8 cell array of the description.
    krArray* describe() const override;

    const std::string& typeName() const { return type_->typeName; }
    const std::string& qualifiedName() const { return qualifiedName_; }
    const IviComInterface* itemInterface() const { return item_.get(); }
    const std::vector<std::unique_ptr<IviComInterface>>& children() const { return children_; }
    const std::vector<std::string>& parentPath() const { return parentPath_; }
    // The top interface: what its description was counted to hold.
    const DescriptionSize& countedSize() const { return counted_; }

private:
    friend class WayWalk;
    friend std::unique_ptr<IviComInterface> makeInterface(ole::ITypeInfo* info);

    void moveUnder(IviComInterface* top, std::unique_ptr<IviComInterface> g);

    std::shared_ptr<const InterfaceType> type_;
    std::string qualifiedName_;
    IviComInterface* parent_ = nullptr;
    std::vector<std::string> parentPath_;
    std::vector<std::unique_ptr<IviComInterface>> children_;
    std::unique_ptr<IviComInterface> item_;
    DescriptionSize counted_;
};

// A new, fully walked top interface, or none when its name cannot be read.
// Throws TooManyInterfaces when the description would pass a bound.
std::unique_ptr<IviComInterface> makeInterface(ole::ITypeInfo* info);

// The type information of an interface type (following pointers and
// aliases, each type looked up counted as a read, an alias followed once per
// description), or none.
ComRef<ole::ITypeInfo> resolveInterfaceType(ole::ITypeInfo* owner, const ole::TYPEDESC& type, TypeReading& reading);

}  // namespace korvel::ivi
