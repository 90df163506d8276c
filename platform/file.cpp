#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace korvel::platform {

std::optional<FileStatus> fileStatus(const std::string& path) {
    if (path.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStatus s;
    s.kind = S_ISREG(st.st_mode) ? FileKind::Regular : S_ISDIR(st.st_mode) ? FileKind::Folder : FileKind::Other;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    s.readable = ::access(path.c_str(), R_OK) == 0;
    s.writable = ::access(path.c_str(), W_OK) == 0;
    return s;
}

bool pathExists(const std::string& path) { return fileStatus(path).has_value(); }

bool isFolder(const std::string& path) {
    auto s = fileStatus(path);
    return s && s->kind == FileKind::Folder;
}

bool isRegularFile(const std::string& path) {
    auto s = fileStatus(path);
    return s && s->kind == FileKind::Regular;
}

}  // namespace korvel::platform
