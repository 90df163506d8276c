// The ways through a driver's interfaces: from the top interface along the
// property gets that lead to sub-interfaces and to the items of
// collections, each way listed, a way cut only where it reaches a type
// already on it. The description is counted over every way before any of it
// is built, then built, its sub-interfaces flattened under the top
// interface, and rendered as the 1-by-8 cell array.
#include <algorithm>
#include <string>

#include "ivi_catalogue.h"

namespace korvel::ivi {

using namespace korvel::ole;

namespace {

krArray* text(const std::string& s) { return krCreateString(s.c_str()); }

// Where a way puts an interface in the description, which decides what its
// name and the way above it add there: the sub-interfaces of the top are
// listed under the top with the names of the levels above them, while an
// item interface and what lies below it keep their own nesting.
struct Place {
    enum Kind { Top, Listed, Item, BelowItem };
    Kind kind = Top;
    std::size_t depth = 0;      // Listed: the levels from the top down to it
    std::size_t nameBytes = 0;  // Listed: the names of those levels; BelowItem: its own name
    std::size_t above = 0;      // the interfaces above it on its way

    Place below(const std::string& name) const {
        if (kind == Top || kind == Listed) return {Listed, depth + 1, nameBytes + name.size(), above + 1};
        return {BelowItem, 0, name.size(), above + 1};
    }
    Place item() const { return {Item, 0, 0, above + 1}; }

    // The way's part of the description: its place in a list of
    // sub-interfaces, the path cell with its names and the qualified name.
    DescriptionSize size() const {
        switch (kind) {
            case Top: return {1, 0, 0};
            case Listed: return {1, 1 + depth, 2 * nameBytes};
            case Item: return {1, 1, 0};
            case BelowItem: return {1, 2, 2 * nameBytes};
        }
        return {};
    }
};

}  // namespace

// Counts and then builds the ways below a top interface. A type on the way
// to a place is cut there; the same walk decides both, so what is built is
// what was counted.
class WayWalk {
public:
    explicit WayWalk(TypeCatalogue& catalogue) : catalogue_(catalogue) {}

    // Adds what the description below the type will hold; past a bound the
    // description is refused before any of it is built.
    void count(std::size_t id, const Place& place) {
        // The walks below and the description recurse along a way.
        if (place.above > kMaxWayLength) {
            throw TooManyInterfaces("The driver's interfaces lead more than " + std::to_string(kMaxWayLength) +
                                    " interfaces deep.");
        }
        const auto type = catalogue_.read(id);
        add(type->own);
        add(place.size());
        Entering on(*this, id);
        for (const auto& target : type->targets) {
            if (onWay(target.type)) continue;
            for (std::size_t w : target.ways) count(target.type, place.below(type->ways[w].name));
        }
        if (type->item && !onWay(*type->item)) count(*type->item, place.item());
    }

    std::unique_ptr<IviComInterface> build(std::size_t id) {
        std::unique_ptr<IviComInterface> node(new IviComInterface);
        node->type_ = catalogue_.read(id);
        const InterfaceType& type = *node->type_;
        node->setHelp(type.help);
        Entering on(*this, id);
        std::vector<std::size_t> ways;
        for (const auto& target : type.targets)
            if (!onWay(target.type)) ways.insert(ways.end(), target.ways.begin(), target.ways.end());
        std::sort(ways.begin(), ways.end());
        for (std::size_t w : ways) {
            auto child = build(type.ways[w].type);
            child->setName(type.ways[w].name);
            child->qualifiedName_ = type.ways[w].name;
            child->parent_ = node.get();
            node->children_.push_back(std::move(child));
        }
        if (type.item && !onWay(*type.item)) {
            node->item_ = build(*type.item);
            node->item_->parent_ = node.get();
        }
        return node;
    }

    const DescriptionSize& counted() const { return total_; }

private:
    // Marks a type as on the way for as long as the walk is below it.
    class Entering {
    public:
        Entering(WayWalk& walk, std::size_t id) : walk_(walk), id_(id) {
            if (walk_.onWay_.size() < walk_.catalogue_.size()) walk_.onWay_.resize(walk_.catalogue_.size());
            walk_.onWay_[id_] = true;
        }
        ~Entering() { walk_.onWay_[id_] = false; }
        Entering(const Entering&) = delete;
        Entering& operator=(const Entering&) = delete;

    private:
        WayWalk& walk_;
        std::size_t id_;
    };

    bool onWay(std::size_t id) const { return id < onWay_.size() && onWay_[id]; }

    void add(const DescriptionSize& size) {
        total_ += size;
        if (total_.interfaces > kMaxDescribedInterfaces) {
            throw TooManyInterfaces("The driver's interfaces lead to more than " + std::to_string(kMaxDescribedInterfaces) +
                                    " interfaces by all their ways.");
        }
        if (total_.cells > kMaxDescriptionCells) {
            throw TooManyInterfaces("The driver's description would hold more than " +
                                    std::to_string(kMaxDescriptionCells) + " cells by all the ways to its interfaces.");
        }
        if (total_.textBytes > kMaxDescriptionTextBytes) {
            throw TooManyInterfaces("The driver's description would hold more than " +
                                    std::to_string(kMaxDescriptionTextBytes >> 20) +
                                    " MiB of text by all the ways to its interfaces.");
        }
    }

    TypeCatalogue& catalogue_;
    std::vector<bool> onWay_;  // by the catalogue's numbers
    DescriptionSize total_;
};

std::unique_ptr<IviComInterface> makeInterface(ITypeInfo* info) {
    TypeCatalogue catalogue;
    const auto top = catalogue.idOf(info);
    if (!top) return nullptr;
    WayWalk walk(catalogue);
    walk.count(*top, Place{});
    auto interface = walk.build(*top);
    interface->counted_ = walk.counted();
    return interface;
}

void IviComInterface::moveUnder(IviComInterface* top, std::unique_ptr<IviComInterface> g) {
    auto grandchildren = std::move(g->children_);
    g->children_.clear();
    for (auto& c : grandchildren) moveUnder(top, std::move(c));
    while (g->parent_ && g->parent_ != top) {
        IviComInterface* parent = g->parent_;
        g->parentPath_.insert(g->parentPath_.begin(), parent->qualifiedName_);
        g->qualifiedName_ = parent->qualifiedName_ + g->qualifiedName_;
        g->parent_ = parent->parent_;
    }
    top->children_.push_back(std::move(g));
}

void IviComInterface::flatten() {
    for (std::size_t i = 0; i < children_.size(); ++i) {
        auto grandchildren = std::move(children_[i]->children_);
        children_[i]->children_.clear();
        for (auto& g : grandchildren) moveUnder(this, std::move(g));
    }
}

krArray* IviComInterface::describe() const {
    krArray* cells = krCreateCellMatrix_730(1, 8);
    const InterfaceType& t = *type_;
    krSetCell_730(cells, 0, text(t.typeName));
    krSetCell_730(cells, 1, text(help()));
    krSetCell_730(cells, 2, text(qualifiedName_.empty() ? name() : qualifiedName_));
    if (item_) krSetCell_730(cells, 3, item_->describe());
    if (parent_) {
        krArray* path = krCreateCellMatrix_730(1, parentPath_.size() + 1);
        for (std::size_t i = 0; i < parentPath_.size(); ++i) krSetCell_730(path, i, text(parentPath_[i]));
        krSetCell_730(path, parentPath_.size(), text(name()));
        krSetCell_730(cells, 4, path);
    }
    krArray* children = krCreateCellMatrix_730(1, children_.size());
    for (std::size_t i = 0; i < children_.size(); ++i) krSetCell_730(children, i, children_[i]->describe());
    krSetCell_730(cells, 5, children);
    krArray* properties = krCreateCellMatrix_730(1, t.properties.size());
    for (std::size_t i = 0; i < t.properties.size(); ++i)
        if (!t.properties[i]->hidden()) krSetCell_730(properties, i, t.properties[i]->describe());
    krSetCell_730(cells, 6, properties);
    krArray* methods = krCreateCellMatrix_730(1, t.methods.size());
    for (std::size_t i = 0; i < t.methods.size(); ++i)
        if (!t.methods[i]->hidden()) krSetCell_730(methods, i, t.methods[i]->describeForInterface());
    krSetCell_730(cells, 7, methods);
    return cells;
}

}  // namespace korvel::ivi
