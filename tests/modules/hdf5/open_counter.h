#pragma once
// The files and folders this process opens, counted as the calls pass
// through the C library's entry points (open, openat, opendir), which this
// test program takes in front of the C library for every library loaded
// into it: the module, libhdf5 and the platform's door alike.
namespace h5test {

long fileOpens();
// The files and folders this process looked at without opening them
// (stat, lstat, fstatat, statx).
long fileLooks();

}  // namespace h5test
