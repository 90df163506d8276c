#pragma once
// What an object's data and links run through, decided once for each
// identifier and kept with it (identifier_memo.h): a dataset's filter
// pipeline (its chunks are encoded and decoded by it), and a group's link
// pipeline (a group made with filters on its creation list keeps its links,
// once there are more than a few, in a heap of blocks encoded by them; its
// name index and its heap run through the same filters).
//
// libhdf5 1.10.8 fails gracefully where a filter it does not have is met
// while it looks one name up, but not where it sorts a group's links into a
// table first (H5G__dense_build_table: a listing in any order but the
// stored one, and every look-up by position): the table it gives back on
// that failure holds entries never set, which it then frees, and the
// process ends. So every operation that would have the library list a
// group's links into such a table, or decode a dataset's data, asks here
// first, and one that would meet a filter the library does not have (no
// plug-in provides it, filter_plugins.h) is refused with
// "KORVEL:h5bridge:<operation>:filterNotAvailable" before the call.
#include <hdf5.h>

#include <string>

namespace h5bridge {

// Before a call that lists the links of the group `name` at `location`
// (null: the location itself, a file standing for its root group) by
// position or sorted: refused when the group keeps its links in its heap
// (dense storage) and a block of them is in fact encoded by a filter the
// library does not have. A group whose creation list names an optional
// filter its writer lacked keeps its blocks unencoded and is listed as the
// library lists it. A location or name that leads to no group is left to
// the call.
void checkGroupLinkFilters(hid_t location, const char* name, hid_t lapl, const char* operation);

// The same for a group the module's own walks list (visits, copy walks),
// each opened for the walk alone: nothing is kept for it.
void checkListedGroup(hid_t group, const char* operation);

// Before a call that adds a link `path` at `location` or takes one away
// (the group it lies in is the path's last group, else the location
// itself): refused when that group's link pipeline has a mandatory filter
// the library does not have, whatever its storage now (a link added may
// move the links into the heap, whose blocks the library cannot write
// without it), or when a stored block of its links is encoded by a filter
// it does not have. libhdf5 takes some such additions and only fails as it
// writes the group's blocks back, when the file is closed: the file then
// never closes, and what was written in it since is lost. An optional
// filter it lacks it leaves out of the blocks it writes, as their writer
// did.
void checkLinkWriteFilters(hid_t location, const std::string& path, hid_t lapl, const char* operation);
// The same before a link is taken away; and as the last hard link to a group
// goes, the library deletes the group, reading its links, and so every
// group below it that is linked only from a group deleted: a filter of
// theirs that a plug-in gives is loaded first, and a hard link to a group
// where one of them keeps links encoded by a filter the library does not
// have is refused.
void checkLinkRemovalFilters(hid_t location, const std::string& path, hid_t lapl, const char* operation);

// Before a call that encodes or decodes a dataset's data (reads, writes,
// changes of extent that cut chunks).
void checkDatasetFilters(hid_t dataset, const char* operation);

// libhdf5 1.10.8's n-bit filter ends the process as it encodes a chunk of
// variable-length elements, each a sequence or a variable-length string (a
// compound or an array holding them it passes over whole): at the write,
// or as the chunk leaves the cache, or as the dataset is made when its
// chunks are allocated then. Whether a dataset of the creation list and
// datatype would be such.
bool nbitOverVariableLength(hid_t creation, hid_t type);
// Before a dataset is made: "KORVEL:h5bridge:<operation>:nbitVariableLength"
// for such a list and type.
void refuseNbitOverVariableLength(hid_t creation, hid_t type, const char* operation);
// Before a write of a dataset's data: checkDatasetFilters, and the same
// refusal for such a dataset (one another program made, never written).
void checkDatasetWriteFilters(hid_t dataset, const char* operation);

}  // namespace h5bridge
