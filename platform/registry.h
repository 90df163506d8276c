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
//
// Limits. The file is anyone's to name, so the reader takes only what a
// registry of this size can hold and refuses the rest as if it were absent:
//   - only a regular file of at most kMaxFileBytes is read (a pipe, a device
//     or a folder gives an empty registry, without waiting on it);
//   - a line longer than kMaxLineBytes is skipped; a section line that is
//     skipped leaves its values without a key, so they are skipped too;
//   - a key deeper than kMaxKeyDepth names below its root does not exist;
//   - a value text longer than kMaxValueBytes - 1 (what a buffer of
//     kMaxValueBytes holds with its terminator) does not exist.
// Refusals and malformed lines are reported through the diagnostic.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine };

class Registry {
public:
    static constexpr std::size_t kMaxFileBytes = std::size_t(1) << 20;
    static constexpr std::size_t kMaxLineBytes = 16384;
    static constexpr std::size_t kMaxKeyDepth = 64;
    static constexpr std::size_t kMaxValueBytes = 1024;

    // Reads the file KORVEL_REGISTRY_FILE names; unset, unreadable or refused
    // gives an empty registry. Malformed lines are skipped with *diagnostic set.
    static Registry load(std::string* diagnostic = nullptr);
    static Registry parse(const std::string& text, std::string* diagnostic = nullptr);

    bool keyExists(RegistryRoot root, const std::string& key) const;
    // A value of a key; the empty name is the key's default value.
    std::optional<std::string> value(RegistryRoot root, const std::string& key, const std::string& name = "") const;
    // The names of the key's direct subkeys, in file order.
    std::vector<std::string> subkeys(RegistryRoot root, const std::string& key) const;
    // The names of the key's values as first written, in file order ("" for
    // the default value).
    std::vector<std::string> valueNames(RegistryRoot root, const std::string& key) const;

private:
    struct Key {
        std::string name;                                 // as first written
        std::map<std::string, std::string> values;        // lower-cased name -> text
        std::vector<std::string> valueOrder;              // names as first written
        std::vector<std::unique_ptr<Key>> children;       // file order
        std::map<std::string, Key*> childByName;          // lower-cased name -> child
    };
    // The key under the root, made with the keys above it when missing.
    Key* ensure(RegistryRoot root, const std::vector<std::string>& names);
    const Key* find(RegistryRoot root, const std::string& key) const;
    Key roots_[3];
};

}  // namespace korvel::platform
