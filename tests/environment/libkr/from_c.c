/* The interface header as a C module sees it. */
#include <string.h>

#include "libkr.h"

int libkrFromC(char* out, size_t outlen) {
  const char* names[] = {"name"};
  krArray* s = krCreateStructMatrix_730(1, 1, 1, names);
  krSetField_730(s, 0, "name", krCreateString("from C"));
  int rc = krGetString_730(krGetField_730(s, 0, "name"), out, outlen);
  bool ok = krIsStruct(s) && krGetClassID(s) == krSTRUCT_CLASS && sizeof(krChar) == 2;
  krDestroyArray(s);
  return ok ? rc : -1;
}
