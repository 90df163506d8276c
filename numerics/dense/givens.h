#pragma once
// Plane rotations G(c, s), c real and s complex: applied to a pair (x, y)
// they give x' = c*x + conj(s)*y and y' = c*y - s*x (real mode: s real).
// The factor updates and the older sparse QR share this one convention.
#include <cstddef>

namespace korvel::numfactor {

// The rotation that takes (a, b) to (r, 0); r keeps the phase of a. Real
// mode when rIm is null: aIm, bIm and sIm are then neither read nor written.
// The single member keeps its intermediates in single precision.
template <class R>
void complexGivens(R aRe, R aIm, R bRe, R bIm, R* c, R* sRe, R* sIm, R* rRe, R* rIm);

// Applies G(c, s) to count pairs (x(i), y(i)) taken stride elements apart;
// real mode when the imaginary arrays are null.
template <class R>
void applyPlaneRotation(std::size_t count, R c, R sRe, R sIm, R* xRe, R* xIm, R* yRe, R* yIm, std::size_t stride);

}  // namespace korvel::numfactor
