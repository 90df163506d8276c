// The tree of watched folders and what the events leave in it. A rename's
// two halves, which may come in two reads or be swapped (RENAME_EXCHANGE),
// are never paired: each half only marks a name, and what the names hold
// says what happened. A node whose name now shows another folder, or
// nothing, keeps its watches a while out of the tree (until the queue has
// been read empty twice, or four times in all, as a rename's second half
// may come that late); the folder, wherever it went in the tree, is a new
// folder there, and what its watch heard meanwhile is told under that name
// (or, if it is not found in the tree, not at all). A watch is removed with
// the last node of its folder. A folder removed is forgotten as its own
// watch ends or its removal from its parent is heard, whichever comes
// first, so a tree removed costs no look at the disk for each of its
// folders.
#include "inotify_connection.h"

namespace folderwatch::inotify {

void InotifyDirectoryConnection::mark(NodeId node, std::string_view name, bool told, Marked why) {
    Marks& marks = marksOf(node);
    auto it = marks.names.find(name);
    if (it == marks.names.end()) it = marks.names.emplace(std::string(name), NameMark{}).first;
    NameMark& named = it->second;
    named.told = named.told || told;
    named.arrived = named.arrived || why == Marked::arrived;
    named.look = named.look || why == Marked::look;
}

// The folder of these nodes is gone: its watch has ended. One removed
// is simply forgotten (a folder made under its name comes with an event
// of its own); on one whose file system went away (an unmount, which
// brings no event) the folder the name shows now is looked at.
void InotifyDirectoryConnection::folderGone(const std::vector<NodeId>& gone, bool removed) {
    for (const NodeId node : gone) {
        if (!nodes_.count(node)) continue;
        const Node& current = nodes_.at(node);
        const NodeId parent = current.parent;
        const std::string name = current.name;
        const bool inTree = !current.outside;
        drop(node);
        if (!removed && inTree && parent != kNoNode && nodes_.count(parent)) mark(parent, name, false, Marked::look);
    }
}

// The events of folders out of the tree, told under the names they are
// found by again; forgotten with the folders' last nodes.
void InotifyDirectoryConnection::tellDeferred() {
    std::erase_if(deferred_, [&](const Deferred& event) {
        const auto watched = byWatch_.find(event.watch);
        if (watched == byWatch_.end()) return true;
        if (watched->second.outside == watched->second.nodes.size()) return false;
        for (const NodeId node : watched->second.nodes) {
            if (!nodes_.at(node).outside) tellEntry(node, event.name);
        }
        return true;
    });
}

void InotifyDirectoryConnection::merge(Marks& into, Marks&& from) {
    into.all = into.all || from.all;
    into.closed = into.closed || from.closed;
    for (auto& [name, named] : from.names) {
        NameMark& kept = into.names[name];
        kept.told = kept.told || named.told;
        kept.arrived = kept.arrived || named.arrived;
        kept.look = kept.look || named.look;
    }
}

void InotifyDirectoryConnection::blockName(NodeId node, const std::string& name, const NameMark& named) {
    Marks marks;
    marks.names.emplace(name, named);
    block(node, std::move(marks));
}

// A folder's attributes changed: whatever waits for a permission may
// be open now, wherever it lies below the folder that changed (a folder
// closed on the way to it, opened again, is not always its parent).
void InotifyDirectoryConnection::attributesChanged() {
    if (!blocked_.empty() || !closedNodes_.empty()) retryBlocked_ = true;
}

// A node whose name no longer leads to its folder: out of the tree, its
// watches kept a while (see kOutsideReads), then dropped. The folder,
// wherever it went in the tree, is found there as a new one, and what
// its watches heard meanwhile is told there.
void InotifyDirectoryConnection::takeOut(NodeId node) {
    Node& taken = nodes_.at(node);
    auto& siblings = nodes_.at(taken.parent).children;
    const auto it = siblings.find(taken.name);
    if (it != siblings.end() && it->second == node) siblings.erase(it);
    std::vector<NodeId> pending{node};
    while (!pending.empty()) {
        Node& below = nodes_.at(pending.back());
        pending.pop_back();
        below.outside = true;
        if (below.watch >= 0) ++byWatch_.at(below.watch).outside;
        for (const auto& [name, child] : below.children) pending.push_back(child);
    }
    outside_.push_back({node, reads_, emptyReads_});
}

// A folder came to a name and may have gone on when the name was looked
// at (nothing there, another folder there, or the folder found gone before
// it could be opened), maybe to another name in the tree whose event is
// queued behind its leaving this one (a folder renamed again and again may
// be gone from each name before it is looked at): it may be any folder out
// of the tree. None is dropped until that leaving is read, and each keeps
// its watches, and what they heard, as long again from then: the second
// half of that rename comes in the next read at the latest. A name noted
// for a folder that stayed has no leaving to come: the note goes once the
// queue has been read empty twice since (see kOutsideEmptyReads), by when
// whatever was queued when the name was looked at has been read. With
// nothing out of the tree there is nothing to keep: a node taken out later
// is taken out as its folder's leaving is read, the second half queued
// with it.
void InotifyDirectoryConnection::folderMovedOn(NodeId node, const std::string& name) {
    if (outside_.empty()) return;
    std::uint64_t& notedAt = movedOn_[{node, name}];
    notedAt = std::max(notedAt, emptyReads_);
}

void InotifyDirectoryConnection::folderLeft(NodeId node, std::string_view name) {
    if (movedOn_.erase({node, std::string(name)}) == 0) return;
    for (Outside& entry : outside_) {
        entry.readsBefore = reads_;
        entry.emptyReadsBefore = emptyReads_;
    }
}

void InotifyDirectoryConnection::dropOutside() {
    if (!outsideWaits()) return;
    std::erase_if(blocked_, [&](const auto& entry) {
        const auto it = nodes_.find(entry.first);
        return it == nodes_.end() || it->second.outside;
    });
    // A name whose folder left the tree, or whose own folder did, tells no
    // more; one whose leaving did not come in the reads that emptied the
    // queue since has none to come.
    std::erase_if(movedOn_, [&](const auto& named) {
        const auto it = nodes_.find(named.first.first);
        return it == nodes_.end() || it->second.outside || named.second + kOutsideEmptyReads <= emptyReads_;
    });
    std::erase_if(outside_, [&](const Outside& entry) {
        if (!movedOn_.empty()) return false;
        if (entry.emptyReadsBefore + kOutsideEmptyReads > emptyReads_ && entry.readsBefore + kOutsideReads > reads_) {
            return false;
        }
        drop(entry.node);
        return true;
    });
    tellDeferred();
}

// Forgets a node and everything below it, one node at a time (a
// recursion would go as deep as the tree); a watch goes with the last
// node of its folder.
void InotifyDirectoryConnection::drop(NodeId top) {
    if (top == kNoNode || top == kRootNode || !nodes_.count(top)) return;
    const Node& first = nodes_.at(top);
    if (!first.outside && nodes_.count(first.parent)) {
        auto& siblings = nodes_.at(first.parent).children;
        const auto it = siblings.find(first.name);
        if (it != siblings.end() && it->second == top) siblings.erase(it);
    }
    std::vector<NodeId> pending{top};
    while (!pending.empty()) {
        const NodeId node = pending.back();
        pending.pop_back();
        const auto it = nodes_.find(node);
        if (it == nodes_.end()) continue;
        for (const auto& [name, child] : it->second.children) pending.push_back(child);
        if (it->second.watch >= 0) releaseWatch(it->second.watch, node, it->second.outside);
        if (it->second.reach == Reach::closed) closedNodes_.erase(node);
        nodes_.erase(it);
    }
}

void InotifyDirectoryConnection::releaseWatch(int watch, NodeId node, bool outside) {
    const auto it = byWatch_.find(watch);
    if (it == byWatch_.end()) return;
    if (std::erase(it->second.nodes, node) != 0 && outside) --it->second.outside;
    if (!it->second.nodes.empty()) return;
    if (watch == entryWatchId_) forgetEntryWatch();
    byWatch_.erase(it);
    // A folder above the watched one keeps its watch.
    if (!aboveWatches_.count(watch)) inotify_rm_watch(inotify_.get(), watch);
}

NodeId InotifyDirectoryConnection::addNode(NodeId parent, const std::string& name, const Identity& identity, int mount, int watch, Reach reach) {
    drop(childOf(parent, name));
    const NodeId node = nextNode_++;
    Node& added = nodes_[node];
    added.parent = parent;
    added.name = name;
    added.identity = identity;
    added.mount = mount;
    added.depth = nodes_.at(parent).depth + 1;
    added.reach = reach;
    added.attributesSeenAt = toldCount_;
    if (reach == Reach::closed) closedNodes_.insert(node);
    grown_ = true;
    if (watch >= 0) {
        added.watch = watch;
        byWatch_[watch].nodes.push_back(node);
    }
    nodes_.at(parent).children[name] = node;
    return node;
}

NodeId InotifyDirectoryConnection::childOf(NodeId parent, const std::string& name) const {
    const auto& children = nodes_.at(parent).children;
    const auto it = children.find(name);
    return it == children.end() ? kNoNode : it->second;
}

// The folder's path relative to the watched one ("" or ending in '/'),
// for a node out of the tree the path it had; nothing once a folder on
// the way was dropped.
std::optional<std::string> InotifyDirectoryConnection::relativePath(NodeId node) const {
    std::vector<const std::string*> names;
    for (; node != kRootNode; node = nodes_.at(node).parent) {
        if (node == kNoNode || !nodes_.count(node)) return std::nullopt;
        names.push_back(&nodes_.at(node).name);
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path.append(**it).push_back('/');
    return path;
}

// The prefix of a folder other than the last one asked, put at the start
// of the path told for an event (see entryPath); false once the node is
// dropped.
bool InotifyDirectoryConnection::makePrefix(NodeId node) {
    const auto path = relativePath(node);
    if (!path) return false;
    eventPath_.assign(folder_).append(*path);
    prefixLength_ = eventPath_.size();
    prefixNode_ = node;
    prefixRootChanges_ = rootChanges_;
    return true;
}

// The node of the folder at `relative` ("a/b", as the mount table names
// it) below the watched folder; kNoNode when it is not in the tree.
NodeId InotifyDirectoryConnection::nodeAt(std::string_view relative) const {
    NodeId node = kRootNode;
    while (!relative.empty() && node != kNoNode) {
        const auto slash = relative.find('/');
        node = childOf(node, std::string(relative.substr(0, slash)));
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    }
    return node;
}

}  // namespace folderwatch::inotify
