#pragma once
// The registry stand-in: a tree of keys and string values kept in one text
// file named by KORVEL_REGISTRY_FILE. The file reads like this:
//
//   ; a comment
//   [HKEY_CLASSES_ROOT\.rpkx]
//   @="KorvelArchive"
//   [HKEY_CLASSES_ROOT\KorvelArchive\shell\open\command]
//   @="\"/opt/korvel/bin/win32/rpkx_opener.exe\" \"%1\""
//   "Name"="a named value"
//
// A section names a key under a root (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
// HKEY_LOCAL_MACHINE or their short forms HKCR, HKCU, HKLM); the keys above it
// exist too. "@" is the default value. In quoted text \\ and \" stand for a
// backslash and a quote. Key and value names compare without regard to case.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine };

class Registry {
public:
    // Reads the file KORVEL_REGISTRY_FILE names; unset or unreadable gives an
    // empty registry. Malformed lines are skipped with *diagnostic set.
    static Registry load(std::string* diagnostic = nullptr);
    static Registry parse(const std::string& text, std::string* diagnostic = nullptr);

    bool keyExists(RegistryRoot root, const std::string& key) const;
    // A value of a key; the empty name is the key's default value.
    std::optional<std::string> value(RegistryRoot root, const std::string& key, const std::string& name = "") const;
    // The names of the key's direct subkeys, in file order.
    std::vector<std::string> subkeys(RegistryRoot root, const std::string& key) const;

private:
    struct Key {
        std::string name;
        std::map<std::string, std::string> values;  // lower-cased name -> text
        std::vector<std::string> children;          // lower-cased full paths
    };
    Key* ensure(const std::string& fullPath, const std::string& display);
    const Key* find(RegistryRoot root, const std::string& key) const;
    std::map<std::string, Key> keys_;  // lower-cased "ROOT\a\b" -> key
};

}  // namespace korvel::platform
