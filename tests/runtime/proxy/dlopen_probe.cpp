// Loads the proxy at run time: dlopen_probe <proxy path>. Prints whether the
// load gave a handle and what the initialisation answered.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    std::printf("handle=%s\n", h ? "yes" : "no");
    if (!h) return 3;
    auto init = reinterpret_cast<bool (*)()>(dlsym(h, "vdpksnInitialize_proxy"));
    std::printf("initialize=%d\n", init ? static_cast<int>(init()) : -1);
    return 0;
}
