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
};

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
// `source` must hold exactly the bytes of those elements.
void dequantize(GgmlType type, std::span<const std::byte> source, float* destination, std::size_t count);

} // namespace tolvane::speech
