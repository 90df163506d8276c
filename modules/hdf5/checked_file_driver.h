#pragma once
// The module's own file driver. libhdf5 opens the files the module names
// itself, by name and blocking, so a check before the call leaves a window:
// a name swapped for a pipe after the check holds the call for ever. The
// module's driver is libhdf5's POSIX driver with the open made as the
// platform's door makes it: without waiting, and only a regular file is
// kept. A name that is no regular file when the library opens it ends the
// call with "KORVEL:h5bridge:<function>:fileRefused" (the refusal is kept
// for the error reporter, see outside_files.h).
//
// The module puts it in place of the POSIX driver in the lists it hands
// the library to open or make a file with, in their family and multi-file
// member lists, and in the lists an external link's target is opened with;
// files opened so hand it on to the files they lead to (a virtual
// dataset's sources). Other drivers (core with a backing store, log,
// stdio) open their files themselves and are only checked before.
#include <hdf5.h>

#include <string>
#include <vector>

#include "owned_id.h"

namespace h5bridge {

// A copy of fapl (H5P_DEFAULT: of the library's default list) with the
// module's driver in place of the POSIX one, also in its member lists; a
// copy that cannot be made is -1, and the call then goes on with fapl.
OwnedPlist checkedDriverCopy(hid_t fapl);

// Closes a list the module made for a call, keeping the error stack the
// call left (a list call clears it) for the error reporter and for the
// next operation (a walk of it).
void closeKeepingErrors(OwnedPlist& list);

// The list H5Fopen and H5Fcreate hand the library for the caller's fapl.
// For H5P_DEFAULT that is one copy of the library's default list with the
// module's driver, kept from one open to the next: a copy per open cost
// more than the rest of the module's work on it. It is made again once
// the library has started anew (its lists all went with its driver) and
// after an operation that may have changed the default list
// (lookAtDefaultAccessAgain). Any other list is copied for the one call,
// as a caller's list may change between calls without the module seeing.
class AccessForOpen {
public:
    explicit AccessForOpen(hid_t fapl);
    AccessForOpen(const AccessForOpen&) = delete;
    AccessForOpen& operator=(const AccessForOpen&) = delete;
    hid_t list() const { return list_; }
    // Whether the library opens the file through the module's driver.
    bool throughCheckedDriver() const { return throughCheckedDriver_; }
    // Raises for the files the list has the library write (the log driver's
    // log, the metadata cache's trace file), as checkFilesWrittenFor does;
    // for the kept default list, from the names read as it was made.
    void checkFilesWritten(const char* operation) const;
    // Closes a copy made for the call, keeping the error stack the call
    // left (see closeKeepingErrors); the kept list stays.
    void done() { closeKeepingErrors(copy_); }

private:
    hid_t fapl_;
    OwnedPlist copy_;
    hid_t list_ = -1;
    bool throughCheckedDriver_ = false;
    const std::vector<std::string>* keptNamesWritten_ = nullptr;
};

// The library's default access list may have changed (an operation of the
// property lists ran): the kept copy is made again at the next open.
void lookAtDefaultAccessAgain();
// The same in a list the library made for one open (an external link's).
void useCheckedDriver(hid_t fapl);
// Whether the list opens its file through the module's driver, which
// refuses through the platform's door what is no regular file as it opens
// it.
bool opensThroughCheckedDriver(hid_t fapl);


// For the error reporter: the error (errno) of the driver's failed system
// call that an entry of the error stack recorded in `sourceFile` tells of,
// or 0 when the entry is not the driver's.
int driverFailureOf(const char* sourceFile);

// The driver a list reports to the environment: the module's reads as the
// POSIX driver it stands in for.
hid_t reportedDriver(hid_t driver);

// A file the module's driver writes is saved through the platform's door
// each time the library flushes it and as it closes it (see
// checked_file_driver.cpp). While one of these lives (the module's
// H5Fcreate and H5Fopen) the library's flushes save nothing, as it flushes
// before the whole of a file is written: the superblock of a file just
// made, the mark of a file opened for writing; nor does a close, so a file
// made that could not be saved whole is let go unsaved.
class SavesHeldBack {
public:
    SavesHeldBack();
    ~SavesHeldBack();
    SavesHeldBack(const SavesHeldBack&) = delete;
    SavesHeldBack& operator=(const SavesHeldBack&) = delete;
};

// H5Fis_hdf5 opens with the library's default list: while this lives, that
// list has the module's driver (when it has the POSIX one).
class CheckedDefaultAccess {
public:
    CheckedDefaultAccess();
    ~CheckedDefaultAccess();
    CheckedDefaultAccess(const CheckedDefaultAccess&) = delete;
    CheckedDefaultAccess& operator=(const CheckedDefaultAccess&) = delete;

private:
    bool switched_ = false;
};

}  // namespace h5bridge
