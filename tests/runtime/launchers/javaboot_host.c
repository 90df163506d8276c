/* Loads the library named by its argument, as a Java component's loader
   would, and prints PATH as the process then sees it. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (!dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    const char* path = getenv("PATH");
    if (path) printf("PATH=%s\n", path);
    else printf("PATH unset\n");
    return 0;
}
