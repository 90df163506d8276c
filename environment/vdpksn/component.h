#pragma once
// The component path of the stand-in runtime core: archives loaded into
// component data, the application, component instances extracted to the
// component cache, the command line, main (which runs the archive's payload)
// and the figure windows a component leaves open.
//
// Payload: UTF-8 text, one command per line (blank lines and lines starting
// with '#' are skipped):
//   print <text>   the text and a line end through the print handler
//   error <text>   the text through the error handler
//   args           each argument main received, one per line
//   figure <ms>    opens a figure window that closes after that many ms
//   shield         "KORVEL_SHIELD=<value or none>", then "reserved=yes" when
//                  a no-access mapping covers the base address the value
//                  names, else "reserved=no"
//   exit <n>       main returns n
// Main returns 0 at the end of the payload.
//
// Settings of the stand-in (not of the package):
//   KORVEL_STANDIN_FAIL=load|application|instance  makes that step fail
//   KORVEL_COMPONENT_CACHE  the cache root (default $XDG_CACHE_HOME or the
//                           home folder's .cache, then "korvel/ksncache";
//                           see cache_folder.cpp for what is safe)
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "entries/vdpksn_types.h"

namespace korvel::vdpksn {

// A candidate for the component cache folder that is not used.
struct CacheFolderRefusal {
    std::string candidate;  // the folder a setting or the default names
    std::string folder;     // the folder (or link) on its way that failed
    std::string reason;     // what is wrong with it: "is writable by others"
    bool missing = false;   // it does not exist, and is not one to make
};

// The folder under which instances are extracted, one folder per archive
// identifier (empty when there is none that only this user can write to),
// and the candidates before it that were refused.
struct CacheFolderChoice {
    std::filesystem::path folder;
    std::vector<CacheFolderRefusal> refusals;
};
CacheFolderChoice chooseComponentCacheFolder();

// "The component cache folder <candidate> is not used: <folder> <reason>".
std::string describeRefusal(const CacheFolderRefusal& refusal);

// The refusals of a choice not yet told in this process, described: each
// is told once. A missing folder counts only when no folder was chosen.
std::vector<std::string> unreportedRefusals(const CacheFolderChoice& choice);

// How many figure windows are open now.
int openFigureCount();

}  // namespace korvel::vdpksn
