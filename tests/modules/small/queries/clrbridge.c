/* A managed-code bridge for tests: records its two entries in the file that
   KORVEL_TEST_CLRBRIDGE_LOG names. */
#include <stdio.h>
#include <stdlib.h>

static void record(const char* what) {
    const char* log = getenv("KORVEL_TEST_CLRBRIDGE_LOG");
    FILE* f = log ? fopen(log, "a") : NULL;
    if (f) {
        fputs(what, f);
        fclose(f);
    }
}

__attribute__((visibility("default"))) void InitializeClrbridge(void) { record("initialize\n"); }
__attribute__((visibility("default"))) void TerminateClrbridge(void) { record("terminate\n"); }
