// The mapped bytes of files opened for reading only.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>

#include "tiffgate.h"

namespace tiffgate {

namespace {

std::map<TIFF*, FileView> fileViews;

}  // namespace

FileView::~FileView() {
    if (base_) TIFFGetUnmapFileProc(tif_)(TIFFClientdata(tif_), base_, size_);
}

std::span<const unsigned char> FileView::stretch(uint64_t offset, uint64_t count, uint64_t wanted) {
    if (!tried_) {
        tried_ = true;
        void* base = nullptr;
        toff_t size = 0;
        if (TIFFGetMapFileProc(tif_)(TIFFClientdata(tif_), &base, &size) && base) {
            base_ = base;
            size_ = size;
        }
    }
    if (!base_ || wanted == 0 || count < wanted || offset > size_ || count > size_ - offset) return {};
    const auto* start = static_cast<const unsigned char*>(base_) + offset;
    // The page table entries of the whole stretch in one call, where
    // touching each page would fault a few pages in at a time.
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(start) / page * page;
    madvise(reinterpret_cast<void*>(first), reinterpret_cast<std::uintptr_t>(start) + wanted - first,
            MADV_POPULATE_READ);
    return {start, static_cast<std::size_t>(wanted)};
}

void offerFileView(TIFF* tif, const std::string& mode) {
    if (TIFFGetMode(tif) != O_RDONLY || mode.find('m') != std::string::npos) return;
    fileViews.try_emplace(tif, tif);
}

FileView* fileViewOf(TIFF* tif) {
    const auto it = fileViews.find(tif);
    return it == fileViews.end() ? nullptr : &it->second;
}

void dropFileView(TIFF* tif) { fileViews.erase(tif); }

}  // namespace tiffgate
