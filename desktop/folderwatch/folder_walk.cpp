// The looks at marked names and the walk over a new folder's subtree. The
// marked names are looked at shallowest folders first: a folder there
// whose identity the name's node has is left as it is; any other is new
// there, and is watched, then told, then listed, its entries told and its
// subfolders done the same way (so a listener that lists a folder when
// told of it misses nothing: every change after its listing is an event),
// all but the folder itself by their change times (what changed since the
// queue was last read through may have been made after changes still
// queued: it is told once the queue has been read through);
// a node whose folder is no longer there is told as removed. A folder met
// below itself (a bind mount of a folder above) is noted, not walked.
//
// The walk holds two descriptors at most beside the one of the folder it
// was found in, however deep the tree: it opens each folder from its
// parent's descriptor, closes the parent before it descends, and comes
// back up through "..", checking that it is back where it left. Each watch
// is added through the descriptor the folder was listed by
// (/proc/self/fd/N), so the folder watched is the folder listed, whatever
// the names above it have become, and no path has to fit PATH_MAX.
// Whatever cannot be watched or listed (out of descriptors or memory,
// inotify's watch limit, an error) costs the watch its trust: what can be
// listed is still reported, then `disconnected`.
//
// A folder closed to this user is no loss while it stays closed: a folder
// only passed through needs no more than the right to enter it, and a mark
// that cannot be looked at (a folder on the way that may not be entered,
// the walk unable to come back up through one) is kept, never dropped, and
// tried again whenever a folder's attributes change in the tree (or the
// mount table changes), as is every folder that was closed when met.
//
// The first walk, made while the connection is created, reports nothing it
// finds, except in folders whose change time is not older than the walk:
// what was made or renamed there while the walk went on is reported once
// the watch runs and has read its queue through.
#include "inotify_connection.h"

namespace folderwatch::inotify {

// Looks at every name marked, shallowest folders first: what a folder
// holds is settled before anything below it, so that a folder reached
// by a name that no longer leads to it is found out of the tree before
// it is looked into. The marks of a folder that cannot be reached, or
// whose path leads to another folder, wait (see block); those of a folder
// gone are forgotten, as the event that took it away marks the name above
// it.
void InotifyDirectoryConnection::settle() {
    if (std::exchange(retryBlocked_, false)) {
        for (auto& [node, marks] : std::exchange(blocked_, {})) {
            if (nodes_.count(node) && !nodes_.at(node).outside) merge(marksOf(node), std::move(marks));
        }
        for (const NodeId node : closedNodes_) {
            const Node& closed = nodes_.at(node);
            if (!closed.outside && nodes_.count(closed.parent)) marksOf(closed.parent).closed = true;
        }
    }
    while (!dirty_.empty() && !isStopped()) {
        const auto first = dirty_.begin();
        const NodeId node = first->first.second;
        Marks marks = std::move(first->second);
        dirty_.erase(first);
        if (!nodes_.count(node) || nodes_.at(node).outside) continue;
        // A folder that only left a name where none is known leaves
        // nothing to do (one removed was forgotten as its watch ended):
        // the common case of a tree removed, one folder at a time, costs
        // no look at the disk.
        std::erase_if(marks.names, [&](const auto& named) {
            return !named.second.arrived && !named.second.look && childOf(node, named.first) == kNoNode;
        });
        if (marks.names.empty() && !marks.all && !marks.closed) continue;
        const auto relative = relativePath(node);
        if (!relative) continue;
        // Only a folder listed again is opened for reading: a name is
        // looked at, and a subfolder opened, with the right to enter.
        Descriptor folder = openInTree(*relative, marks.all);
        if (!folder.valid()) {
            const int error = errno;
            // Closed on the way: what was marked waits for a change of
            // attributes. Gone: the event that took it marks its name.
            if (error == EACCES || error == EPERM) {
                block(node, std::move(marks));
            } else if (!isGoneOrClosed(error)) {
                lost_ = true;
            }
            continue;
        }
        struct stat status {};
        if (fstat(folder.get(), &status) != 0) {
            lost_ = true;
            continue;
        }
        if (identityOf(status) != nodes_.at(node).identity) {
            // Another folder at its path: renamed (the rename, once
            // read, takes the node out and what waits with it) or
            // covered by a mount (looked at again when the mount table
            // changes).
            block(node, std::move(marks));
            continue;
        }
        if (marks.all) {
            const bool listed = list(folder, [&](const char* entry, unsigned char type) {
                if (type == DT_DIR || type == DT_UNKNOWN) marks.names.try_emplace(entry, NameMark{false, false, true});
            });
            if (!listed) lost_ = true;
            for (const auto& [name, child] : nodes_.at(node).children) marks.names.try_emplace(name, NameMark{});
        }
        for (const auto& [name, named] : marks.names) {
            if (!nodes_.count(node) || isStopped()) break;
            settleName(node, folder.get(), name, named);
        }
        if (marks.closed && nodes_.count(node)) {
            followOpening(node, folder.get());
            retryClosed(node, folder.get());
        }
    }
    if (std::exchange(grown_, false)) tellDeferred();
}

// The name `name` of the node's folder (open at `folder`), as the disk
// has it now against the node's child of that name.
void InotifyDirectoryConnection::settleName(NodeId node, int folder, const std::string& name, const NameMark& marked) {
    Looked looked;
    const bool found = lookAt(folder, name.c_str(), looked);
    const int error = errno;
    const NodeId child = childOf(node, name);
    if (found && looked.folder) {
        if (child != kNoNode) {
            Node& known = nodes_.at(child);
            // The folder it was, unless it came back to the name; one
            // closed when met stays so until its attributes change. It may
            // show through another mount now (the same folder bound again).
            if (known.identity == looked.identity && !marked.arrived) {
                if (known.reach != Reach::closed) known.mount = looked.mount;
                return;
            }
            takeOut(child);
        }
        // The folder that came may have gone on, another taking the name
        // after it: nothing tells the two apart.
        if (marked.arrived) folderMovedOn(node, name);
        // A folder an event brought is told in that event's place; one a
        // look found (a listing, a change of attributes or mounts) may have
        // come after changes still queued, and is told by its change time.
        walk(node, folder, name, marked.arrived ? Telling::now : Telling::byChange);
        return;
    }
    if (!found && !isGoneOrClosed(error)) {
        lost_ = true;
        return;
    }
    if (!found && (error == EACCES || error == EPERM)) {
        // Nothing this user may look at (a folder it may list, not
        // enter): what the event said is all there is to tell until the
        // folder's attributes change; then the name is looked at again.
        if (!marked.told) tellHere(node, name);
        NameMark kept = marked;
        kept.told = true;
        blockName(node, name, kept);
        return;
    }
    // Not a folder there now (a file, or nothing). One that an event brought
    // here has gone on already, maybe to another name in the tree whose
    // event is still queued: it may be a folder out of the tree.
    if (marked.arrived) folderMovedOn(node, name);
    if (child == kNoNode) return;
    takeOut(child);
    if (!marked.told) tellHere(node, name);
}

bool InotifyDirectoryConnection::isGoneOrClosed(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES || error == EPERM;
}

// The attributes of the node's folder (reached at `folder`) changed. A
// folder this user can no longer list is noted as shut: what is told of
// its subtree meanwhile (made through a descriptor held inside) cannot be
// looked at by a listener. When it can be listed again, it is a folder new
// to its name: walked, told and listed whole again. (The watched folder
// itself is not: a listener that cannot list it sees nothing of the tree.)
// A folder open again by the time its change is read may still have been
// closed for a moment after a path below it was told, while the listener
// looked: what was told below it since its attributes were last looked at
// is told again.
void InotifyDirectoryConnection::followOpening(NodeId node, int folder) {
    Node& changed = nodes_.at(node);
    if (node == kRootNode || changed.reach != Reach::watched) return;
    const bool listable = faccessat(folder, "", R_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) == 0;
    if (!listable) {
        changed.shut = true;
    } else if (std::exchange(changed.shut, false)) {
        mark(changed.parent, changed.name, false, Marked::arrived);
    } else {
        tellAgainBelow(node);
    }
    if (nodes_.count(node)) nodes_.at(node).attributesSeenAt = toldCount_;
}

// Tells again, once each and in their order, the paths below the node's
// folder told since its attributes were last looked at; more than are
// kept, and the folder is walked whole again, as it cannot be known which
// were below it.
void InotifyDirectoryConnection::tellAgainBelow(NodeId node) {
    const Node& changed = nodes_.at(node);
    const std::uint64_t since = changed.attributesSeenAt;
    if (toldCount_ == since) return;
    // The oldest name wanted is overwritten first.
    const ToldPath& oldest = told_[since % kToldKept];
    if (toldCount_ - since > kToldKept || toldNameBytes_ - oldest.nameAt > kToldNameBytes) {
        mark(changed.parent, changed.name, false, Marked::arrived);
        return;
    }
    const std::uint32_t depth = changed.depth;
    std::vector<std::pair<NodeId, std::string>> again;
    std::set<std::pair<NodeId, std::string_view>> seen;
    for (std::uint64_t number = since + 1; number <= toldCount_; ++number) {
        const ToldPath& told = told_[(number - 1) % kToldKept];
        const std::string_view name(toldNames_.get() + told.nameAt % kToldNameBytes, told.nameLength);
        // Below the folder: its own entries, or those of a folder under it.
        NodeId at = told.in;
        while (at != kNoNode && at != node && nodes_.count(at) && nodes_.at(at).depth > depth) at = nodes_.at(at).parent;
        if (at == node && seen.emplace(told.in, name).second) again.emplace_back(told.in, name);
    }
    for (const auto& [in, name] : again) {
        if (isStopped()) return;
        if (!nodes_.count(in) || nodes_.at(in).outside) continue;
        tellHere(in, name);
    }
}

// The subfolders of the node's folder (open at `folder`) that were
// closed when met, each walked once it can be opened (one still closed is
// left as it is, and not told again).
void InotifyDirectoryConnection::retryClosed(NodeId node, int folder) {
    std::vector<std::string> closed;
    for (const auto& [name, child] : nodes_.at(node).children) {
        if (nodes_.at(child).reach == Reach::closed) closed.push_back(name);
    }
    for (const std::string& name : closed) {
        if (!nodes_.count(node) || isStopped()) return;
        // Still closed: nothing new to walk or tell.
        errno = 0;
        if (!openSubfolder(folder, name).valid() && (errno == EACCES || errno == EPERM)) continue;
        drop(childOf(node, name));
        walk(node, folder, name, Telling::now);
    }
}

// Watches the folder `name` of node `parent`'s folder (open at
// `parentFolder`; the watched folder itself for kNoNode) and every
// folder below it, each before it is told and listed. Unless `telling`
// is none, the folder and everything found in it is told: it may have been
// made before its folder's watch began. An entry made after may come
// twice, never not at all. The folder is told as `telling` says; what it
// holds by its change time (see tellFound).
void InotifyDirectoryConnection::walk(NodeId parent, int parentFolder, const std::string& name, Telling telling) {
    const bool report = telling != Telling::none;
    std::string path;
    // The folders above the walk, by identity: a folder met again below
    // itself (a bind mount) is not walked into.
    std::unordered_set<Identity, IdentityHash> above;
    if (parent != kNoNode) {
        const auto parentPath = relativePath(parent);
        if (!parentPath) return;
        path = *parentPath + name + "/";
        for (NodeId at = parent; at != kNoNode; at = nodes_.at(at).parent) above.insert(nodes_.at(at).identity);
    }
    Descriptor current = parent == kNoNode ? openInTree(std::string(), true) : openSubfolder(parentFolder, name);
    if (!current.valid()) {
        if (parent == kNoNode) {
            lost_ = true;
        } else {
            cannotOpen(errno, parentFolder, parent, name, telling);
        }
        return;
    }
    std::vector<Frame> frames;
    enter(current, parent, name, path, telling, frames, above);
    // What lies below the folder it began at may have been made after
    // changes still queued: told by its change time.
    const Telling below = report ? Telling::byChange : Telling::none;
    // Without reporting, a walk that lost the watch has nothing left to do.
    descend(
        std::move(current), path, frames, above, !report,
        [&](int error, int folder, NodeId in, const std::string& next) { cannotOpen(error, folder, in, next, below); },
        [&](Descriptor& at, Descriptor opened, NodeId in, const std::string& next) {
            // The folder above is let go before this one is listed.
            at = std::move(opened);
            enter(at, in, next, path, below, frames, above);
            return true;
        });
}

// The walk's one loop, from the folder open at `current` (the top
// frame's): each subfolder left in the top frame is opened from its
// parent's descriptor and entered, and a frame done is left through
// backUp. What differs between walks is given: `cannotOpen(error,
// folder, node, name)` takes a subfolder of node's folder (open at
// `folder`) that could not be opened; `enterOne(current, opened, node,
// name)` enters one, with `path` its path already, and is true when it
// pushed its frame and made `opened` the current folder. With
// `endOnLoss`, a lost watch ends the loop.
template <typename CannotOpen, typename EnterOne>
void InotifyDirectoryConnection::descend(Descriptor current, std::string& path, std::vector<Frame>& frames,
                                         std::unordered_set<Identity, IdentityHash>& above, bool endOnLoss,
                                         CannotOpen cannotOpen, EnterOne enterOne) {
    while (!frames.empty() && !isStopped() && !(endOnLoss && lost_)) {
        Frame& top = frames.back();
        if (top.subfolders.empty()) {
            current = backUp(std::move(current), frames, path, above);
            continue;
        }
        const std::string next = std::move(top.subfolders.back());
        top.subfolders.pop_back();
        const NodeId node = top.node;
        Descriptor opened = openSubfolder(current.get(), next);
        if (!opened.valid()) {
            cannotOpen(errno, current.get(), node, next);
            continue;
        }
        const std::size_t length = path.size();
        path.append(next).push_back('/');
        if (!enterOne(current, std::move(opened), node, next)) path.resize(length);
    }
}

// Watches and lists the folder open at `folder` (named `name` in the
// folder of node `parent`, kNoNode for the watched folder), telling it
// and its files as `telling` says (its subfolders are told as they are
// entered, once watched), and pushes its frame. Without telling (the
// first walk), the entries of a folder changed since the walk began are
// told once the watch runs and has read the queue through: the queue
// holds what changed meanwhile in the folders watched already.
void InotifyDirectoryConnection::enter(const Descriptor& folder, NodeId parent, const std::string& name, const std::string& relative,
           Telling telling, std::vector<Frame>& frames, std::unordered_set<Identity, IdentityHash>& above) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder.get());
    const int watch = inotify_add_watch(inotify_.get(), link, kWatchMask);
    const int watchError = errno;
    // Looked at once the watch is on: a change the watch missed shows
    // in the change time.
    Looked looked;
    if (!lookAt(folder.get(), "", looked)) {
        // A frame all the same, for the walk to come back up from.
        lost_ = true;
        frames.push_back(Frame{kNoNode, relative.size(), {}, false, {}});
        return;
    }
    const Identity identity = looked.identity;
    const bool report = telling != Telling::none && parent != kNoNode;
    // A walk reads no events while it goes: what it tells at once is told
    // under the path the watched folder has now, asked before each folder
    // and after the listener has been told one (it may have taken its time).
    if (report) askRootPath();
    const auto tellFolder = [&] {
        if (!report) return;
        const std::uint64_t told = toldCount_;
        if (telling == Telling::byChange) {
            tellFound(parent, name, looked.changed);
        } else {
            tellHere(parent, name, looked.changed);
        }
        if (toldCount_ != told) askRootPath();
    };
    if (above.count(identity)) {
        // Met again below itself: its watch, if it got one, is the one
        // of the folder above.
        if (parent != kNoNode) addNode(parent, name, identity, looked.mount, -1, Reach::loop);
        tellFolder();
        frames.push_back(Frame{kNoNode, relative.size(), identity, false, {}});
        return;
    }
    if (watch < 0 && watchError != EACCES) lost_ = true;
    NodeId node = kRootNode;
    if (parent == kNoNode) {
        Node& root = nodes_.at(kRootNode);
        root.identity = identity;
        root.mount = looked.mount;
        if (watch >= 0 && root.watch < 0) {
            root.watch = watch;
            byWatch_[watch].nodes.push_back(kRootNode);
        }
    } else {
        node = addNode(parent, name, identity, looked.mount, watch, watch >= 0 ? Reach::watched : Reach::closed);
    }
    tellFolder();
    above.insert(identity);
    Frame frame{node, relative.size(), identity, true, {}};
    const bool catchUp = !report && notOlder(looked.changed, walkBegan_);
    // Without a watch and with nothing to report, the listing would serve nothing.
    if (watch >= 0 || report || catchUp) {
        const bool listed = list(folder, [&](const char* entry, unsigned char type) {
            if (catchUp) tellLater(node, entry);
            bool subfolder = type == DT_DIR;
            // A file told is looked at for its change time.
            Looked file;
            const bool found = (report || type == DT_UNKNOWN) && lookAt(folder.get(), entry, file);
            if (type == DT_UNKNOWN) subfolder = found && file.folder;
            if (subfolder) {
                frame.subfolders.emplace_back(entry);
            } else if (report) {
                tellFound(node, entry, found ? file.changed : timespec{});
            }
        });
        if (!listed) lost_ = true;
    }
    frames.push_back(std::move(frame));
}

// Changed at `moment` or after. With `moment` taken on the coarse clock,
// which file times are never older than, a change made after it is
// always found so.
bool InotifyDirectoryConnection::notOlder(const timespec& changed, const timespec& moment) {
    return changed.tv_sec > moment.tv_sec || (changed.tv_sec == moment.tv_sec && changed.tv_nsec >= moment.tv_nsec);
}

// Calls `entry` (name, d_type) for each entry of the folder but "." and
// "..". False when the listing failed; a folder removed meanwhile lists
// as empty.
template <typename Entry>
bool InotifyDirectoryConnection::list(const Descriptor& folder, Entry entry) {
    for (;;) {
        const ssize_t length = getdents64(folder.get(), listing_.data(), listing_.size());
        if (length == 0) return true;
        if (length < 0) return errno == ENOENT;
        for (ssize_t at = 0; at < length;) {
            const auto* record = reinterpret_cast<const dirent64*>(listing_.data() + at);
            at += record->d_reclen;
            const std::string_view name = record->d_name;
            if (name != "." && name != "..") entry(record->d_name, record->d_type);
        }
    }
}

// After the walk has done the folder of the top frame, open at `child`:
// the folder of the frame below, reached through ".." or else by its
// names in the tree, and only when it is that folder still (reached,
// not opened for reading: a folder closed to reading meanwhile is still
// passed through to its other subfolders). A frame that cannot be
// reached is given up, with its parent tried next: its folder was
// removed or renamed (the event that did it marks its name), closed, or
// covered by a mount; the subfolders it had left to walk wait, like a
// name an event marked in a closed folder, for its attributes or the
// mount table to change (a rename takes them out with the node).
Descriptor InotifyDirectoryConnection::backUp(Descriptor child, std::vector<Frame>& frames, std::string& path,
                  std::unordered_set<Identity, IdentityHash>& above) {
    const auto pop = [&] {
        if (frames.back().counted) above.erase(frames.back().identity);
        frames.pop_back();
    };
    pop();
    while (!frames.empty()) {
        const Frame& top = frames.back();
        path.resize(top.pathLength);
        Descriptor parent = child.valid() ? Descriptor(openat(child.get(), "..", kReachFolder)) : Descriptor();
        child.reset();
        if (isFolder(parent, top)) return parent;
        // Two descriptors at most: the wrong folder goes before the
        // names are walked.
        parent.reset();
        parent = openInTree(path, false);
        const int error = errno;
        if (isFolder(parent, top)) return parent;
        if (!parent.valid() && !isGoneOrClosed(error)) {
            // The subfolders it had left to walk stay unwalked.
            lost_ = true;
            if (top.node != kNoNode) {
                for (const std::string& name : top.subfolders) tellUnreached(top.node, name);
            }
        } else if (top.node != kNoNode) {
            for (const std::string& name : top.subfolders) blockName(top.node, name, NameMark{false, false, true});
        }
        pop();
    }
    return Descriptor();
}

bool InotifyDirectoryConnection::isFolder(const Descriptor& fd, const Frame& frame) {
    struct stat status {};
    return fd.valid() && fstat(fd.get(), &status) == 0 && identityOf(status) == frame.identity;
}

// The folder reached one name at a time from the watched one, never
// through a symbolic link, so that a folder swapped for a link to
// elsewhere is not listed; opened for reading when it is to be listed,
// and every folder on the way only reached, so that a folder this user
// may enter but not read is passed through. Invalid when a step fails
// (errno tells why).
Descriptor InotifyDirectoryConnection::openInTree(const std::string& relative, bool forListing) {
    const int last = forListing ? kOpenFolder : kReachFolder;
    if (relative.empty()) return Descriptor(openat(root_.get(), ".", last));
    Descriptor fd;
    for (std::size_t start = 0; start < relative.size();) {
        const std::size_t slash = relative.find('/', start);
        const std::string name = relative.substr(start, slash - start);
        const bool final = slash == std::string::npos || slash + 1 == relative.size();
        Descriptor next(openat(fd.valid() ? fd.get() : root_.get(), name.c_str(), (final ? last : kReachFolder) | O_NOFOLLOW));
        const int error = errno;
        fd = std::move(next);
        if (!fd.valid()) {
            errno = error;
            break;
        }
        start = slash == std::string::npos ? relative.size() : slash + 1;
    }
    return fd;
}

// The folder `name` in the folder of node `parent` (open at `folder`)
// could not be opened: gone, renamed, or turned into a file or a link
// is no loss (its rename or removal marks its name), but the folder seen
// there a moment ago has gone on, maybe to a name whose event is still
// queued (see folderMovedOn); one closed to this user is noted and walked
// when its attributes or its parent's change; anything else (out of
// descriptors or memory, an error) leaves the watch with a hole, the
// folder told all the same.
void InotifyDirectoryConnection::cannotOpen(int error, int folder, NodeId parent, const std::string& name,
                                            Telling telling) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
        folderMovedOn(parent, name);
        break;
    case EACCES:
    case EPERM: {
        struct stat status {};
        const Identity identity =
            fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? identityOf(status) : Identity{};
        addNode(parent, name, identity, -1, -1, Reach::closed);
        if (telling == Telling::now) tellHere(parent, name, status.st_ctim);
        if (telling == Telling::byChange) tellFound(parent, name, status.st_ctim);
        break;
    }
    default:
        lost_ = true;
        if (telling != Telling::none) tellUnreached(parent, name);
    }
}

// A subfolder the walk could not reach, told as an entry of its folder
// before the loss is.
void InotifyDirectoryConnection::tellUnreached(NodeId parent, const std::string& name) {
    if (!isStopped()) tellEntry(parent, name);
}

// Every path of the tree told again, as the disk shows it now: each
// folder of the tree listed afresh, shallowest first on every branch, and
// each entry told, folders before what lies below them. A mount made and
// removed between two reads of the mount table may have hidden a folder
// from a listener that looked meanwhile, and the table says that it
// changed, not where: only a look at everything can be sure. The walk is
// the bounded one (two descriptors beside the watched folder's, each
// folder opened from its parent's); what the listing shows to differ from
// the tree (a folder made, gone, or another at its name) is marked, to be
// looked at as an event would have it. Entries changed since the queue was
// last read are left to be told once the queue has been read through, and
// what the mount change showed anew (folders new to the tree from node
// `shownFrom` on) in that change's place (see enterToRetell and tellHere).
void InotifyDirectoryConnection::retellTree(NodeId shownFrom) {
    std::string path;
    Descriptor current = openInTree(path, true);
    if (!current.valid()) {
        if (!isGoneOrClosed(errno)) lost_ = true;
        return;
    }
    std::vector<Frame> frames;
    std::unordered_set<Identity, IdentityHash> above;  // not used: only nodes of the tree are entered
    const std::size_t laterFrom = changedLater_.size();
    if (!enterToRetell(current, kRootNode, path, frames, shownFrom)) return;
    descend(
        std::move(current), path, frames, above, false,
        [&](int error, int, NodeId, const std::string&) {
            // Gone or closed meanwhile: its event, or a change of
            // attributes, brings the look.
            if (!isGoneOrClosed(error)) lost_ = true;
        },
        [&](Descriptor& at, Descriptor opened, NodeId in, const std::string& next) {
            const NodeId child = childOf(in, next);
            if (child == kNoNode) return false;
            struct stat status {};
            if (fstat(opened.get(), &status) != 0 || identityOf(status) != nodes_.at(child).identity) {
                // Another folder at its name (a mount over it, or one
                // renamed there): new to the name.
                mark(in, next, true, Marked::look);
                return false;
            }
            if (!enterToRetell(opened, child, path, frames, shownFrom)) return false;
            at = std::move(opened);
            return true;
        });
    // The entries changed since the read wait for the queue, to be told in
    // the order of their changes; what the listing showed to differ from
    // the tree is settled.
    std::stable_sort(changedLater_.begin() + static_cast<std::ptrdiff_t>(laterFrom), changedLater_.end(),
                     [](const ChangedLater& a, const ChangedLater& b) {
                         return a.changed.tv_sec != b.changed.tv_sec ? a.changed.tv_sec < b.changed.tv_sec
                                                                     : a.changed.tv_nsec < b.changed.tv_nsec;
                     });
    settle();
}

// The entry `name` of node `in`'s folder, found by a listing, left until
// the queue has been read through (see tellChangedLater).
void InotifyDirectoryConnection::tellLater(NodeId in, std::string_view name, const timespec& changed) {
    changedLater_.push_back({changed, in, std::string(name)});
}

// The entry `name` of node `in`'s folder, changed at `changed` (never, for
// an entry that is gone), told in the place of what brought the look at
// it: at once, or, where that is a change of the mount table (followed
// before the queue is read, it came before or after any change the queue
// held when it was seen, and nothing places it among them), after those
// changes: once they have been read and told, where it changed before the
// change was seen (see tellShownByMounts), else once the queue has been
// read through (it may have changed after later changes still queued).
void InotifyDirectoryConnection::tellHere(NodeId in, std::string_view name, const timespec& changed) {
    if (!tellingWaits_) {
        tellEntry(in, name);
    } else if (notOlder(changed, mountSeenAt_)) {
        tellLater(in, name, changed);
    } else {
        shownByMounts_.push_back({changed, in, std::string(name)});
    }
}

// The entry `name` of node `in`'s folder, found by a walk below the folder
// it began at, changed at `changed`: told at once when that was before the
// queue was last read through (every change before it has been told, and
// every change queued since came after it), else once the queue has been
// read through again, after what it holds now. What a mount change shows
// shows from that change on, whatever its change time: it is told in that
// change's place (see tellHere).
void InotifyDirectoryConnection::tellFound(NodeId in, std::string_view name, const timespec& changed) {
    if (tellingWaits_) {
        tellHere(in, name, changed);
    } else if (notOlder(changed, readThroughAt_)) {
        tellLater(in, name, changed);
    } else {
        tellEntry(in, name);
    }
}

// The entries listings found that may have changed after changes still
// queued, told once a read has found the queue empty, after every change
// it held: the queue may have held changes made before them that no
// listing tells (a file removed is no entry of one), and told ahead of
// those, an entry a listener made for a sign that everything before it was
// told would tell it too soon. So what a walk finds in a folder new to the
// tree (made, moved in, opened to this user, a mount's) changed since the
// queue was last read through waits for the events read with the one that
// brought the walk (see tellFound), and what the first walk found changed
// while it went on, for those queued meanwhile. In the order they were
// found; each entry's own event has told it again by then, or will. (An
// entry made after that read began and before its folder was watched has
// no event: where an older change comes in the next read, the entry still
// comes ahead of it, as nothing tells where it falls among that read's
// events.)
// Before the loss of the watch is told, everything left is told: no change
// queued will be.
void InotifyDirectoryConnection::tellChangedLater() {
    tellHeld(shownByMounts_);
    tellHeld(changedLater_);
}

// Tells the entries `held` (emptied), in their order, but those whose
// folder has left the tree meanwhile: what took it out (its removal or
// rename, or a look that found another folder or nothing at its name)
// told its name or marked it to be looked at, and the folder, wherever it
// is found in the tree again, is new there, walked and told whole.
void InotifyDirectoryConnection::tellHeld(std::vector<ChangedLater>& held) {
    const std::vector<ChangedLater> now = std::exchange(held, {});
    NodeId folder = kNoNode;
    for (const ChangedLater& later : now) {
        if (isStopped()) return;
        if (!nodes_.count(later.in) || nodes_.at(later.in).outside) continue;
        // The listener may have taken its time: each folder's entries are
        // told under the path the watched folder has now.
        if (std::exchange(folder, later.in) != later.in) askRootPath();
        tellEntry(later.in, later.name);
    }
}

// Lists the folder of `node` (open at `folder`, reached at `relative`),
// telling each entry, and pushes its frame with the subfolders the tree
// knows there as watched; the names where the listing and the tree differ
// are marked to be looked at. False when it could not be listed. A folder
// new to the tree from node `shownFrom` on, and all in it, came with the
// mount change: its walk told it in that change's place, and so does this
// telling.
bool InotifyDirectoryConnection::enterToRetell(const Descriptor& folder, NodeId node, const std::string& relative,
                                               std::vector<Frame>& frames, NodeId shownFrom) {
    struct stat status {};
    if (fstat(folder.get(), &status) != 0) {
        lost_ = true;
        return false;
    }
    askRootPath();
    Frame frame{node, relative.size(), identityOf(status), false, {}};
    std::set<std::string, std::less<>> listed;
    const bool complete = list(folder, [&](const char* entry, unsigned char type) {
        if (isStopped()) return;
        // An entry changed since the queue was last read may have an event
        // still to come, and changes made before it may be still in the
        // queue: told now, it would be told ahead of them and of what the
        // rest of this telling corrects (a listener that takes it for a
        // sign that everything before it was told would stop looking). It
        // is told once the queue has been read through.
        Looked looked;
        const bool found = lookAt(folder.get(), entry, looked);
        const NodeId child = childOf(node, entry);
        const bool shownNow = node >= shownFrom || (child != kNoNode && child >= shownFrom);
        if (shownNow) {
            tellHere(node, entry, found ? looked.changed : timespec{});
        } else if (!found || !notOlder(looked.changed, lastReadAt_)) {
            tell(node, entry, folder_ + relative + entry);
        } else {
            tellLater(node, entry, looked.changed);
        }
        const bool subfolder = type == DT_DIR || (type == DT_UNKNOWN && found && looked.folder);
        if (child != kNoNode) listed.emplace(entry);
        if (!subfolder) {
            if (child != kNoNode) mark(node, entry, true, Marked::look);
        } else if (child == kNoNode) {
            mark(node, entry, true, Marked::look);
        } else if (nodes_.at(child).reach == Reach::watched) {
            frame.subfolders.emplace_back(entry);
        }
    });
    if (!complete) {
        lost_ = true;
        return false;
    }
    // A folder of the tree the listing no longer shows: gone from its name.
    for (const auto& [name, child] : nodes_.at(node).children) {
        if (!listed.count(name)) mark(node, name, false, Marked::look);
    }
    frames.push_back(std::move(frame));
    return true;
}

}  // namespace folderwatch::inotify
