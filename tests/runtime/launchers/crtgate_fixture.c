/* Stands in for the programs the prerequisite starter runs; copied into a
   folder as crtprobe.exe or vcredist_x86.exe. It appends what it was given
   to <its file name>.log in its current folder, then does what the variable
   CRTGATE_PROBE or CRTGATE_INSTALLER says: a number is its exit code,
   "hang" keeps it running (bounded, and ended by the test). */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* slash = strrchr(argv[0], '/');
    const char* name = slash ? slash + 1 : argv[0];
    const char* what = getenv(strcmp(name, "crtprobe.exe") == 0 ? "CRTGATE_PROBE" : "CRTGATE_INSTALLER");

    char log[300];
    snprintf(log, sizeof log, "%s.log", name);
    FILE* f = fopen(log, "a");
    if (!f) return 99;
    char cwd[4096] = "?";
    if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "?");
    char out[4096] = "?";
    ssize_t k = readlink("/proc/self/fd/1", out, sizeof out - 1);
    out[k > 0 ? k : 1] = '\0';
    fprintf(f, "pid=%ld\ncwd=%s\nstdout=%s\nargc=%d\n", (long)getpid(), cwd, out, argc);
    for (int i = 1; i < argc; ++i) fprintf(f, "arg%d=%s\n", i, argv[i]);
    fprintf(f, "fds=");
    DIR* d = opendir("/proc/self/fd");
    if (d) {
        int own = dirfd(d);
        struct dirent* e;
        while ((e = readdir(d)) != NULL) {
            int fd = atoi(e->d_name);
            if (e->d_name[0] != '.' && fd >= 3 && fd != own && fd != fileno(f)) fprintf(f, "%d,", fd);
        }
        closedir(d);
    }
    fprintf(f, "\n");
    fclose(f);

    if (what && strcmp(what, "hang") == 0) {
        for (int i = 0; i < 120; ++i) sleep(1);
        return 0;
    }
    return what ? atoi(what) : 0;
}
