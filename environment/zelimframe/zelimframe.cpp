/*
 * Turns row-ordered colour planes into column-ordered ones when pixels are set, so that copying
 * out is one plain block copy per destination.
 */
#include "zelimframe.h"

#include <cstring>

// The trailing parentheses zero the pixels, so a frame copied before setPlanarData is black.
ZLFrame::ZLFrame(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), pixels_(new std::uint8_t[std::size_t{width} * height * 3]()) {}

ZLFrame::~ZLFrame() = default;

void ZLFrame::setPlanarData(const std::uint8_t* planes) {
    const std::size_t w = width_, h = height_, plane = w * h;
    for (std::size_t c = 0; c < 3; ++c) {
        const std::uint8_t* from = planes + c * plane;
        std::uint8_t* to = pixels_.get() + c * plane;
        for (std::size_t row = 0; row < h; ++row) {
            // With width 3 and height 2, the pixel at row 0, column 1 moves from index 1 to 2.
            for (std::size_t col = 0; col < w; ++col) to[col * h + row] = from[row * w + col];
        }
    }
}

void ZLFrame::copyTo(const std::list<void*>& destinations) const {
    const std::size_t bytes = std::size_t{width_} * height_ * 3;
    for (void* destination : destinations) {
        if (destination) std::memcpy(destination, pixels_.get(), bytes);
    }
}

std::unique_ptr<ZLFrame> frameFactory(std::uint32_t type, std::uint32_t width, std::uint32_t height) {
    if (type != kFrameTypeRgb24) return nullptr;
    return std::unique_ptr<ZLFrame>(new ZLFrame(width, height));
}
