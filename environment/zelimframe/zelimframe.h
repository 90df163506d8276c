#pragma once
// Stand-in of the environment's frame library (zelimframe.dll): frames of a
// type and size that take decoded pixels and copy them out in the
// environment's array layout.
#include <cstdint>
#include <list>
#include <memory>

#include "korvel_export.h"

// 8-bit RGB frames: three planes.
constexpr std::uint32_t kFrameTypeRgb24 = 0x2030000;

class KORVEL_EXPORT ZLFrame {
public:
    virtual ~ZLFrame();
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // The decoded pixels: three planes of height x width bytes, one after
    // the other, each row by row (the layout decoders write).
    void setPlanarData(const std::uint8_t* planes);
    // Copies the frame to each destination as a height x width x 3 array in
    // column order (the environment's layout of an RGB image).
    void copyTo(const std::list<void*>& destinations) const;

private:
    friend KORVEL_EXPORT std::unique_ptr<ZLFrame> frameFactory(std::uint32_t, std::uint32_t, std::uint32_t);
    ZLFrame(std::uint32_t width, std::uint32_t height);
    std::uint32_t width_, height_;
    std::unique_ptr<std::uint8_t[]> pixels_;  // the array layout
};

// A frame of the type and size, or null for a type this library does not make.
KORVEL_EXPORT std::unique_ptr<ZLFrame> frameFactory(std::uint32_t type, std::uint32_t width, std::uint32_t height);
