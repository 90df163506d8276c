// Asking libtiff how it passes a field before passing it.
#include "tiffgate.h"

namespace tiffgate {

namespace {

// Reads and writes tags whose value libtiff passes as a count and a pointer, after asking
// libtiff's field table whether the call fits. countedField accepts a tag only if its field passes
// a count and its element size is the one the caller expects; getCountedField and setCountedField
// then choose a 16-bit or 32-bit count. The check matters because TIFFGetField and TIFFSetField
// are variadic, so the compiler cannot catch an argument of the wrong type.
const TIFFField* countedField(TIFF* tif, uint32_t tag, int elementBytes) {
    const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
    if (!field || !TIFFFieldPassCount(field) || TIFFFieldSetGetSize(field) != elementBytes) return nullptr;
    return field;
}

}  // namespace

bool isAnonymousField(TIFF* tif, uint32_t tag) {
    const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
    // A tag libtiff has no field for gives false, the same as a properly defined one.
    return field && TIFFFieldIsAnonymous(field);
}

std::optional<CountedValue> getCountedField(TIFF* tif, uint32_t tag, int elementBytes) {
    const TIFFField* field = countedField(tif, tag, elementBytes);
    if (!field) return std::nullopt;
    const void* data = nullptr;
    uint32_t count = 0;
    switch (TIFFFieldSetGetCountSize(field)) {
        case 2: {
            uint16_t count16 = 0;
            if (TIFFGetField(tif, tag, &count16, &data) != 1) return std::nullopt;
            count = count16;
            break;
        }
        case 4:
            if (TIFFGetField(tif, tag, &count, &data) != 1) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    // A null pointer is accepted only together with a count of 0, which is an empty value.
    if (!data && count > 0) return std::nullopt;
    // data still points into libtiff's memory, so callers must copy what they need before the
    // field or the directory changes.
    return CountedValue{count, data};
}

int setCountedField(TIFF* tif, uint32_t tag, uint32_t count, const void* data, int elementBytes) {
    const TIFFField* field = countedField(tif, tag, elementBytes);
    if (!field) return 0;
    switch (TIFFFieldSetGetCountSize(field)) {
        case 2:
            // A count such as 65536 would become 0 in 16 bits, so it is refused with 0, libtiff's
            // own sign of failure.
            if (count > 0xFFFF) return 0;
            return TIFFSetField(tif, tag, static_cast<int>(count), data);
        case 4:
            return TIFFSetField(tif, tag, count, data);
        default:
            return 0;
    }
}

}  // namespace tiffgate
