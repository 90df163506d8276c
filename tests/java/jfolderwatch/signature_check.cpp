// Compiles the library's declarations of the native methods together with
// those generated from the Java class: a signature that differs is an error.
#include "com_ostrovane_kvwidgets_explorer_control_CurrentDirectoryMonitor.h"
#include "jfolderwatch.h"

int jfolderwatchSignaturesMatch() { return 0; }
