// The model type library: parsed once into plain records, served through
// the type-information interfaces. Type information objects share the
// library's reference count, as their library keeps them alive.
#include "typemodel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/file.h"

namespace korvel::ole {

namespace {

// paramNames and params grow together, one entry each per param line, so the same index describes
// the same parameter in both. Neither may change once parsing is over, because GetFuncDesc hands
// out a pointer straight into params.
struct Function {
    std::string name, help;
    INVOKEKIND kind = INVOKE_FUNC;
    std::uint16_t flags = 0;
    std::vector<std::string> paramNames;  // "-": the type library gives none
    std::vector<ELEMDESC> params;         // what the descriptions point at
};

struct Variable {
    std::string name, help;
    // Enum members get their type while they are parsed. For an interface variable the type stays
    // unset until Parser::resolve fills it in.
    ELEMDESC elem;
    std::uint16_t flags = 0;
    // Set from enum member lines only; an interface variable keeps 0, and GetVarDesc reports it as
    // such.
    std::int32_t value = 0;
};

struct Implemented {
    std::string name;
    bool isDefault = false;
    // Names are resolved after the whole text has been read, so the line is kept for the message
    // that refuses an unknown base.
    int line = 0;  // where the model declares it
};

class ModelLibrary;

// Instances live by value inside the library's deque and are never deleted on their own. AddRef
// and Release go to the library, so the last Release of a type information object can destroy the
// library and this object with it.
class ModelType final : public ITypeInfo {
public:
    ModelType(ModelLibrary* lib, unsigned index) : lib_(lib), index_(index) {}
    // Its place among the library's types, which references to it carry.
    HREFTYPE index() const { return index_; }
    std::string name, help;
    bool undocumented = false;  // its own documentation cannot be read
    // The member counts in this record are not kept up to date; GetTypeAttr fills them into the
    // copy it hands out.
    TYPEATTR attr;
    std::vector<Function> functions;
    std::vector<Variable> variables;
    std::vector<Implemented> implemented;
    // Runs parallel to implemented, in the same order: GetRefTypeOfImplType reads this list and
    // GetImplTypeFlags the other, so one index must mean the same entry in both.
    std::vector<HREFTYPE> implementedRefs;  // resolved after parsing

    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    HRESULT GetTypeAttr(TYPEATTR** attr) override;
    void ReleaseTypeAttr(TYPEATTR* a) override { delete a; }
    HRESULT GetFuncDesc(unsigned index, FUNCDESC** desc) override;
    // Frees the record alone. The parameter array it points at belongs to the model and stays.
    void ReleaseFuncDesc(FUNCDESC* d) override { delete d; }
    HRESULT GetVarDesc(unsigned index, VARDESC** desc) override;
    void ReleaseVarDesc(VARDESC* d) override { delete d; }
    HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, std::uint32_t*, BSTR*) override;
    HRESULT GetNames(MEMBERID memid, BSTR* names, unsigned maxNames, unsigned* count) override;
    HRESULT GetRefTypeOfImplType(unsigned index, HREFTYPE* href) override;
    HRESULT GetImplTypeFlags(unsigned index, std::int32_t* flags) override;
    HRESULT GetRefTypeInfo(HREFTYPE href, ITypeInfo** info) override;
    HRESULT GetContainingTypeLib(ITypeLib** lib, unsigned* index) override;

private:
    // A plain pointer that holds no reference. Were it counted, the library would hold itself
    // through its own types and its count would never reach zero.
    ModelLibrary* lib_;
    unsigned index_;
};

// Member ids: functions 0x60000000 + index, variables 0x40000000 + index.
constexpr MEMBERID kFunctionIds = 0x60000000;
// The function range lies above the variable range, so lookups must test for functions first. A
// function id past the end then falls through to the variable test and fails there too: 0x60000005
// less 0x40000000 is 0x20000005, far beyond the 65535 variables a type may have.
constexpr MEMBERID kVariableIds = 0x40000000;

class ModelLibrary final : public ITypeLib {
public:
    std::string name;
    GUID guid;
    // Parser entries and the interface pointers given to callers point at these elements, and
    // appending to a deque does not move them. A type's position is also its HREFTYPE, so types
    // may be neither removed nor reordered.
    std::deque<ModelType> types;            // stable addresses
    // Inner pointers of pointer and array types lead to elements of this deque, so it may only be
    // appended to while the library lives.
    std::deque<TYPEDESC> typeDescs;         // the nodes of every type chain

    std::uint32_t AddRef() override { return ++refs_; }
    // The result of the decrement is kept in a local: it decides which caller deletes, and it can
    // still be returned once the object is gone.
    std::uint32_t Release() override {
        const std::uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    // Only coclass declarations carry a GUID, so asking for the empty one must not match a type
    // that was given none. When nothing matches, *info is left as it was.
    HRESULT GetTypeInfoOfGuid(const GUID& g, ITypeInfo** info) override {
        for (ModelType& t : types) {
            if (t.attr.guid == g && !(g == GUID{})) {
                t.AddRef();
                *info = &t;
                return S_OK;
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // Type names are unique in a model, so a name finds one type at most.
    HRESULT FindName(const char16_t* n, ITypeInfo** infos, MEMBERID* memids, std::uint16_t* found) override {
        std::uint16_t count = 0;
        if (*found > 0) {
            if (ModelType* t = typeNamed(narrowOf(n))) {
                t->AddRef();
                infos[0] = t;
                if (memids) memids[0] = MEMBERID_NIL;
                count = 1;
            }
        }
        *found = count;
        return S_OK;
    }
    // Looked up by name while every reference of the model resolves and for
    // each collection a description reads, so by an index rather than a scan.
    ModelType* typeNamed(const std::string& n) {
        const auto at = typeIndex_.find(n);
        return at == typeIndex_.end() ? nullptr : &types[at->second];
    }
    // The new type's index is the deque size before the insertion, which keeps typeIndex_,
    // ModelType::index() and the position in step. Callers check typeNamed first, because emplace
    // would keep the older entry for a repeated name while a second type was still added.
    ModelType* addType(const std::string& n) {
        const auto index = static_cast<unsigned>(types.size());
        types.emplace_back(this, index);
        types.back().name = n;
        typeIndex_.emplace(n, index);
        return &types.back();
    }

private:
    // Starts at 1: whoever creates the library owns that reference and must release it.
    std::atomic<std::uint32_t> refs_{1};
    std::map<std::string, unsigned, std::less<>> typeIndex_;
};

std::uint32_t ModelType::AddRef() { return lib_->AddRef(); }
std::uint32_t ModelType::Release() { return lib_->Release(); }

// The caller receives its own copy and returns it through ReleaseTypeAttr. The casts to 16 bits
// lose nothing, as refuseOversizedTypes has refused models with larger counts.
HRESULT ModelType::GetTypeAttr(TYPEATTR** out) {
    auto* a = new TYPEATTR(attr);
    a->cFuncs = static_cast<std::uint16_t>(functions.size());
    a->cVars = static_cast<std::uint16_t>(variables.size());
    a->cImplTypes = static_cast<std::uint16_t>(implemented.size());
    *out = a;
    return S_OK;
}

HRESULT ModelType::GetFuncDesc(unsigned index, FUNCDESC** out) {
    if (index >= functions.size()) return TYPE_E_ELEMENTNOTFOUND;
    const Function& f = functions[index];
    auto* d = new FUNCDESC;
    d->memid = kFunctionIds + static_cast<MEMBERID>(index);
    d->invkind = f.kind;
    d->cParams = static_cast<std::int16_t>(f.params.size());
    // The parameter records live in the model; the description points at them.
    d->lprgelemdescParam = f.params.empty() ? nullptr : f.params.data();
    // A model has no way to declare a return type, so each function reports HRESULT; a logical
    // result appears as a parameter flagged retval.
    d->elemdescFunc.tdesc.vt = VT_HRESULT;
    d->wFuncFlags = f.flags;
    // Optional parameters are counted from their flags wherever they stand in the list.
    for (const ELEMDESC& p : f.params)
        if (p.paramFlags & PARAMFLAG_FOPT) ++d->cParamsOpt;
    *out = d;
    return S_OK;
}

HRESULT ModelType::GetVarDesc(unsigned index, VARDESC** out) {
    if (index >= variables.size()) return TYPE_E_ELEMENTNOTFOUND;
    const Variable& v = variables[index];
    auto* d = new VARDESC;
    d->memid = kVariableIds + static_cast<MEMBERID>(index);
    // Meaningful for enum members, whose type is VT_I4; variables of interfaces report 0 here.
    d->constValue = v.value;
    d->elemdescVar = v.elem;
    d->wVarFlags = v.flags;
    *out = d;
    return S_OK;
}

// First picks the two strings the id stands for, then copies them out once for all cases.
// MEMBERID_NIL means the type itself, which is tested before the id ranges.
HRESULT ModelType::GetDocumentation(MEMBERID memid, BSTR* n, BSTR* doc, std::uint32_t*, BSTR*) {
    const std::string* name = nullptr;
    const std::string* text = nullptr;
    if (memid == MEMBERID_NIL) {
        // Only the type's own entry fails. Its members remain readable, and the type can still be
        // found by name.
        if (undocumented) return E_FAIL;
        name = &this->name;
        text = &help;
    } else if (memid >= kFunctionIds && static_cast<std::size_t>(memid - kFunctionIds) < functions.size()) {
        name = &functions[memid - kFunctionIds].name;
        text = &functions[memid - kFunctionIds].help;
    } else if (memid >= kVariableIds && static_cast<std::size_t>(memid - kVariableIds) < variables.size()) {
        name = &variables[memid - kVariableIds].name;
        text = &variables[memid - kVariableIds].help;
    } else {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // Either output may be null when the caller does not want it. An empty help text is reported
    // as a null string rather than an allocated empty one.
    if (n) *n = SysAllocString(wideOf(*name));
    if (doc) *doc = text->empty() ? nullptr : SysAllocString(wideOf(*text));
    return S_OK;
}

// Fills names[0] with the function's name and the following slots with parameter names, up to
// maxNames. With parameters a and b and room for 2, the result is the function name and a, with a
// count of 2. Ids of variables are answered with TYPE_E_ELEMENTNOTFOUND.
HRESULT ModelType::GetNames(MEMBERID memid, BSTR* names, unsigned maxNames, unsigned* count) {
    *count = 0;
    if (memid < kFunctionIds || static_cast<std::size_t>(memid - kFunctionIds) >= functions.size())
        return TYPE_E_ELEMENTNOTFOUND;
    const Function& f = functions[memid - kFunctionIds];
    if (maxNames == 0) return S_OK;
    names[(*count)++] = SysAllocString(wideOf(f.name));
    // names[i + 1] belongs to parameter i. The loop therefore ends at a nameless parameter instead
    // of skipping it, which would shift later names onto the wrong parameters.
    for (const std::string& p : f.paramNames) {
        if (*count >= maxNames) break;
        // A property's value parameter has no name of its own.
        if (p == "-") break;
        names[(*count)++] = SysAllocString(wideOf(p));
    }
    return S_OK;
}

HRESULT ModelType::GetRefTypeOfImplType(unsigned index, HREFTYPE* href) {
    if (index >= implementedRefs.size()) return TYPE_E_ELEMENTNOTFOUND;
    *href = implementedRefs[index];
    return S_OK;
}

HRESULT ModelType::GetImplTypeFlags(unsigned index, std::int32_t* flags) {
    if (index >= implemented.size()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = implemented[index].isDefault ? IMPLTYPEFLAG_FDEFAULT : 0;
    return S_OK;
}

// A reference is simply a position in the library's type list, so it has meaning only within the
// same library. The result carries a reference that the caller must release.
HRESULT ModelType::GetRefTypeInfo(HREFTYPE href, ITypeInfo** info) {
    if (href >= lib_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    ModelType& t = lib_->types[href];
    t.AddRef();
    *info = &t;
    return S_OK;
}

HRESULT ModelType::GetContainingTypeLib(ITypeLib** lib, unsigned* index) {
    // The reference is taken on behalf of the caller, who releases the library separately from
    // this type.
    lib_->AddRef();
    *lib = lib_;
    if (index) *index = index_;
    return S_OK;
}

// ------------------------------------------------------------------ parser
struct Line {
    int number;
    std::vector<std::string> words;  // quoted texts without their quotes
    // One entry per word. It lets the parser tell a help text from a flag or name spelled the same
    // way.
    std::vector<bool> quoted;
};

// Leaves the parser by exception; parseTypeModel then releases the half-built library.
[[noreturn]] void refuse(int line, const std::string& why) {
    throw ModelError("type model line " + std::to_string(line) + ": " + why);
}

// Splits a line into bare words and quoted texts. A quote also ends a bare word, so ab"c d" gives
// the two words ab and c d. The carriage return counts as a blank because reading by lines strips
// only the newline.
Line tokenize(const std::string& text, int number) {
    Line line{number, {}, {}};
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r') {
            ++i;
        } else if (text[i] == '"') {
            std::string word;
            ++i;
            for (;; ++i) {
                if (i >= text.size()) refuse(number, "unterminated text");
                // A backslash takes the next character literally, so "a\"b" reads as a"b. One at
                // the very end of the line has nothing to escape: it is added as it is, and the
                // text is then refused as unterminated.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    word += text[++i];
                } else if (text[i] == '"') {
                    ++i;
                    break;
                } else {
                    word += text[i];
                }
            }
            line.words.push_back(word);
            line.quoted.push_back(true);
        } else {
            // The character at i is neither a blank nor a quote, so the word has at least one
            // character and the outer loop moves forward.
            const std::size_t end = text.find_first_of(" \t\r\"", i);
            line.words.push_back(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
            line.quoted.push_back(false);
            i = end == std::string::npos ? text.size() : end;
        }
    }
    return line;
}

const std::map<std::string, VARTYPE>& baseTypes() {
    // PTR and SAFEARRAY are left out because they take an argument; typeOf handles them before it
    // looks here.
    static const std::map<std::string, VARTYPE> k = {
        {"I1", VT_I1},     {"I2", VT_I2},       {"I4", VT_I4},       {"I8", VT_I8},         {"UI1", VT_UI1},
        {"UI2", VT_UI2},   {"UI4", VT_UI4},     {"UI8", VT_UI8},     {"INT", VT_INT},       {"UINT", VT_UINT},
        {"R4", VT_R4},     {"R8", VT_R8},       {"CY", VT_CY},       {"DATE", VT_DATE},     {"BSTR", VT_BSTR},
        {"LPSTR", VT_LPSTR}, {"LPWSTR", VT_LPWSTR}, {"BOOL", VT_BOOL}, {"VARIANT", VT_VARIANT}, {"ERROR", VT_ERROR},
        {"HRESULT", VT_HRESULT}, {"VOID", VT_VOID}, {"DISPATCH", VT_DISPATCH}, {"UNKNOWN", VT_UNKNOWN}};
    return k;
}

// A flag word of a declaration and the bit it sets.
struct Flag {
    const char* word;
    std::uint16_t bit;
};
// Every type declaration may carry it: the type's own documentation cannot
// be read, as happens with damaged type libraries.
constexpr Flag kUndocumented{"undocumented", 0x8000};
// This bit and that of kUndocumented have meaning only inside the parser. They must differ, since
// tail returns both in one value for an interface, and neither is stored in the type's attributes.
constexpr std::uint16_t kDispatch = 0x4000;

// Type texts nested deeper than this are refused rather than followed
// recursively. Inheritance deeper than this is refused too: no driver comes
// near it, and a describer reads the members of every base again for each
// interface that inherits them.
constexpr int kMaxTypeNesting = 16;
// Counts bases below an interface: a chain of 64 is accepted, one of 65 is refused.
constexpr int kMaxInheritance = 64;

// Works in two passes. declare adds types and members line by line and sets type texts aside in
// the pending lists; resolve then looks up names, fills in the types and runs the checks on the
// whole model. A parser serves one call of parse.
class Parser {
public:
    explicit Parser(ModelLibrary& lib) : lib_(lib) {}

    void parse(const std::string& text) {
        std::istringstream in(text);
        std::string raw;
        int number = 0;
        while (std::getline(in, raw)) {
            // Counted before comments and blank lines are skipped, so messages give the line's
            // place in the text, starting at 1.
            ++number;
            const std::size_t first = raw.find_first_not_of(" \t\r");
            // What passes holds something other than blanks, so tokenize returns at least one word
            // and declare may read the first without a check.
            if (first == std::string::npos || raw[first] == '#') continue;
            // Names and texts are read back as NUL-terminated strings, which
            // would end them there.
            if (raw.find('\0') != std::string::npos) refuse(number, "a NUL byte");
            declare(tokenize(raw, number));
        }
        // Tested at the end because the library line may stand anywhere in the model.
        if (!sawLibrary_) throw ModelError("type model: no library declaration");
        resolve();
    }

private:
    void declare(const Line& l) {
        // A quoted first word becomes an empty string, which matches no keyword and so ends in the
        // refusal at the bottom.
        const std::string what = l.quoted[0] ? std::string() : l.words[0];
        if (what == "library") {
            if (sawLibrary_) refuse(l.number, "library declared twice");
            sawLibrary_ = true;
            lib_.guid = guidOf(l, wordAt(l, 1));
            lib_.name = nameAt(l, 2);
            tail(l, 3, {}, nullptr);
        } else if (what == "coclass") {
            ModelType* t = declareType(l, TKIND_COCLASS);
            t->attr.guid = guidOf(l, wordAt(l, 2));
            t->undocumented = tail(l, 3, {kUndocumented}, &t->help) != 0;
        } else if (what == "interface") {
            ModelType* t = declareType(l, TKIND_INTERFACE);
            const std::uint16_t flags = tail(l, 2, {{"dispatch", kDispatch}, kUndocumented}, &t->help);
            // A dispatch interface takes the same member lines as a plain one: member() accepts
            // both kinds where TKIND_INTERFACE is asked for.
            if (flags & kDispatch) t->attr.typekind = TKIND_DISPATCH;
            t->undocumented = flags & kUndocumented.bit;
        } else if (what == "enum") {
            ModelType* t = declareType(l, TKIND_ENUM);
            t->undocumented = tail(l, 2, {kUndocumented}, &t->help) != 0;
        } else if (what == "alias") {
            ModelType* t = declareType(l, TKIND_ALIAS);
            // The target's address can be kept, because types do not move within their deque.
            pendingTypes_.push_back({l.number, wordAt(l, 2), &t->attr.tdescAlias});
            t->undocumented = tail(l, 3, {kUndocumented}, nullptr) != 0;
            // An alias has no members, so any member line that follows is refused until another
            // type is declared.
            current_ = nullptr;
        } else if (what == "implements" || what == "inherits") {
            // Both words feed the same list: for a coclass it holds the interfaces it offers, for
            // an interface its bases. Only implements accepts the word default.
            const bool implements = what == "implements";
            ModelType* t = member(l, implements ? TKIND_COCLASS : TKIND_INTERFACE);
            const std::uint16_t flags = tail(l, 2, implements ? std::initializer_list<Flag>{{"default", 1}}
                                                              : std::initializer_list<Flag>{},
                                             nullptr);
            t->implemented.push_back({nameAt(l, 1), flags != 0, l.number});
        } else if (what == "method" || what == "get" || what == "put" || what == "putref") {
            ModelType* t = member(l, TKIND_INTERFACE);
            Function f;
            f.name = nameAt(l, 1);
            f.kind = what == "method" ? INVOKE_FUNC
                     : what == "get"  ? INVOKE_PROPERTYGET
                     : what == "put"  ? INVOKE_PROPERTYPUT
                                      : INVOKE_PROPERTYPUTREF;
            f.flags = tail(l, 2, {{"hidden", FUNCFLAG_FHIDDEN}, {"restricted", FUNCFLAG_FRESTRICTED}}, &f.help);
            t->functions.push_back(std::move(f));
            // Points into a vector that may move when it grows, yet each addition sets it anew to
            // the last element, and declareType clears it.
            function_ = &t->functions.back();
        } else if (what == "param") {
            if (!function_ || !current_) refuse(l.number, "param outside a function");
            ELEMDESC e;
            e.paramFlags = paramFlagsOf(l, wordAt(l, 2));
            function_->paramNames.push_back(nameAt(l, 1));
            function_->params.push_back(e);
            // The function and the parameter are stored as indices because their vectors may still
            // move as lines are added. The third parameter of a type's second function is kept as
            // function 1, parameter 2.
            pendingParams_.push_back({l.number, wordAt(l, 3), current_, current_->functions.size() - 1,
                                      function_->params.size() - 1});
            tail(l, 4, {}, nullptr);
        } else if (what == "variable") {
            ModelType* t = member(l, TKIND_INTERFACE);
            Variable v;
            v.name = nameAt(l, 1);
            v.flags = tail(l, 3,
                           {{"readonly", VARFLAG_FREADONLY}, {"hidden", VARFLAG_FHIDDEN},
                            {"restricted", VARFLAG_FRESTRICTED}},
                           &v.help);
            t->variables.push_back(std::move(v));
            pendingVars_.push_back({l.number, wordAt(l, 2), t, t->variables.size() - 1});
        } else if (what == "member") {
            ModelType* t = member(l, TKIND_ENUM);
            Variable v;
            v.name = nameAt(l, 1);
            v.value = integerOf(l, wordAt(l, 2));
            tail(l, 3, {}, &v.help);
            // Enum members have no type word, so their type is known at once and nothing is left
            // pending.
            v.elem.tdesc.vt = VT_I4;
            t->variables.push_back(std::move(v));
        } else {
            refuse(l.number, "unknown declaration " + l.words[0]);
        }
    }

    static const std::string& wordAt(const Line& l, std::size_t i) {
        if (i >= l.words.size()) refuse(l.number, "too few words");
        return l.words[i];
    }

    // Refuses a quoted word where a name belongs, which catches a help text put too early. The
    // lone "-" passes as a name and marks a nameless parameter.
    static const std::string& nameAt(const Line& l, std::size_t i) {
        const std::string& word = wordAt(l, i);
        if (l.quoted[i] || word.empty()) refuse(l.number, "expected a name in place of \"" + word + "\"");
        return word;
    }

    // The words after a declaration's fixed ones: at most one quoted help
    // text (where *help may take one) and flag words of the known list.
    static std::uint16_t tail(const Line& l, std::size_t from, std::initializer_list<Flag> known, std::string* help) {
        std::uint16_t flags = 0;
        bool sawHelp = false;
        for (std::size_t i = from; i < l.words.size(); ++i) {
            if (l.quoted[i]) {
                // A null help means the declaration takes no text at all. Otherwise the text may
                // stand before, between or after the flag words.
                if (!help || sawHelp) refuse(l.number, "unexpected text \"" + l.words[i] + "\"");
                *help = l.words[i];
                sawHelp = true;
                continue;
            }
            const Flag* flag = nullptr;
            for (const Flag& f : known)
                if (l.words[i] == f.word) flag = &f;
            // An unknown word stops the parse, so a misspelt flag cannot be lost silently.
            if (!flag) refuse(l.number, "unexpected word " + l.words[i]);
            flags |= flag->bit;
        }
        return flags;
    }

    // The whole word must be a decimal number. "12x" stops after two characters and "0x10" after
    // one, so both fail the length test, and 4294967295 fails the range test. Exceptions from
    // stoll are swallowed so that they end in the same refusal.
    static std::int32_t integerOf(const Line& l, const std::string& text) {
        try {
            std::size_t used = 0;
            const long long value = std::stoll(text, &used);
            if (used == text.size() && value >= INT32_MIN && value <= INT32_MAX) return static_cast<std::int32_t>(value);
        } catch (const std::exception&) {
        }
        refuse(l.number, "member value is not a 32-bit integer: " + text);
    }

    // Makes the new type the one that following member lines belong to. Clearing function_ keeps a
    // param line from attaching to a function of the previous type.
    ModelType* declareType(const Line& l, TYPEKIND kind) {
        const std::string& name = nameAt(l, 1);
        if (lib_.typeNamed(name)) refuse(l.number, "type declared twice: " + name);
        current_ = lib_.addType(name);
        current_->attr.typekind = kind;
        function_ = nullptr;
        return current_;
    }

    ModelType* member(const Line& l, TYPEKIND kind) {
        const bool fits = current_ && (current_->attr.typekind == kind ||
                                       (kind == TKIND_INTERFACE && current_->attr.typekind == TKIND_DISPATCH));
        if (!fits) refuse(l.number, l.words[0] + " outside its kind of type");
        return current_;
    }

    // A single "-" means no flags; otherwise the list is split at commas, so "in,out" sets
    // PARAMFLAG_FIN and PARAMFLAG_FOUT. The list must be one word, as a blank would end it.
    static std::uint16_t paramFlagsOf(const Line& l, const std::string& list) {
        if (list == "-") return 0;
        std::uint16_t flags = 0;
        std::istringstream in(list);
        std::string word;
        while (std::getline(in, word, ',')) {
            if (word == "in") flags |= PARAMFLAG_FIN;
            else if (word == "out") flags |= PARAMFLAG_FOUT;
            else if (word == "retval") flags |= PARAMFLAG_FRETVAL;
            else if (word == "opt") flags |= PARAMFLAG_FOPT;
            else refuse(l.number, "unknown parameter flag " + word);
        }
        return flags;
    }

    static GUID guidOf(const Line& l, const std::string& text) {
        GUID g;
        if (failed(CLSIDFromString(wideOf(text), &g))) refuse(l.number, "not a GUID: " + text);
        return g;
    }

    // A type text into a chain of nodes owned by the library.
    const TYPEDESC* typeOf(int line, const std::string& text, std::size_t& at, int nesting) {
        // The outermost type has nesting 0 and each PTR or SAFEARRAY adds one, so sixteen wrappers
        // around a plain type pass and a seventeenth is refused. The test comes before the
        // recursion, which bounds the stack the text can use.
        if (nesting > kMaxTypeNesting) refuse(line, "type nested too deeply: " + text);
        std::size_t end = text.find_first_of("()", at);
        const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        TYPEDESC t;
        if (word == "PTR" || word == "SAFEARRAY") {
            if (end == std::string::npos || text[end] != '(') refuse(line, "expected ( after " + word);
            at = end + 1;
            t.vt = word == "PTR" ? VT_PTR : VT_SAFEARRAY;
            // at is shared with the inner call, which leaves it on the character after the inner
            // type. In PTR(SAFEARRAY(I4)) it moves to 4, then 14, then past I4 to 16; the two
            // closing brackets bring it to 18, the end of the text.
            t.inner = typeOf(line, text, at, nesting + 1);
            if (at >= text.size() || text[at] != ')') refuse(line, "expected ) in " + text);
            ++at;
        } else if (auto it = baseTypes().find(word); it != baseTypes().end()) {
            t.vt = it->second;
            at = end == std::string::npos ? text.size() : end;
        } else {
            // Base type words were tried first, so a library type with the same name as one of
            // them is not reached from a type text. An empty word, as in PTR(), is refused as an
            // unknown type.
            ModelType* ref = word.empty() ? nullptr : lib_.typeNamed(word);
            if (!ref) refuse(line, "unknown type " + word);
            t.vt = VT_USERDEFINED;
            t.href = ref->index();
            at = end == std::string::npos ? text.size() : end;
        }
        // Inner nodes are stored before the node that points at them, and later additions do not
        // move them, so the chain stays valid as long as the library.
        lib_.typeDescs.push_back(t);
        return &lib_.typeDescs.back();
    }

    TYPEDESC wholeType(int line, const std::string& text) {
        std::size_t at = 0;
        const TYPEDESC* t = typeOf(line, text, at, 0);
        // typeOf stops at the end of one complete type. For "I4)" it stops at 2 of 3 characters,
        // and the rest is refused here.
        if (at != text.size()) refuse(line, "unexpected text after type " + text);
        return *t;
    }

    // Types may be used before they are declared: references resolve last.
    void resolve() {
        // Added only when the model does not declare them itself, and before any reference is
        // looked up. They come after the declared types, so existing indices do not change.
        for (const char* builtin : {"IUnknown", "IDispatch"}) {
            if (!lib_.typeNamed(builtin)) lib_.addType(builtin)->attr.typekind = TKIND_INTERFACE;
        }
        for (ModelType& t : lib_.types) {
            for (const Implemented& i : t.implemented) {
                const ModelType* base = lib_.typeNamed(i.name);
                // The kind can be tested only now, since the base may be declared further down.
                // Coclasses, enums and aliases are refused, so the inheritance walk meets only
                // interfaces as bases.
                if (!base || (base->attr.typekind != TKIND_INTERFACE && base->attr.typekind != TKIND_DISPATCH))
                    refuse(i.line, "not an interface: " + i.name);
                t.implementedRefs.push_back(base->index());
            }
        }
        for (const auto& p : pendingParams_)
            p.type->functions[p.function].params[p.param].tdesc = wholeType(p.line, p.text);
        for (const auto& v : pendingVars_) v.type->variables[v.index].elem.tdesc = wholeType(v.line, v.text);
        // Must be done before refuseCycles, which follows the alias targets filled in here.
        for (const auto& a : pendingTypes_) *a.target = wholeType(a.line, a.text);
        refuseCycles();
        refuseOversizedTypes();
    }

    // Readers follow base interfaces and aliases without end, so a model
    // whose inheritance or aliases lead back to where they started is refused,
    // as is inheritance deeper than kMaxInheritance, however the model orders
    // its declarations. Both walks keep their own stacks, as the model sets
    // how long a chain is, and look at each type and reference once.
    void refuseCycles() const {
        refuseAliasCycles();
        refuseCyclicOrDeepInheritance();
    }

    // Meeting an OnPath type again means a cycle. Meeting a Done one only means that two paths
    // lead to the same type, which is allowed.
    enum class Visit { NotYet, OnPath, Done };

    void refuseAliasCycles() const {
        std::vector<Visit> visits(lib_.types.size(), Visit::NotYet);
        std::vector<std::size_t> chain;
        for (std::size_t start = 0; start < lib_.types.size(); ++start) {
            if (lib_.types[start].attr.typekind != TKIND_ALIAS || visits[start] != Visit::NotYet) continue;
            std::size_t a = start;
            // An alias leads to at most one other, so a simple loop suffices. It ends when there
            // is no further alias, at one settled by an earlier walk, or back on its own chain. If
            // A is PTR(B) and B is A, the walk marks A and B and then meets A OnPath.
            for (; a != kNoAlias && visits[a] == Visit::NotYet; a = aliasTarget(lib_.types[a])) {
                visits[a] = Visit::OnPath;
                chain.push_back(a);
            }
            if (a != kNoAlias && visits[a] == Visit::OnPath)
                throw ModelError("type model: alias " + lib_.types[start].name + " refers to itself");
            // Without this step a later alias leading into the same chain would find OnPath marks
            // and be taken for a cycle.
            for (std::size_t c : chain) visits[c] = Visit::Done;
            chain.clear();
        }
    }

    // Larger than any index, so it cannot be confused with a type.
    static constexpr std::size_t kNoAlias = SIZE_MAX;

    // The alias an alias refers to (through pointers and arrays), or none.
    std::size_t aliasTarget(const ModelType& alias) const {
        // Strips pointers and arrays first, so that a loop running through PTR or SAFEARRAY is
        // noticed as well.
        const TYPEDESC* d = &alias.attr.tdescAlias;
        while ((d->vt == VT_PTR || d->vt == VT_SAFEARRAY) && d->inner) d = d->inner;
        if (d->vt != VT_USERDEFINED) return kNoAlias;
        return lib_.types[d->href].attr.typekind == TKIND_ALIAS ? d->href : kNoAlias;
    }

    // Depth first over the base interfaces, each type once: the longest
    // chain of bases below an interface is known when it is left.
    void refuseCyclicOrDeepInheritance() const {
        const std::size_t n = lib_.types.size();
        std::vector<Visit> visits(n, Visit::NotYet);
        // An entry is valid once its type is Done. The walk reads it for the bases of a type it is
        // leaving, and these are all Done by then.
        std::vector<int> levelsBelow(n, 0);
        struct Step {
            std::size_t type;
            // Where to resume in the list of bases when the walk returns to this type.
            std::size_t nextBase;
        };
        std::vector<Step> path;
        for (std::size_t start = 0; start < n; ++start) {
            // Coclasses are not walked: what they implement is not inheritance, and no type can
            // have one as its base.
            if (visits[start] != Visit::NotYet || lib_.types[start].attr.typekind == TKIND_COCLASS) continue;
            visits[start] = Visit::OnPath;
            path.push_back({start, 0});
            while (!path.empty()) {
                const std::size_t index = path.back().type;
                const ModelType& t = lib_.types[index];
                if (path.back().nextBase < t.implementedRefs.size()) {
                    // The position is advanced before push_back, which may move the path's
                    // elements. For the same reason the loop reads path.back() afresh each time
                    // round.
                    const HREFTYPE base = t.implementedRefs[path.back().nextBase++];
                    if (visits[base] == Visit::OnPath)
                        throw ModelError("type model: interface " + lib_.types[base].name + " inherits itself");
                    if (visits[base] == Visit::NotYet) {
                        visits[base] = Visit::OnPath;
                        path.push_back({base, 0});
                    }
                    continue;
                }
                int levels = 0;
                // One more than the deepest base. If A inherits B and C, and C inherits D, then B
                // and D have 0, C has 1 and A has 2. Using stored results makes the outcome
                // independent of the order of declarations.
                for (HREFTYPE base : t.implementedRefs) levels = std::max(levels, levelsBelow[base] + 1);
                if (levels > kMaxInheritance)
                    throw ModelError("type model: interface " + t.name + " inherits too deeply");
                levelsBelow[index] = levels;
                visits[index] = Visit::Done;
                path.pop_back();
            }
        }
    }

    // Counts must fit the fields of the type attributes and descriptions.
    void refuseOversizedTypes() const {
        for (const ModelType& t : lib_.types) {
            bool fits = t.functions.size() <= UINT16_MAX && t.variables.size() <= UINT16_MAX &&
                        t.implemented.size() <= UINT16_MAX;
            // The parameter count has a lower limit than the others because GetFuncDesc stores it
            // in a signed 16-bit field.
            for (const Function& f : t.functions) fits = fits && f.params.size() <= INT16_MAX;
            if (!fits) throw ModelError("type model: type " + t.name + " has too many members");
        }
    }

    struct PendingParam {
        int line;
        std::string text;
        ModelType* type;
        std::size_t function, param;
    };
    struct PendingVar {
        int line;
        std::string text;
        ModelType* type;
        std::size_t index;
    };
    struct PendingType {
        int line;
        std::string text;
        // Points at the alias's own tdescAlias inside the library.
        TYPEDESC* target;
    };

    ModelLibrary& lib_;
    bool sawLibrary_ = false;
    // The type that member lines go to; null before the first type and after an alias.
    ModelType* current_ = nullptr;
    Function* function_ = nullptr;
    std::vector<PendingParam> pendingParams_;
    std::vector<PendingVar> pendingVars_;
    std::vector<PendingType> pendingTypes_;
};

}  // namespace

// The library starts with one reference, which passes to the caller on success. On any exception
// that same reference is released, which deletes the library with all its types, and the exception
// goes on unchanged.
ITypeLib* parseTypeModel(const std::string& text) {
    auto* lib = new ModelLibrary;
    try {
        Parser(*lib).parse(text);
    } catch (...) {
        lib->Release();
        throw;
    }
    return lib;
}

ITypeLib* loadTypeModel(const std::string& path) {
    // The registry names the file: a pipe, a device or an oversized file is
    // refused like a missing one instead of blocking or filling memory.
    const auto text = platform::readOutsideFile(path, kTypeModelFileLimit, nullptr);
    // An unreadable file is reported as the same exception type as a malformed model, so callers
    // have one kind of error to handle.
    if (!text) throw ModelError("cannot read type model " + path);
    return parseTypeModel(*text);
}

}  // namespace korvel::ole
