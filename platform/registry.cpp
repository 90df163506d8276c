#include "platform/registry.h"

#include "platform/env.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace korvel::platform {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

const char* rootName(RegistryRoot root) {
    switch (root) {
    case RegistryRoot::ClassesRoot: return "hkey_classes_root";
    case RegistryRoot::CurrentUser: return "hkey_current_user";
    case RegistryRoot::LocalMachine: return "hkey_local_machine";
    }
    return "";
}

std::optional<std::string> canonicalRoot(const std::string& word) {
    std::string w = lower(word);
    if (w == "hkey_classes_root" || w == "hkcr") return std::string("hkey_classes_root");
    if (w == "hkey_current_user" || w == "hkcu") return std::string("hkey_current_user");
    if (w == "hkey_local_machine" || w == "hklm") return std::string("hkey_local_machine");
    return std::nullopt;
}

// Key path with empty components dropped ("a\\b\" is a\b).
std::string normaliseKey(const std::string& key) {
    std::string out, part;
    std::istringstream in(key);
    while (std::getline(in, part, '\\')) {
        if (part.empty()) continue;
        if (!out.empty()) out += '\\';
        out += part;
    }
    return out;
}

// A quoted text starting at s[i] == '"'; i ends after the closing quote.
std::optional<std::string> readQuoted(const std::string& s, size_t& i) {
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

Registry::Key* Registry::ensure(const std::string& fullPath, const std::string& display) {
    std::string id = lower(fullPath);
    auto it = keys_.find(id);
    if (it != keys_.end()) return &it->second;
    size_t cut = id.rfind('\\');
    if (cut != std::string::npos) {
        Key* parent = ensure(fullPath.substr(0, cut), display.substr(0, display.rfind('\\')));
        parent->children.push_back(id);
    }
    Key& k = keys_[id];
    k.name = display.substr(display.rfind('\\') == std::string::npos ? 0 : display.rfind('\\') + 1);
    return &k;
}

Registry Registry::parse(const std::string& text, std::string* diagnostic) {
    Registry reg;
    Key* current = nullptr;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    auto complain = [&](const std::string& what) {
        if (diagnostic && diagnostic->empty()) *diagnostic = "registry line " + std::to_string(lineNo) + ": " + what;
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            current = nullptr;
            if (line.back() != ']') { complain("unclosed key"); continue; }
            std::string path = normaliseKey(line.substr(1, line.size() - 2));
            size_t cut = path.find('\\');
            auto root = canonicalRoot(path.substr(0, cut));
            if (!root) { complain("unknown root"); continue; }
            std::string full = *root + (cut == std::string::npos ? "" : path.substr(cut));
            current = reg.ensure(full, full);
            continue;
        }
        if (!current) { complain("value outside a key"); continue; }
        size_t i = 0;
        std::string name;
        if (line[0] == '@') {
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
        current->values[lower(name)] = *v;
    }
    return reg;
}

Registry Registry::load(std::string* diagnostic) {
    auto file = getEnv("KORVEL_REGISTRY_FILE");
    if (!file || file->empty()) return Registry{};
    std::ifstream f(*file, std::ios::binary);
    if (!f) {
        if (diagnostic) *diagnostic = "cannot read " + *file;
        return Registry{};
    }
    std::ostringstream s;
    s << f.rdbuf();
    return parse(s.str(), diagnostic);
}

const Registry::Key* Registry::find(RegistryRoot root, const std::string& key) const {
    std::string k = normaliseKey(key);
    std::string id = std::string(rootName(root)) + (k.empty() ? "" : "\\" + lower(k));
    auto it = keys_.find(id);
    return it == keys_.end() ? nullptr : &it->second;
}

bool Registry::keyExists(RegistryRoot root, const std::string& key) const { return find(root, key) != nullptr; }

std::optional<std::string> Registry::value(RegistryRoot root, const std::string& key, const std::string& name) const {
    const Key* k = find(root, key);
    if (!k) return std::nullopt;
    auto it = k->values.find(lower(name));
    if (it == k->values.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Registry::subkeys(RegistryRoot root, const std::string& key) const {
    std::vector<std::string> out;
    if (const Key* k = find(root, key))
        for (const auto& child : k->children) out.push_back(keys_.at(child).name);
    return out;
}

}  // namespace korvel::platform
