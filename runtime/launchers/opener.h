#pragma once
// The archive starter rpkx_opener: reads an archive's data block, matches the
// recorded runtime version with its own (7.13) and either starts one of its
// own launchers or finds the installation of the recorded version and starts
// that installation's starter.
#include <optional>
#include <string>
#include <vector>

namespace korvel {
class RPK_DataBlock;
}

namespace korvel::launchers {

constexpr const char* kOpenerMajor = "7";
constexpr const char* kOpenerMinor = "13";

// The windowed entry point; the exit code (-1 or 0).
int opener_main(int argc, const char* const* argv);

// True when a console is there; clears the message-box flag of show_message.
bool attach_parent_console();
// One message: a message box, or "title:text" on standard output once the
// starter has a console.
void show_message(const std::string& text, const std::string& title);
// The message-box flag (true until a console was attached).
bool messageBoxMode();
void setMessageBoxMode(bool on);

bool open_archive(const RPK_DataBlock& block, int argc, const char* const* argv, const std::string& ownFolder);

// Fills *found with the folder that holds the library; see find_runtime's
// steps in opener.cpp.
bool find_runtime(const std::string& root, const std::string& libraryName, std::string* found);

// "vdpksnrt" + major + minor + ".dll"; nothing when a version text is not
// made of decimal digits (such a version cannot be searched for).
std::optional<std::string> build_library_name(const std::string& major, const std::string& minor);

// "PATH=" + root/runtime/win32 + ":" + root/bin/win32 + ":" + root/bin + ":" + PATH
// (no ":" and nothing after root/bin when PATH is unset or empty).
std::string make_path_entry(const std::string& root);

// Joins path parts with "/" (blanks at both ends of each part removed) and
// never doubles the separator where two parts meet.
std::string join_path(const std::vector<std::string>& parts);

// The folder of a path: the text before its last "/", or "." when it has none.
std::string folder_of(const std::string& path);

// Every entry of a folder ("." and ".." included); false when it cannot be read.
bool list_folder(const std::string& folder, std::vector<std::string>& names);

// True when some entry of the folder has both texts in its name.
bool folder_has_match(const std::string& folder, const std::string& a, const std::string& b);

}  // namespace korvel::launchers
