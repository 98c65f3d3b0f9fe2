#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tolvane::speech {

// Element types of ggml tensors as they are numbered in model files.
enum class GgmlType : int32_t {
    f32 = 0,
    f16 = 1,
    q4_0 = 2,
    q4_1 = 3,
    q5_0 = 6,
    q5_1 = 7,
    q8_0 = 8,
    // Not a file type: q5_1 rearranged at load for the decoder, whose per-token products would
    // otherwise spend most of their time unpacking bits. Planar per row of n elements: n value
    // bytes (0-31), then n/32 scales d as f32, then n/32 offsets m as f16; element = value * d + m.
    q5_1Unpacked = 1007,
};

inline constexpr std::size_t q51UnpackedRowBytes(std::size_t columns) { return columns + columns / 32 * 6; }



struct GgmlTypeInfo {
    const char* name;
    int32_t blockElements; // elements per block
    int32_t blockBytes;    // bytes per block
    bool quantized;
};

// Layout of a known type; none for a number that is not a supported type.
std::optional<GgmlTypeInfo> ggmlTypeInfo(int32_t type);

float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f);

// Expands `count` elements (a multiple of the block size) stored as `type` into floats.
// `source` must hold exactly the bytes of those elements (for q5_1Unpacked: exactly one row).
// Rewrites one q5_1 row of `columns` elements as a q5_1Unpacked row; the values stay the same.
void unpackQ51Row(const std::byte* source, std::byte* destination, std::size_t columns);

void dequantize(GgmlType type, std::span<const std::byte> source, float* destination, std::size_t count);

} // namespace tolvane::speech
