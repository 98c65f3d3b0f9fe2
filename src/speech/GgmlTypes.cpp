#include "speech/GgmlTypes.h"

#include <bit>
#include <cstring>

namespace tolvane::speech {

std::optional<GgmlTypeInfo> ggmlTypeInfo(int32_t type)
{
    switch (static_cast<GgmlType>(type)) {
    case GgmlType::f32: return GgmlTypeInfo{"f32", 1, 4, false};
    case GgmlType::f16: return GgmlTypeInfo{"f16", 1, 2, false};
    case GgmlType::q4_0: return GgmlTypeInfo{"q4_0", 32, 18, true};
    case GgmlType::q4_1: return GgmlTypeInfo{"q4_1", 32, 20, true};
    case GgmlType::q5_0: return GgmlTypeInfo{"q5_0", 32, 22, true};
    case GgmlType::q5_1: return GgmlTypeInfo{"q5_1", 32, 24, true};
    case GgmlType::q8_0: return GgmlTypeInfo{"q8_0", 32, 34, true};
    }
    return std::nullopt;
}

float halfToFloat(uint16_t h)
{
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else { // subnormal: renormalise
            int shift = 0;
            while ((mantissa & 0x400) == 0) {
                mantissa <<= 1;
                ++shift;
            }
            mantissa &= 0x3ff;
            bits = sign | ((127 - 15 - shift + 1) << 23) | (mantissa << 13);
        }
    } else if (exponent == 31) {
        bits = sign | 0x7f800000 | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(bits);
}

uint16_t floatToHalf(float f)
{
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    const uint32_t sign = (bits >> 16) & 0x8000;
    const uint32_t absolute = bits & 0x7fffffff;
    if (absolute >= 0x7f800000) // inf or nan
        return static_cast<uint16_t>(sign | 0x7c00 | (absolute > 0x7f800000 ? 0x200 : 0));
    if (absolute >= 0x477ff000) // rounds beyond the largest half
        return static_cast<uint16_t>(sign | 0x7c00);
    if (absolute < 0x38800000) { // subnormal half or zero
        if (absolute < 0x33000000)
            return static_cast<uint16_t>(sign);
        const uint32_t exponent = absolute >> 23;
        const uint32_t mantissa = (absolute & 0x7fffff) | 0x800000;
        const uint32_t shift = 126 - exponent; // 14..24
        uint32_t half = mantissa >> shift;
        const uint32_t remainder = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (half & 1)))
            ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = ((absolute - 0x38000000) >> 13);
    const uint32_t remainder = absolute & 0x1fff;
    if (remainder > 0x1000 || (remainder == 0x1000 && (half & 1)))
        ++half;
    return static_cast<uint16_t>(sign | half);
}

namespace {

uint16_t readU16(const std::byte* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

uint32_t readU32(const std::byte* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint8_t byteAt(const std::byte* p, int i) { return static_cast<uint8_t>(p[i]); }

} // namespace

void dequantize(GgmlType type, std::span<const std::byte> source, float* out, std::size_t count)
{
    const std::byte* p = source.data();
    switch (type) {
    case GgmlType::f32:
        std::memcpy(out, p, count * 4);
        return;
    case GgmlType::f16:
        for (std::size_t i = 0; i < count; ++i)
            out[i] = halfToFloat(readU16(p + 2 * i));
        return;
    case GgmlType::q4_0:
        for (std::size_t b = 0; b < count / 32; ++b, p += 18, out += 32) {
            const float d = halfToFloat(readU16(p));
            for (int j = 0; j < 16; ++j) {
                const uint8_t q = byteAt(p + 2, j);
                out[j] = static_cast<float>((q & 0x0f) - 8) * d;
                out[j + 16] = static_cast<float>((q >> 4) - 8) * d;
            }
        }
        return;
    case GgmlType::q4_1:
        for (std::size_t b = 0; b < count / 32; ++b, p += 20, out += 32) {
            const float d = halfToFloat(readU16(p));
            const float m = halfToFloat(readU16(p + 2));
            for (int j = 0; j < 16; ++j) {
                const uint8_t q = byteAt(p + 4, j);
                out[j] = static_cast<float>(q & 0x0f) * d + m;
                out[j + 16] = static_cast<float>(q >> 4) * d + m;
            }
        }
        return;
    case GgmlType::q5_0:
        for (std::size_t b = 0; b < count / 32; ++b, p += 22, out += 32) {
            const float d = halfToFloat(readU16(p));
            const uint32_t qh = readU32(p + 2);
            for (int j = 0; j < 16; ++j) {
                const uint8_t q = byteAt(p + 6, j);
                const int low = (q & 0x0f) | static_cast<int>(((qh >> j) << 4) & 0x10);
                const int high = (q >> 4) | static_cast<int>((qh >> (j + 12)) & 0x10);
                out[j] = static_cast<float>(low - 16) * d;
                out[j + 16] = static_cast<float>(high - 16) * d;
            }
        }
        return;
    case GgmlType::q5_1:
        for (std::size_t b = 0; b < count / 32; ++b, p += 24, out += 32) {
            const float d = halfToFloat(readU16(p));
            const float m = halfToFloat(readU16(p + 2));
            const uint32_t qh = readU32(p + 4);
            for (int j = 0; j < 16; ++j) {
                const uint8_t q = byteAt(p + 8, j);
                const int low = (q & 0x0f) | static_cast<int>(((qh >> j) << 4) & 0x10);
                const int high = (q >> 4) | static_cast<int>((qh >> (j + 12)) & 0x10);
                out[j] = static_cast<float>(low) * d + m;
                out[j + 16] = static_cast<float>(high) * d + m;
            }
        }
        return;
    case GgmlType::q8_0:
        for (std::size_t b = 0; b < count / 32; ++b, p += 34, out += 32) {
            const float d = halfToFloat(readU16(p));
            for (int j = 0; j < 32; ++j)
                out[j] = static_cast<float>(static_cast<int8_t>(byteAt(p + 2, j))) * d;
        }
        return;
    }
}

} // namespace tolvane::speech
