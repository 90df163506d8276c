// The stored bytes of files opened for reading only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <new>

#include "tiffgate.h"

namespace tiffgate {

namespace {

// Reads stored bytes straight from the descriptor of a file that libtiff has open for reading.
// offerFileView adds a view per TIFF*, fileViewOf finds it or returns null, and FileView::stretch
// fills a reusable buffer. The view must be dropped when its handle goes, since a later TIFF could
// get the same address and would meet the old entry. An empty span means that the bytes could not
// be had this way.
std::map<TIFF*, FileView> fileViews;

}  // namespace

std::span<const unsigned char> FileView::stretch(uint64_t offset, uint64_t count, uint64_t wanted) {
    if (!tried_) {
        // Set before the check, so the descriptor is examined once even when it turns out to be
        // unusable.
        tried_ = true;
        struct stat st {};
        const int fd = TIFFFileno(tif_);
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            fd_ = fd;
            size_ = static_cast<uint64_t>(st.st_size);
        }
    }
    // Comparing count with size_ - offset avoids the overflow that offset + count could have;
    // offset > size_ is tested first so the subtraction cannot wrap. With size 100 and offset 90,
    // a count of 20 exceeds the 10 left and is refused.
    if (fd_ < 0 || wanted == 0 || count < wanted || offset > size_ || count > size_ - offset) return {};
    if (wanted > capacity_) {
        bytes_.reset();
        // Reset along with the buffer, so that a failed allocation does not leave a capacity
        // claimed for memory that is gone.
        capacity_ = 0;
        bytes_.reset(new (std::nothrow) unsigned char[wanted]);
        if (!bytes_) return {};
        capacity_ = wanted;
    }
    for (uint64_t done = 0; done < wanted;) {
        // pread leaves the file position alone, which matters because libtiff shares this
        // descriptor. It may return fewer bytes than asked, hence the loop.
        const ssize_t got = pread(fd_, bytes_.get() + done, wanted - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // A file that shrank since it was opened: libtiff's read reports it.
        if (got <= 0) return {};
        done += static_cast<uint64_t>(got);
    }
    // The span points into bytes_, so it holds only until the next call of stretch or until the
    // view is dropped.
    return {bytes_.get(), static_cast<std::size_t>(wanted)};
}

void offerFileView(TIFF* tif, const std::string& mode) {
    // A view is offered only for a read-only handle, and not when the mode contains 'm'.
    if (TIFFGetMode(tif) != O_RDONLY || mode.find('m') != std::string::npos) return;
    fileViews.try_emplace(tif, tif);
}

FileView* fileViewOf(TIFF* tif) {
    const auto it = fileViews.find(tif);
    return it == fileViews.end() ? nullptr : &it->second;
}

void dropFileView(TIFF* tif) { fileViews.erase(tif); }

}  // namespace tiffgate
