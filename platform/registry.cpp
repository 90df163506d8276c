/*
 * Reads a registry text into a tree of keys under three roots and answers lookups from it. load()
 * fetches the text and hands it to parse(), which goes line by line: a section line makes its key
 * through ensure() and becomes the current key, and value lines are stored in that key. A bad line
 * is skipped and reading goes on. Keys and values are indexed by their lower-cased names, while
 * separate lists keep the order and spelling of first appearance, so lookups ignore case and
 * listings follow the file.
 */
#include "platform/registry.h"

#include "platform/env.h"
#include "platform/file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

namespace korvel::platform {

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for the negative values that a
    // plain char can have for bytes above 0x7F.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string_view trim(std::string_view s) {
    // Including the carriage return lets files with Windows line ends parse like others.
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::optional<RegistryRoot> rootFromWord(const std::string& word) {
    std::string w = lower(word);
    if (w == "hkey_classes_root" || w == "hkcr") return RegistryRoot::ClassesRoot;
    if (w == "hkey_current_user" || w == "hkcu") return RegistryRoot::CurrentUser;
    if (w == "hkey_local_machine" || w == "hklm") return RegistryRoot::LocalMachine;
    return std::nullopt;
}

// The names of a key path, empty ones dropped ("a\\b\" is a, b).
std::vector<std::string> keyNames(std::string_view key) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= key.size()) {
        size_t cut = key.find('\\', start);
        if (cut == std::string_view::npos) cut = key.size();
        if (cut > start) names.emplace_back(key.substr(start, cut - start));
        start = cut + 1;
    }
    return names;
}

// A quoted text starting at s[i] == '"'; i ends after the closing quote.
std::optional<std::string> readQuoted(std::string_view s, size_t& i) {
    std::string out;
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out += s[++i];
        } else if (s[i] == '"') {
            ++i;
            return out;
        } else {
            out += s[i];
        }
    }
    return std::nullopt;
}

}  // namespace

Registry::Key* Registry::ensure(RegistryRoot root, const std::vector<std::string>& names) {
    // The enum value is the index, so roots_ needs one element for each RegistryRoot.
    Key* key = &roots_[int(root)];
    for (const auto& name : names) {
        const std::string id = lower(name);
        auto it = key->childByName.find(id);
        if (it == key->childByName.end()) {
            // Each child is a separate heap object owned by children. Its address therefore stays
            // valid when that vector grows, which childByName and parse()'s current key rely on.
            auto child = std::make_unique<Key>();
            child->name = name;
            it = key->childByName.emplace(id, child.get()).first;
            key->children.push_back(std::move(child));
        }
        key = it->second;
    }
    return key;
}

// Walks down one name at a time without creating anything. An empty key has no names and gives the
// root itself, so a root exists even in an empty registry.
const Registry::Key* Registry::find(RegistryRoot root, const std::string& key) const {
    const Key* k = &roots_[int(root)];
    for (const auto& name : keyNames(key)) {
        auto it = k->childByName.find(lower(name));
        if (it == k->childByName.end()) return nullptr;
        k = it->second;
    }
    return k;
}

Registry Registry::parse(const std::string& text, std::string* diagnostic) {
    Registry reg;
    Key* current = nullptr;
    int lineNo = 0;
    auto complain = [&](const std::string& what) {
        // Keeps the first complaint and drops later ones; text already in *diagnostic before the
        // call also blocks them.
        if (diagnostic && diagnostic->empty()) *diagnostic = "registry line " + std::to_string(lineNo) + ": " + what;
    };
    const std::string_view all(text);
    size_t next = 0;
    while (next < all.size()) {
        size_t end = all.find('\n', next);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view raw = all.substr(next, end - next);
        next = end + 1;
        ++lineNo;
        const std::string_view line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // Measured on the untrimmed line, but after blank lines and comments have been let
        // through, so a long comment draws no complaint.
        if (raw.size() > kMaxLineBytes) {
            // Without this, the values below the skipped section would land in the key before it.
            if (line[0] == '[') current = nullptr;
            complain("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
            continue;
        }
        if (line[0] == '[') {
            // Cleared before the checks, so each refusal below leaves no current key and the
            // section's values are skipped.
            current = nullptr;
            if (line.back() != ']') { complain("unclosed key"); continue; }
            // For [HKCR\.rpkx] the names are HKCR and .rpkx: the first selects the root and is
            // then removed, and the rest is the path that ensure() creates.
            std::vector<std::string> names = keyNames(line.substr(1, line.size() - 2));
            auto root = names.empty() ? std::nullopt : rootFromWord(names.front());
            if (!root) { complain("unknown root"); continue; }
            names.erase(names.begin());
            if (names.size() > kMaxKeyDepth) {
                complain("key deeper than " + std::to_string(kMaxKeyDepth) + " names");
                continue;
            }
            current = reg.ensure(*root, names);
            continue;
        }
        if (!current) { complain("value outside a key"); continue; }
        size_t i = 0;
        std::string name;
        if (line[0] == '@') {
            // The name stays empty, so @ and "" address the same default value.
            i = 1;
        } else if (line[0] == '"') {
            auto n = readQuoted(line, i);
            if (!n) { complain("unclosed name"); continue; }
            name = *n;
        } else {
            complain("value name must be @ or quoted");
            continue;
        }
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != '=') { complain("missing ="); continue; }
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != '"') { complain("value must be quoted"); continue; }
        auto v = readQuoted(line, i);
        if (!v) { complain("unclosed value"); continue; }
        const std::string id = lower(name);
        // The limit leaves room for a terminator: 1023 bytes are accepted, 1024 are not. A refused
        // text also removes an earlier value of the same name, from the map and from the order
        // list.
        if (v->size() >= kMaxValueBytes) {
            // The file's last word on this value is one no reader can take.
            if (current->values.erase(id))
                std::erase_if(current->valueOrder, [&](const std::string& n) { return lower(n) == id; });
            complain("value longer than " + std::to_string(kMaxValueBytes - 1) + " bytes");
            continue;
        }
        // A repeated name replaces the text but keeps its first place and spelling: "Name"="a"
        // followed by "NAME"="b" lists Name once, with the text b.
        if (!current->values.count(id)) current->valueOrder.push_back(name);
        current->values[id] = std::move(*v);
    }
    return reg;
}

Registry Registry::load(std::string* diagnostic) {
    auto file = getEnv("KORVEL_REGISTRY_FILE");
    // Having no file configured is a normal state, so the diagnostic is left untouched.
    if (!file || file->empty()) return Registry{};
    std::string why;
    auto text = readOutsideFile(*file, kMaxFileBytes, &why);
    if (!text) {
        if (diagnostic) *diagnostic = why;
        return Registry{};
    }
    return parse(*text, diagnostic);
}

bool Registry::keyExists(RegistryRoot root, const std::string& key) const { return find(root, key) != nullptr; }

// A missing key and a missing value both give nothing; keyExists() tells the two apart.
std::optional<std::string> Registry::value(RegistryRoot root, const std::string& key, const std::string& name) const {
    const Key* k = find(root, key);
    if (!k) return std::nullopt;
    auto it = k->values.find(lower(name));
    if (it == k->values.end()) return std::nullopt;
    return it->second;
}

// A missing key gives the same empty list as a key without subkeys.
std::vector<std::string> Registry::subkeys(RegistryRoot root, const std::string& key) const {
    std::vector<std::string> out;
    if (const Key* k = find(root, key))
        for (const auto& child : k->children) out.push_back(child->name);
    return out;
}

// The names come back in their first spelling and can be passed to value() unchanged, since it
// lower-cases them itself.
std::vector<std::string> Registry::valueNames(RegistryRoot root, const std::string& key) const {
    const Key* k = find(root, key);
    return k ? k->valueOrder : std::vector<std::string>{};
}

}  // namespace korvel::platform
