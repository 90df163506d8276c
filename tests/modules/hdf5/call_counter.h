#pragma once
// Calls this process makes that a test of the module's per-call cost and of
// its syncs counts: the syncs of files and folders (fsync, fdatasync,
// syncfs) with the path of what each synced, the module's reads of a
// list's external link check (H5Pget_elink_cb), and its counts of the
// library's error stack (H5Eget_num, which setting the stack aside begins
// with), its settings of the library's switches (H5Eset_auto1,
// H5dont_atexit), its questions about a datatype's class, size and sign,
// its questions about a dataspace's extents and kind of selection, and
// the property lists copied (H5Pcopy).
// The test program defines
// these functions itself and exports them, so that the calls of every
// library loaded into it (the module, the platform's writer, libhdf5) land
// here first and go on to the real ones.
#include <string>
#include <vector>

namespace h5test {

// The paths synced so far, in order (a folder's path for a folder).
const std::vector<std::string>& syncedPaths();
void forgetSyncedPaths();

long externalLinkCheckReads();
long errorStackCounts();
long librarySwitchSettings();
long datatypeQuestions();
long dataspaceQuestions();
long listCopies();

}  // namespace h5test
