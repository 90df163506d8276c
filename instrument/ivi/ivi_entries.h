#pragma once
// The entries of a driver description: arguments, enumerations, properties
// and methods, each rendering itself as an array of the environment. The
// entries are filled from type information by the describer's readers.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libkr.h"

namespace korvel::ivi {

// What a description holds: interface descriptions, the elements of its cell
// arrays (filled or left empty) and the bytes of its texts as 8-bit text,
// which the wide form the environment keeps never exceeds in characters.
struct DescriptionSize {
    std::size_t interfaces = 0;
    std::size_t cells = 0;
    std::size_t textBytes = 0;
    DescriptionSize& operator+=(const DescriptionSize& o) {
        interfaces += o.interfaces;
        cells += o.cells;
        textBytes += o.textBytes;
        return *this;
    }
    bool operator==(const DescriptionSize&) const = default;
};

class IviComEntry {
public:
    virtual ~IviComEntry() = default;
    // A new array describing the entry (none for an argument).
    virtual krArray* describe() const = 0;

    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }
    void setName(std::string name) { name_ = std::move(name); }
    void setHelp(std::string help) { help_ = std::move(help); }

private:
    std::string name_;
    std::string help_;
};

// An enumeration: member names in type-library order, with values and help.
class IviComEnum : public IviComEntry {
public:
    void addMember(const std::string& name, int value, const std::string& help);
    const std::vector<std::string>& memberNames() const { return names_; }
    int value(const std::string& name) const { return values_.at(name); }
    const std::string& memberHelp(const std::string& name) const { return helps_.at(name); }
    // An N-by-1 cell array of the member names.
    krArray* describe() const override;
    // Kept as members are added: each property of the type asks for it.
    DescriptionSize describedSize() const { return {0, names_.size(), nameBytes_}; }

private:
    std::vector<std::string> names_;
    std::size_t nameBytes_ = 0;
    std::map<std::string, int> values_;
    std::map<std::string, std::string> helps_;
};

// What arguments and properties share: a type code, its enumeration when the
// code is "enum", and the pointer depth.
class IviComTyped {
public:
    int typeCode() const { return typeCode_; }
    void setTypeCode(int code) { typeCode_ = code; }
    const IviComEnum* enumeration() const { return enum_.get(); }
    // Arguments and properties of one enumeration type share what was read of it.
    void setEnumeration(std::shared_ptr<const IviComEnum> e) { enum_ = std::move(e); }
    int pointerDepth() const { return depth_; }
    void setPointerDepth(int depth) { depth_ = depth; }
    std::string typeName() const;

private:
    int typeCode_ = 0;
    std::shared_ptr<const IviComEnum> enum_;
    int depth_ = 0;
};

class IviComArg : public IviComEntry, public IviComTyped {
public:
    bool in() const { return in_; }
    bool out() const { return out_; }
    bool retval() const { return retval_; }
    void setFlags(bool in, bool out, bool retval) {
        in_ = in;
        out_ = out;
        retval_ = retval;
    }
    // An input that is neither out nor retval.
    bool pureInput() const { return in_ && !out_ && !retval_; }
    // Arguments are rendered by their method.
    krArray* describe() const override { return nullptr; }

private:
    bool in_ = false;
    bool out_ = false;
    bool retval_ = false;
};

class IviComProperty : public IviComEntry, public IviComTyped {
public:
    bool fromFunction() const { return fromFunction_; }
    void setFromFunction(bool f) { fromFunction_ = f; }
    bool readOnly() const { return readOnly_; }
    void setReadOnly(bool r) { readOnly_ = r; }
    bool hidden() const { return hidden_; }
    void setHidden(bool h) { hidden_ = h; }
    // {name, help, type name, logical read-only, enumeration or empty}.
    krArray* describe() const override;
    // What describe holds within its cell array.
    DescriptionSize describedSize() const;

private:
    bool showsEnumeration() const;

    bool fromFunction_ = false;
    bool readOnly_ = false;
    bool hidden_ = false;
};

// The texts of a method's wrapper function.
struct WrapperText {
    std::string signature;
    std::string outputs;
    std::string call;
    std::string inputs;
    bool retval = false;
};

class IviComMethod : public IviComEntry {
public:
    bool propertyGet() const { return propertyGet_; }
    void setPropertyGet(bool p) { propertyGet_ = p; }
    bool hidden() const { return hidden_; }
    void setHidden(bool h) { hidden_ = h; }
    const std::vector<std::unique_ptr<IviComArg>>& arguments() const { return args_; }
    void addArgument(std::unique_ptr<IviComArg> arg) { args_.push_back(std::move(arg)); }
    // {name, help, arguments}: an N-by-6 cell array of {name, type name, in,
    // out, retval, depth}, the cell empty without arguments.
    krArray* describe() const override;
    // The seven cells of an interface description: name, help, signature,
    // output part, call text, logical retval, input list.
    krArray* describeForInterface() const;
    // What describeForInterface holds within its cell array.
    DescriptionSize describedSizeForInterface() const;
    WrapperText wrapperText() const;

private:
    bool propertyGet_ = false;
    bool hidden_ = false;
    std::vector<std::unique_ptr<IviComArg>> args_;
};

// The call text with an argument's text appended: a pure input converted to
// the type the driver expects, an in-out argument's default value.
std::string conversionText(std::string call, const IviComArg& arg);
std::string defaultText(std::string call, const IviComArg& arg);

}  // namespace korvel::ivi
