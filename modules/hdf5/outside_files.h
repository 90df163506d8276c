#pragma once
// Files that libhdf5 opens by name: the file a caller opens, the file an
// external link leads to, and the files a dataset keeps its data in. The
// library opens them blocking, so a pipe nobody writes would hold the call
// for ever and a device would be read as a file; each name is checked first
// and a name that exists but is no regular readable file ends the call with
// "KORVEL:h5bridge:<function>:fileRefused". A name that does not exist at
// all is left to the library, which answers as it always has.
#include <hdf5.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace h5bridge {

// Raises for the names the file driver of `fapl` would open for `name`
// (one file, or the members of a family or multi-file driver), and for the
// files the list has the library write (checkFilesWrittenFor).
void checkFileToOpen(const std::string& name, hid_t fapl, const char* operation);

// The names the file driver of `fapl` makes for a new file `name` (one
// file, or the members of a family or multi-file driver), whatever the
// driver: each that exists as anything but a regular file, or is a link to
// no file, raises "KORVEL:h5bridge:<operation>:fileRefused" before the
// library sees it (nothing is opened, a reader waiting on a pipe is not
// woken, nothing is made where a link points); so do the files the list has
// the library write (checkFilesWrittenFor), and a name the driver cannot
// take (below). The module's driver, which stands in for
// the POSIX one, checks again as it opens; the core, log and stdio drivers
// open by name after this check.
void checkFileToCreate(const std::string& name, hid_t fapl, const char* operation);

// Files the library writes by name are opened blocking too (a pipe nobody
// reads holds the call for ever): a name that exists as anything but a
// regular file (a pipe, a device, a folder, a link that loops) raises
// "KORVEL:h5bridge:<operation>:fileRefused"; a new file is left to the
// library. checkFilesWrittenFor checks the files a file opened or made
// with `fapl` writes: the log driver's log and the metadata cache's trace
// file, also those of a family's or multi-file driver's member lists.
void checkFileToWrite(const std::string& name, const char* operation);
void checkFilesWrittenFor(hid_t fapl, const char* operation);
// The same in two steps, for a list whose names are read once and kept:
// the names of the files `fapl` has the library write, and the check of
// such names as they stand now.
std::vector<std::string> namesWrittenBy(hid_t fapl);
void checkFilesWritten(const std::vector<std::string>& names, const char* operation);

// The family and multi-file drivers hand file names to printf as formats:
// a name that does not fit ("%s" in a family's name, "%n" anywhere) would
// make the library read or write what it never had. Such a name raises
// "KORVEL:h5bridge:<operation>:badFileNameTemplate" in checkFileToOpen and
// checkFileToCreate, and a member template of H5Pset_fapl_multi or
// H5Pset_fapl_split fails isMemberTemplate: at most one "%s", no other "%"
// but "%%".
bool isMemberTemplate(std::string_view pattern);
// libhdf5 formats each member name of the family and multi-file drivers
// into a buffer of its own (sprintf into 1024 bytes, which aborts the
// process when overrun; snprintf into 4096, which cuts): checkFileToOpen
// and checkFileToCreate raise
// "KORVEL:h5bridge:<operation>:fileNameTooLong" for a name whose members
// would not fit, and a member template that does not fit its room fails
// fitsMemberRoom. A multi-file's superblock keeps member templates of its
// own, which the library uses in place of the list's once it has read them:
// a file opened with a multi-file or split list (checkFileToOpen, an
// external link's target, a virtual dataset's source) is refused the same
// way for those, or for a block of them the library would read past.
bool fitsMemberRoom(std::string_view pattern);

// Sets the module's external link check on a link access list (or a list of
// a class derived from it); other lists are left alone. Whether it was set.
bool guardLinkAccess(hid_t list);
// The same on the library's default lists, which stand for H5P_DEFAULT
// (keeping the error stack aside as it looks, see ErrorStackKept). Called before
// every operation; the lists are looked at once in each of the library's
// lifetimes (it makes them anew when it starts again), and again after
// lookAtDefaultLinkAccessAgain, which H5Pset calls: it refuses the property
// holding the check, and the look is a second safeguard.
void guardDefaultLinkAccess();
void lookAtDefaultLinkAccessAgain();

// Raises when a file the dataset's data lies in (external storage, or the
// source of a virtual dataset) exists and is no regular readable file;
// before a read or write of it. What it needs of the dataset it learns once
// for each identifier; then it looks at the external files (the library
// opens each at every read and write) and, for a virtual dataset whose
// sources the module's driver does not open (a file opened with another
// driver), at every name of every source. The module's driver refuses each
// source as the library opens it, once: its refusal ends the call after it.
void checkFilesOfDataset(hid_t dataset, const char* operation);

// The library opens the sources of a virtual dataset's unlimited mappings
// also to work out its extent (H5Dget_space, and what calls it: the
// dimension-scale operations, the size check of H5Dset_extent): the same
// check, before such a call; where the module's driver opens the sources,
// the library is had to open them first, and a refusal raised then.
void checkSourcesOfDataset(hid_t dataset, const char* operation);

// "KORVEL:h5bridge:<function>:fileRefused", the file not opened for `why`.
[[noreturn]] void raiseFileRefused(const std::string& function, const std::string& why);

// A refusal the external link check made inside the library, if any,
// raised under the name of the library function that failed; called by the
// error reporter before it reads the library's stack. forgetRefusal drops
// one kept from an earlier call. (The name as a view: every read asks, and
// nearly always nothing is kept.)
void raiseKeptRefusal(std::string_view function);
void forgetRefusal();
// A refusal made inside a library call that did not fail for it (a family
// or multi-file member, a virtual dataset's source the library did without).
bool hasKeptRefusal();
// Keeps the reason a file the library opened was refused (the module's file
// driver refuses inside the call).
void keepRefusal(std::string why);

}  // namespace h5bridge
