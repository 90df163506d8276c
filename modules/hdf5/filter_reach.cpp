#include "filter_reach.h"

#include <optional>
#include <string>
#include <vector>

#include "error_id.h"
#include "errors.h"
#include "filter_plugins.h"
#include "h5bridge.h"
#include "identifier_memo.h"
#include "libkr.h"
#include "owned_id.h"

namespace h5bridge {
namespace {

using OwnedObject = OwnedId<H5Oclose>;

// The library's error stack is set aside only around the calls of the
// library these checks make: an object met before, whose filters were all
// there, costs none.

// A filter of a pipeline, and whether the library may do without it: an
// optional one it leaves out where it does not have it, marking the block
// it writes as not encoded by it.
struct Filter {
    H5Z_filter_t id;
    bool optional;
};

// An object's pipeline: its filters, and (once the library has every one
// of them) that nothing needs looking at again in this lifetime of the
// library, which forgets its filters only as it shuts down.
struct Pipeline {
    bool group = false;
    std::vector<Filter> filters;
    mutable bool allAvailable = false;
    // A virtual dataset's sources have pipelines of their own, met only by
    // the library.
    bool virtualSources = false;
    // Chunks of variable-length elements through the n-bit filter
    // (nbitOverVariableLength).
    bool nbitOverVariableLength = false;
};

// The filters of a creation list; `mandatoryOnly` leaves out the optional
// ones, which the library does without where it writes and fails over
// gracefully where it reads.
std::vector<Filter> filtersOf(hid_t creation, bool mandatoryOnly) {
    std::vector<Filter> filters;
    const int count = H5Pget_nfilters(creation);
    for (int i = 0; i < count; ++i) {
        unsigned flags = 0;
        size_t values = 0;
        const H5Z_filter_t filter =
            H5Pget_filter2(creation, unsigned(i), &flags, &values, nullptr, 0, nullptr, nullptr);
        const bool optional = flags & H5Z_FLAG_OPTIONAL;
        if (filter >= 0 && !(mandatoryOnly && optional)) filters.push_back({filter, optional});
    }
    return filters;
}

[[noreturn]] void raiseNbitOverVariableLength(const char* operation) {
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "nbitVariableLength").c_str(),
                     "The n-bit filter cannot encode variable-length data: the library ends the process as it "
                     "writes such a chunk.");
}

// What the object reaches; nothing when the library cannot tell (the call
// then reports it).
std::optional<Pipeline> pipelineOf(hid_t object) {
    const H5I_type_t kind = H5Iget_type(object);
    if (kind == H5I_DATASET) {
        const OwnedPlist creation(H5Dget_create_plist(object));
        if (creation.get() < 0) return std::nullopt;
        Pipeline pipeline;
        const H5D_layout_t layout = H5Pget_layout(creation.get());
        if (layout == H5D_CHUNKED) pipeline.filters = filtersOf(creation.get(), true);
        pipeline.virtualSources = layout == H5D_VIRTUAL;
        const OwnedType type(H5Dget_type(object));
        pipeline.nbitOverVariableLength = type.get() >= 0 && nbitOverVariableLength(creation.get(), type.get());
        return pipeline;
    }
    if (kind == H5I_GROUP) {
        const OwnedPlist creation(H5Gget_create_plist(object));
        if (creation.get() < 0) return std::nullopt;
        // Whatever their flags: a block of links stored through an optional
        // filter cannot be decoded without it either (what was stored is
        // asked of the group itself, linksEncodedByMissingFilter).
        return Pipeline{true, filtersOf(creation.get(), false), false};
    }
    if (kind == H5I_FILE) {
        const OwnedObject root(H5Oopen(object, "/", H5P_DEFAULT));
        if (root.get() < 0) return std::nullopt;
        return pipelineOf(root.get());
    }
    return Pipeline{};
}

IdentifierMemo<Pipeline>& memo() {
    static IdentifierMemo<Pipeline> kept;
    return kept;
}

// The pipeline of the object as kept for its identifier, learned now if
// need be; null when the library cannot tell. Only the learning calls the
// library, and keeps its error stack aside meanwhile.
const Pipeline* keptPipeline(hid_t object) {
    if (const Pipeline* kept = memo().find(object)) return kept;
    const ErrorStackKept kept;
    std::optional<Pipeline> found = pipelineOf(object);
    if (!found) {
        H5Eclear2(H5E_DEFAULT);
        return nullptr;
    }
    return &memo().keep(object, std::move(*found));
}

// The first filter of the pipeline the library does not have (the
// plug-ins looked at for it), or -1; `mandatoryOnly` passes the optional
// ones over. Once all were there, nothing is asked.
H5Z_filter_t missingFilter(const Pipeline& pipeline, bool mandatoryOnly = false) {
    if (pipeline.allAvailable) return -1;
    const ErrorStackKept kept;
    bool allThere = true;
    for (const Filter& filter : pipeline.filters) {
        if (haveFilter(filter.id)) continue;
        allThere = false;
        if (!(mandatoryOnly && filter.optional)) return filter.id;
    }
    pipeline.allAvailable = allThere;
    return -1;
}

// Whether the library keeps the group's links in its heap now (a group's
// storage changes as links come and go, so this is asked each time, and
// only of a group whose filter is missing).
bool linksInHeap(hid_t group) {
    const ErrorStackKept kept;
    H5G_info_t info{};
    const bool dense = H5Gget_info(group, &info) >= 0 && info.storage_type == H5G_STORAGE_TYPE_DENSE;
    H5Eclear2(H5E_DEFAULT);
    return dense;
}

herr_t passOver(hid_t, const char*, const H5L_info_t*, void*) noexcept { return 0; }

// Whether a block of the links the group keeps in its heap is encoded by a
// filter the library does not have. Each block records the filters it was
// not run through (a writer that lacked an optional filter left it out and
// said so), and the library's listing in the stored order reads every link
// block by block with no table of them, failing gracefully at the first
// block it cannot decode: a listing that goes through shows that every
// stored link can be had, whatever filters are missing.
bool linksEncodedByMissingFilter(hid_t group) {
    if (!linksInHeap(group)) return false;
    const ErrorStackKept kept;
    const herr_t status = H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, passOver, nullptr);
    H5Eclear2(H5E_DEFAULT);
    return status < 0;
}

// The filter that keeps the library from the group's links, or -1: one it
// does not have that a stored block of links is in fact encoded by; and,
// for a call that changes its links (`changing`), also a mandatory one it
// does not have, without which it cannot write a block (an optional one it
// leaves out of the blocks it writes, as the writer that lacked it did).
H5Z_filter_t blockingLinkFilter(hid_t group, const Pipeline& pipeline, bool changing) {
    if (!pipeline.group) return -1;
    const H5Z_filter_t missing = missingFilter(pipeline);
    if (missing < 0) return -1;
    if (changing) {
        const H5Z_filter_t mandatory = missingFilter(pipeline, true);
        if (mandatory >= 0) return mandatory;
    }
    return linksEncodedByMissingFilter(group) ? missing : -1;
}

herr_t collectHardLinks(hid_t, const char* name, const H5L_info_t* info, void* names) noexcept {
    try {
        if (info->type == H5L_TYPE_HARD) static_cast<std::vector<std::string>*>(names)->emplace_back(name);
        return 0;
    } catch (...) {
        return -1;
    }
}

// As the last link to a group goes, the library deletes the group and,
// through it, every group below whose only link lies in a group deleted,
// reading each one's links: a filter of theirs it has not loaded (a
// plug-in's, wanted by nothing yet) fails the call after the link is gone.
// So each of them is looked at before the call as the top one is: a filter
// a plug-in gives is loaded, and one that no plug-in gives refuses the
// call where a block of that group's links is in fact encoded by it. Each
// group deleted is met once (its only link is in the group above), in the
// stored order of links, which builds no table.
void checkDeletedGroupsBelow(OwnedObject top, const char* operation) {
    std::vector<OwnedObject> pending;
    pending.push_back(std::move(top));
    while (!pending.empty()) {
        const OwnedObject group = std::move(pending.back());
        pending.pop_back();
        std::vector<std::string> names;
        if (H5Literate(group.get(), H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collectHardLinks, &names) < 0) continue;
        for (const std::string& name : names) {
            H5O_info_t info{};
            if (H5Oget_info_by_name2(group.get(), name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ||
                info.type != H5O_TYPE_GROUP || info.rc != 1) {
                continue;
            }
            OwnedObject below(H5Oopen(group.get(), name.c_str(), H5P_DEFAULT));
            if (below.get() < 0) continue;
            const std::optional<Pipeline> pipeline = pipelineOf(below.get());
            const H5Z_filter_t missing = pipeline ? blockingLinkFilter(below.get(), *pipeline, false) : -1;
            if (missing >= 0) raiseFilterNotAvailable(operation, missing, "group's list of links");
            pending.push_back(std::move(below));
        }
    }
}

}  // namespace

void checkGroupLinkFilters(hid_t location, const char* name, hid_t lapl, const char* operation) {
    if (!name) {
        const Pipeline* pipeline = keptPipeline(location);
        const H5Z_filter_t missing = pipeline ? blockingLinkFilter(location, *pipeline, false) : -1;
        if (missing >= 0) raiseFilterNotAvailable(operation, missing, "group's list of links");
        return;
    }
    // A group named from a location is opened for the look; the name's
    // own way there fails gracefully where it meets a missing filter.
    const ErrorStackKept kept;
    const OwnedObject group(H5Oopen(location, name, lapl));
    if (group.get() >= 0) checkListedGroup(group.get(), operation);
}

void checkListedGroup(hid_t group, const char* operation) {
    const ErrorStackKept kept;
    const std::optional<Pipeline> pipeline = pipelineOf(group);
    const H5Z_filter_t missing = pipeline ? blockingLinkFilter(group, *pipeline, false) : -1;
    if (missing >= 0) raiseFilterNotAvailable(operation, missing, "group's list of links");
}

void checkLinkWriteFilters(hid_t location, const std::string& path, hid_t lapl, const char* operation) {
    size_t end = path.find_last_not_of('/');
    const size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
    H5Z_filter_t missing = -1;
    if (slash == std::string::npos) {
        const Pipeline* pipeline = keptPipeline(location);
        if (pipeline) missing = blockingLinkFilter(location, *pipeline, true);
    } else {
        const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
        const ErrorStackKept kept;
        const OwnedObject group(H5Oopen(location, parent.c_str(), lapl));
        // A way there that fails is the call's to report.
        const std::optional<Pipeline> pipeline =
            group.get() >= 0 ? pipelineOf(group.get()) : std::optional<Pipeline>();
        if (pipeline) missing = blockingLinkFilter(group.get(), *pipeline, true);
    }
    if (missing >= 0) raiseFilterNotAvailable(operation, missing, "group's list of links");
}

void checkLinkRemovalFilters(hid_t location, const std::string& path, hid_t lapl, const char* operation) {
    checkLinkWriteFilters(location, path, lapl, operation);
    const ErrorStackKept kept;
    H5L_info_t link{};
    if (H5Lget_info(location, path.c_str(), &link, lapl) < 0) return;
    // The path walked, the call can fail for a filter only where it
    // deletes what the last link leaves (the groups below it too), after
    // the link is gone: it cannot run again.
    allowRunAgain(false);
    if (link.type != H5L_TYPE_HARD) return;
    // The group the last link goes from is deleted, its links read.
    OwnedObject object(H5Oopen(location, path.c_str(), lapl));
    const std::optional<Pipeline> pipeline = object.get() >= 0 ? pipelineOf(object.get()) : std::nullopt;
    const H5Z_filter_t missing = pipeline ? blockingLinkFilter(object.get(), *pipeline, false) : -1;
    if (missing >= 0) raiseFilterNotAvailable(operation, missing, "group's list of links");
    H5O_info_t info{};
    if (object.get() >= 0 && H5Oget_info2(object.get(), &info, H5O_INFO_BASIC) >= 0 && info.rc == 1) {
        checkDeletedGroupsBelow(std::move(object), operation);
    }
}

bool nbitOverVariableLength(hid_t creation, hid_t type) {
    const ErrorStackKept kept;
    unsigned flags = 0, configuration = 0;
    size_t values = 0;
    const bool nbit = H5Pget_layout(creation) == H5D_CHUNKED &&
                      H5Pget_filter_by_id2(creation, H5Z_FILTER_NBIT, &flags, &values, nullptr, 0, nullptr, &configuration) >= 0;
    const bool variable = nbit && (H5Tget_class(type) == H5T_VLEN || H5Tis_variable_str(type) > 0);
    H5Eclear2(H5E_DEFAULT);
    return variable;
}

void refuseNbitOverVariableLength(hid_t creation, hid_t type, const char* operation) {
    if (nbitOverVariableLength(creation, type)) raiseNbitOverVariableLength(operation);
}

void checkDatasetWriteFilters(hid_t dataset, const char* operation) {
    checkDatasetFilters(dataset, operation);
    const Pipeline* pipeline = keptPipeline(dataset);
    if (pipeline && pipeline->nbitOverVariableLength) raiseNbitOverVariableLength(operation);
}

void checkDatasetFilters(hid_t dataset, const char* operation) {
    const Pipeline* pipeline = keptPipeline(dataset);
    // A group's pipeline is its links': the library refuses a group for a
    // dataset's call.
    if (!pipeline || pipeline->group) return;
    if (pipeline->virtualSources) readPluginFoldersOnce();
    const H5Z_filter_t missing = missingFilter(*pipeline);
    if (missing >= 0) raiseFilterNotAvailable(operation, missing, "dataset's data");
}

}  // namespace h5bridge
