// Compiles the libraries' declarations together with the headers javac
// generated from the Java classes: a native whose Java signature differs
// from ours is a conflicting declaration, and the build fails.
#include "com_ostrovane_kvwidgets_explorer_DFXFileUtils.h"
#include "com_ostrovane_toolbox_fanrun_jworkerctl_NativeMethods.h"
#include "com_ostrovane_util_Jsysinfo.h"
#include "jdatafile_natives.h"
#include "jsysinfo_natives.h"
#include "jworkerctl_natives.h"
