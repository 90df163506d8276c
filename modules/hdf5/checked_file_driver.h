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

#include "owned_id.h"

namespace h5bridge {

// A copy of fapl (H5P_DEFAULT: of the library's default list) with the
// module's driver in place of the POSIX one, also in its member lists; a
// copy that cannot be made is -1, and the call then goes on with fapl.
OwnedPlist checkedDriverCopy(hid_t fapl);
// The same in a list the library made for one open (an external link's).
void useCheckedDriver(hid_t fapl);
// Whether the list opens its file through the module's driver, which
// refuses through the platform's door what is no regular file as it opens
// it.
bool opensThroughCheckedDriver(hid_t fapl);

// Closes a list the module made for a call, keeping the error stack the
// call left (a list call clears it) for the error reporter and for the
// next operation (a walk of it).
void closeKeepingErrors(OwnedPlist& list);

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
