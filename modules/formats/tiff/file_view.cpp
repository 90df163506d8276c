// The mapped bytes of files opened for reading only.
#include <fcntl.h>

#include <map>

#include "tiffgate.h"

namespace tiffgate {

namespace {

std::map<TIFF*, FileView> fileViews;

}  // namespace

FileView::~FileView() {
    if (base_) TIFFGetUnmapFileProc(tif_)(TIFFClientdata(tif_), base_, size_);
}

std::span<const unsigned char> FileView::bytes() {
    if (!tried_) {
        tried_ = true;
        void* base = nullptr;
        toff_t size = 0;
        if (TIFFGetMapFileProc(tif_)(TIFFClientdata(tif_), &base, &size) && base) {
            base_ = base;
            size_ = size;
        }
    }
    return {static_cast<const unsigned char*>(base_), base_ ? static_cast<std::size_t>(size_) : 0};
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
