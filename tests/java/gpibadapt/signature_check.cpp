// Compiles the adaptor's declarations together with the header that javac
// generated from the Java class: a native whose Java signature differs from
// ours is a conflicting declaration, and the build fails.
#include "com_ostrovane_toolbox_instrument_GpibADVANTECH.h"
#include "java_natives.h"
