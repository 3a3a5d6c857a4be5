#pragma once

#include <cstdint>

namespace isoOctree {

/// Spreads the low 21 bits of v so that bit b lands on bit 3b: the x, y and z
/// coordinates of a cell, spread and shifted by 0, 1 and 2, interleave into
/// its 63-bit Morton code.
inline std::uint64_t spreadBits(std::uint64_t v) {
    v &= 0x1fffff;
    v = (v | (v << 32)) & 0x1f00000000ffffull;
    v = (v | (v << 16)) & 0x1f0000ff0000ffull;
    v = (v | (v << 8)) & 0x100f00f00f00f00full;
    v = (v | (v << 4)) & 0x10c30c30c30c30c3ull;
    v = (v | (v << 2)) & 0x1249249249249249ull;
    return v;
}

}  // namespace isoOctree
