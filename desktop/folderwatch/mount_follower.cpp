// Mounts inside the tree, followed through the mount table
// (/proc/self/mountinfo, which tells a change by POLLPRI, as it tells every
// change since it was last polled). Each folder is noted with the mount it
// was reached through when it was listed, so that a mount the tree went
// through is known to be gone even when it came and went between two
// reads of the table.
#include <charconv>

#include "inotify_connection.h"

namespace folderwatch::inotify {

namespace {

// A mount of the table: "id parent major:minor root mount-point options
// ...", one line a mount, with space, tab, newline and backslash in a path
// written as \ooo.
struct MountEntry {
    int id = -1;
    int parent = -1;
    std::string point;  // where it is mounted, as an absolute path
};

std::string unescapeMountPath(std::string_view text) {
    std::string path;
    const auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            path.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            path.push_back(text[i]);
        }
    }
    return path;
}

int number(std::string_view text) {
    int value = -1;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return -1;
    return value;
}

std::vector<MountEntry> parseMountTable(std::string_view table) {
    std::vector<MountEntry> entries;
    for (std::string_view rest = table; !rest.empty();) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::string_view fields[5];
        std::size_t count = 0;
        for (; count < 5 && !line.empty(); ++count) {
            const auto space = line.find(' ');
            fields[count] = line.substr(0, space);
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        if (count < 5) continue;
        entries.push_back({number(fields[0]), number(fields[1]), unescapeMountPath(fields[4])});
    }
    return entries;
}

bool readMountTable(int fd, std::vector<MountEntry>& entries) {
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
    std::string table;
    for (;;) {
        const std::size_t had = table.size();
        table.resize(had + 65536);
        const ssize_t got = read(fd, table.data() + had, 65536);
        table.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
    }
    entries = parseMountTable(table);
    return true;
}

// Raises a flag for as long as it lives.
class Raised {
public:
    explicit Raised(bool& flag) : flag_(flag) { flag_ = true; }
    ~Raised() { flag_ = false; }
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;

private:
    bool& flag_;
};

}  // namespace

// The mount points inside the tree, as the table shows them before the
// first walk.
void InotifyDirectoryConnection::noteMountPoints() {
    std::vector<MountEntry> table;
    if (!readMountTable(mountTable_.get(), table)) return;  // read again, and the loss told, at its first change
    for (const MountEntry& entry : table) {
        if (entry.point.size() > folder_.size() && entry.point.compare(0, folder_.size(), folder_) == 0) {
            mountPoints_.insert(entry.point.substr(folder_.size()));
        }
    }
}

// The mount table changed. It is followed before the queue is read
// again: the change came after the table was last looked at, maybe
// before the last read, and what the queue holds beyond that read may
// have been made after it. Every change since the last read counts, not only the difference between
// two tables (a mount may come and go between them, after a walk went
// through it): a folder walked through a mount that no longer stands,
// every folder a mount showed when walked (its root), and every mount
// point inside the tree whose folder was not walked through the mount
// shown there now, has its name looked at like a name an event marked;
// a folder found there that is not the one known is new there. Every
// other folder that shares the identity of a mount point that came or
// went is listed again, and whatever waits for a look is tried again.
// Then the whole tree is told again (see retellTree). The change of the
// table has no place among the changes the queue holds, and may have come
// after any of them: what it shows, and whatever else these looks would
// tell at once, is told after the changes the queue held when the change
// was seen, and before those queued since (see tellHere).
void InotifyDirectoryConnection::followMounts() {
    const Raised waiting(tellingWaits_);
    const NodeId shownFrom = nextNode_;
    mountsChanged_ = false;
    pathStale_ = true;
    followRootPath();
    std::vector<MountEntry> table;
    if (!readMountTable(mountTable_.get(), table)) {
        lost_ = true;
        return;
    }
    std::unordered_map<int, const MountEntry*> standing;
    for (const MountEntry& entry : table) standing.emplace(entry.id, &entry);
    // A mount over another at the same point is its child; the last is shown.
    std::unordered_set<int> covered;
    for (const MountEntry& entry : table) {
        const auto below = standing.find(entry.parent);
        if (below != standing.end() && below->second->point == entry.point) covered.insert(entry.parent);
    }
    std::set<std::string> points;  // inside the tree, relative to the watched folder
    std::unordered_set<NodeId> doubted;
    std::unordered_set<Identity, IdentityHash> relist;
    for (const auto& [id, node] : nodes_) {
        if (id == kRootNode || node.outside || node.mount < 0) continue;
        if (!standing.count(node.mount) || node.mount != nodes_.at(node.parent).mount) doubted.insert(id);
    }
    for (const MountEntry& entry : table) {
        if (covered.count(entry.id) || entry.point.size() <= folder_.size() ||
            entry.point.compare(0, folder_.size(), folder_) != 0) {
            continue;
        }
        const std::string relative = entry.point.substr(folder_.size());
        points.insert(relative);
        const auto slash = relative.rfind('/');
        const NodeId parent = slash == std::string::npos ? kRootNode : nodeAt(std::string_view(relative).substr(0, slash));
        if (parent == kNoNode || nodes_.at(parent).reach != Reach::watched) continue;
        const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        const NodeId child = childOf(parent, name);
        if (child != kNoNode && nodes_.at(child).mount == entry.id) continue;
        mark(parent, name, false, Marked::arrived);
        if (child != kNoNode) relist.insert(nodes_.at(child).identity);
    }
    // A mount point gone since the last read: what it shows now is new to
    // its name, whether or not the tree went through the mount (a listener
    // may have looked through it).
    for (const std::string& gone : mountPoints_) {
        if (points.count(gone)) continue;
        const auto slash = gone.rfind('/');
        const NodeId parent = slash == std::string::npos ? kRootNode : nodeAt(std::string_view(gone).substr(0, slash));
        if (parent == kNoNode || nodes_.at(parent).reach != Reach::watched) continue;
        mark(parent, slash == std::string::npos ? gone : gone.substr(slash + 1), false, Marked::arrived);
    }
    mountPoints_ = std::move(points);
    // Each looked at: a look that finds the folder it knew there leaves
    // what is below it as it was (a folder is noted with the mount it shows
    // through now), and the looks are made shallowest first, so that one
    // that finds another folder takes the doubted below it out first.
    // A folder walked through a mount that is gone is new to its name (the
    // topmost of them, walked again whole, tells everything below).
    for (const NodeId id : doubted) {
        const Node& node = nodes_.at(id);
        const bool gone = !standing.count(node.mount);
        const bool parentGone = doubted.count(node.parent) && !standing.count(nodes_.at(node.parent).mount);
        if (gone && parentGone) continue;
        mark(node.parent, node.name, false, gone ? Marked::arrived : Marked::look);
        if (gone) relist.insert(node.identity);
    }
    if (!relist.empty()) {
        for (const auto& [id, node] : nodes_) {
            if (relist.count(node.identity) && !doubted.count(id) && !node.outside && node.reach == Reach::watched) {
                dirty_[{node.depth, id}].all = true;
            }
        }
    }
    attributesChanged();
    // A listener may have looked through a mount made and removed since
    // the last read, anywhere in the tree: once what the table shows is
    // settled, every path is told again.
    settle();
    if (!lost_) retellTree(shownFrom);
}

}  // namespace folderwatch::inotify
