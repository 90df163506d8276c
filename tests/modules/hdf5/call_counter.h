#pragma once
// Calls this process makes that a test of the module's per-call cost and of
// its syncs counts: the syncs of files and folders (fsync, fdatasync,
// syncfs) with the path of what each synced, and the module's reads of a
// list's external link check (H5Pget_elink_cb). The test program defines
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

}  // namespace h5test
