#include "speech/Kernels.h"

#include "speech/GgmlTypes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cblas.h>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define TOLVANE_X86 1
#endif

namespace tolvane::speech::kernels {

void useSingleThreadedBlas()
{
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

namespace {

inline float fastExp(float input)
{
    float x = std::min(88.3762626647949f, std::max(-87.3365447504f, input));
    // Round x / ln 2 to the nearest integer with the 1.5 * 2^23 trick (no libm call, so the
    // loop vectorises).
    const float shifted = x * 1.44269504088896341f + 12582912.0f;
    const float n = shifted - 12582912.0f;
    const int32_t ni = std::bit_cast<int32_t>(shifted) - 0x4b400000;
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // Scale by 2^n in two steps so that n = 128 or -127 stays finite.
    const int32_t half = ni >> 1;
    const float s1 = std::bit_cast<float>((half + 127) << 23);
    const float s2 = std::bit_cast<float>((ni - half + 127) << 23);
    // Below the smallest normal result (and for -inf, the masked logits) the value is 0.
    return input < -87.3365447504f ? 0.0f : p * s1 * s2;
}

inline float fastErf(float x)
{
    // erfc(z) = t exp(-z^2 + P(t)), t = 1 / (1 + z/2): relative error below 1.2e-7.
    const float z = std::fabs(x);
    const float t = 1.0f / (1.0f + 0.5f * z);
    const float poly = -z * z - 1.26551223f
        + t * (1.00002368f + t * (0.37409196f + t * (0.09678418f + t * (-0.18628806f + t * (0.27886807f
        + t * (-1.13520398f + t * (1.48851587f + t * (-0.82215223f + t * 0.17087277f))))))));
    const float erfc = t * fastExp(poly);
    const float e = 1.0f - erfc;
    return x < 0 ? -e : e;
}

} // namespace

#ifdef TOLVANE_X86
namespace {

bool hasAvx2()
{
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}

// fastExp on eight lanes.
__attribute__((target("avx2,fma"))) inline __m256 expAvx(__m256 input)
{
    const __m256 low = _mm256_set1_ps(-87.3365447504f);
    const __m256 magic = _mm256_set1_ps(12582912.0f);
    const __m256 x = _mm256_min_ps(_mm256_set1_ps(88.3762626647949f), _mm256_max_ps(low, input));
    const __m256 shifted = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), magic);
    const __m256 n = _mm256_sub_ps(shifted, magic);
    const __m256i ni = _mm256_sub_epi32(_mm256_castps_si256(shifted), _mm256_set1_epi32(0x4b400000));
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    const __m256i half = _mm256_srai_epi32(ni, 1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(ni, half), bias), 23));
    const __m256 result = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
    return _mm256_blendv_ps(result, _mm256_setzero_ps(), _mm256_cmp_ps(input, low, _CMP_LT_OQ));
}

__attribute__((target("avx2,fma"))) void expAvxArray(float* x, std::size_t count)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(x + i, expAvx(_mm256_loadu_ps(x + i)));
    for (; i < count; ++i)
        x[i] = fastExp(x[i]);
}

__attribute__((target("avx2,fma"))) void geluAvx(float* x, std::size_t count)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 u = _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f));
        const __m256 z = _mm256_andnot_ps(signMask, u);
        const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.5f), z, one));
        __m256 p = _mm256_set1_ps(0.17087277f);
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.82215223f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.48851587f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.13520398f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.27886807f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.18628806f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.09678418f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.37409196f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.00002368f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.26551223f));
        p = _mm256_fnmadd_ps(z, z, p);
        const __m256 erfAbs = _mm256_sub_ps(one, _mm256_mul_ps(t, expAvx(p)));
        const __m256 erf = _mm256_or_ps(erfAbs, _mm256_and_ps(signMask, u));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(one, erf)));
    }
    for (; i < count; ++i)
        x[i] = 0.5f * x[i] * (1.0f + fastErf(x[i] * 0.70710678118654752f));
}

__attribute__((target("avx2,fma"))) void softmaxAvx(float* x, int count)
{
    int i = 0;
    __m256 vmax = _mm256_set1_ps(-INFINITY);
    for (; i + 8 <= count; i += 8)
        vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(x + i));
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(vmax), _mm256_extractf128_ps(vmax, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    float maximum = _mm_cvtss_f32(m);
    for (; i < count; ++i)
        maximum = std::max(maximum, x[i]);
    if (maximum == -INFINITY)
        return;
    const __m256 shift = _mm256_set1_ps(maximum);
    __m256 vsum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= count; i += 8) {
        const __m256 e = expAvx(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift));
        _mm256_storeu_ps(x + i, e);
        vsum = _mm256_add_ps(vsum, e);
    }
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(vsum), _mm256_extractf128_ps(vsum, 1));
    s = _mm_hadd_ps(s, s);
    s = _mm_hadd_ps(s, s);
    float sum = _mm_cvtss_f32(s);
    for (; i < count; ++i) {
        x[i] = fastExp(x[i] - maximum);
        sum += x[i];
    }
    const __m256 scale = _mm256_set1_ps(1.0f / sum);
    for (i = 0; i + 8 <= count; i += 8)
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), scale));
    for (; i < count; ++i)
        x[i] *= 1.0f / sum;
}

} // namespace
#endif

void expInPlace(float* x, std::size_t count)
{
#ifdef TOLVANE_X86
    if (hasAvx2())
        return expAvxArray(x, count);
#endif
    for (std::size_t i = 0; i < count; ++i)
        x[i] = fastExp(x[i]);
}

void gelu(float* x, std::size_t count)
{
#ifdef TOLVANE_X86
    if (hasAvx2())
        return geluAvx(x, count);
#endif
    for (std::size_t i = 0; i < count; ++i)
        x[i] = 0.5f * x[i] * (1.0f + fastErf(x[i] * 0.70710678118654752f));
}

void softmax(float* x, int count)
{
#ifdef TOLVANE_X86
    if (hasAvx2())
        return softmaxAvx(x, count);
#endif
    float max = -INFINITY;
    for (int i = 0; i < count; ++i)
        max = std::max(max, x[i]);
    if (max == -INFINITY)
        return;
    float sum = 0;
    for (int i = 0; i < count; ++i) {
        x[i] = fastExp(x[i] - max);
        sum += x[i];
    }
    const float scale = 1.0f / sum;
    for (int i = 0; i < count; ++i)
        x[i] *= scale;
}

void layerNorm(const float* x, int rows, int width, const LayerNormWeights& norm, float* out)
{
    for (int r = 0; r < rows; ++r) {
        const float* row = x + static_cast<std::size_t>(r) * width;
        float* o = out + static_cast<std::size_t>(r) * width;
        double sum = 0;
        for (int i = 0; i < width; ++i)
            sum += row[i];
        const float mean = static_cast<float>(sum / width);
        double variance = 0;
        for (int i = 0; i < width; ++i) {
            const double d = row[i] - mean;
            variance += d * d;
        }
        const float inverse = static_cast<float>(1.0 / std::sqrt(variance / width + 1e-5));
        for (int i = 0; i < width; ++i)
            o[i] = (row[i] - mean) * inverse * norm.weight[static_cast<std::size_t>(i)] + norm.bias[static_cast<std::size_t>(i)];
    }
}

#ifdef TOLVANE_X86
namespace {

bool hasF16c()
{
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return supported;
}

__attribute__((target("avx2,fma,f16c"))) float dotF16Avx(const uint16_t* a, const float* b, int count)
{
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256 a0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        const __m256 a1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8)));
        s0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(b + i + 8), s1);
    }
    __m256 s = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_hadd_ps(h, h);
    h = _mm_hadd_ps(h, h);
    float total = _mm_cvtss_f32(h);
    for (; i < count; ++i)
        total += _cvtsh_ss(a[i]) * b[i]; // exact, as halfToFloat, without its branches
    return total;
}

__attribute__((target("avx2,fma,f16c"))) void axpyF16Avx(float alpha, const uint16_t* x, float* y, int count)
{
    const __m256 va = _mm256_set1_ps(alpha);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 vx = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, vx, _mm256_loadu_ps(y + i)));
    }
    for (; i < count; ++i)
        y[i] += alpha * _cvtsh_ss(x[i]);
}

__attribute__((target("avx2,fma,f16c"))) void halfToFloatAvx(const uint16_t* x, float* y, std::size_t count)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))));
    for (; i < count; ++i)
        y[i] = halfToFloat(x[i]);
}

__attribute__((target("avx2,fma,f16c"))) void floatToHalfAvx(const float* x, uint16_t* y, std::size_t count)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < count; ++i)
        y[i] = floatToHalf(x[i]);
}

} // namespace
#endif

float dotF16(const uint16_t* a, const float* b, int count)
{
#ifdef TOLVANE_X86
    if (hasF16c())
        return dotF16Avx(a, b, count);
#endif
    float total = 0;
    for (int i = 0; i < count; ++i)
        total += halfToFloat(a[i]) * b[i];
    return total;
}

#ifdef TOLVANE_X86
namespace {

__attribute__((target("avx2,fma"))) float dotF32Avx(const float* a, const float* b, int count)
{
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    for (; i + 8 <= count; i += 8)
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    const __m256 s = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_hadd_ps(h, h);
    h = _mm_hadd_ps(h, h);
    float total = _mm_cvtss_f32(h);
    for (; i < count; ++i)
        total += a[i] * b[i];
    return total;
}

} // namespace
#endif

float dotF32(const float* a, const float* b, int count)
{
#ifdef TOLVANE_X86
    if (hasAvx2())
        return dotF32Avx(a, b, count);
#endif
    float total = 0;
    for (int i = 0; i < count; ++i)
        total += a[i] * b[i];
    return total;
}

void axpyF16(float alpha, const uint16_t* x, float* y, int count)
{
#ifdef TOLVANE_X86
    if (hasF16c())
        return axpyF16Avx(alpha, x, y, count);
#endif
    for (int i = 0; i < count; ++i)
        y[i] += alpha * halfToFloat(x[i]);
}

void toHalf(const float* x, uint16_t* out, std::size_t count)
{
#ifdef TOLVANE_X86
    if (hasF16c())
        return floatToHalfAvx(x, out, count);
#endif
    for (std::size_t i = 0; i < count; ++i)
        out[i] = floatToHalf(x[i]);
}

namespace {

void halfRowsToFloat(const uint16_t* x, float* y, std::size_t count)
{
#ifdef TOLVANE_X86
    if (hasF16c())
        return halfToFloatAvx(x, y, count);
#endif
    for (std::size_t i = 0; i < count; ++i)
        y[i] = halfToFloat(x[i]);
}

void addBias(float* c, int rows, int n, int ldc, const float* bias)
{
    if (!bias)
        return;
    for (int r = 0; r < rows; ++r) {
        float* row = c + static_cast<std::size_t>(r) * ldc;
        for (int j = 0; j < n; ++j)
            row[j] += bias[j];
    }
}


// Any block type: expand one block at a time on the stack.
float dotBlocks(GgmlType type, const std::byte* row, const float* x, int count)
{
    const auto info = *ggmlTypeInfo(static_cast<int32_t>(type));
    float block[32];
    float total = 0;
    for (int b = 0; b < count / info.blockElements; ++b) {
        dequantize(type, std::span(row + static_cast<std::size_t>(b) * info.blockBytes, static_cast<std::size_t>(info.blockBytes)),
                   block, static_cast<std::size_t>(info.blockElements));
        total += dotF32(block, x + static_cast<std::size_t>(b) * info.blockElements, info.blockElements);
    }
    return total;
}

#ifdef TOLVANE_X86
__attribute__((target("avx2,fma,f16c"))) inline float horizontalSum(__m256 v)
{
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_hadd_ps(h, h);
    h = _mm_hadd_ps(h, h);
    return _mm_cvtss_f32(h);
}

__attribute__((target("avx2,fma,f16c"))) float dotQ8Avx(const std::byte* row, const float* x, int count)
{
    __m256 total = _mm256_setzero_ps();
    for (int b = 0; b < count / 32; ++b, row += 34, x += 32) {
        uint16_t d;
        std::memcpy(&d, row, 2);
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2));
        const __m128i low = _mm256_castsi256_si128(q);
        const __m128i high = _mm256_extracti128_si256(q, 1);
        __m256 block = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(low)), _mm256_loadu_ps(x));
        block = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(low, 8))), _mm256_loadu_ps(x + 8), block);
        block = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(high)), _mm256_loadu_ps(x + 16), block);
        block = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(high, 8))), _mm256_loadu_ps(x + 24), block);
        total = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(d)), block, total);
    }
    return horizontalSum(total);
}

// The 32 five-bit values of one q5_1 block (low nibbles, high nibbles, then the fifth bits from
// qh) as bytes, with the block's f16 scale and offset.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256i unpackQ51Block(const std::byte* row, uint16_t& d,
                                                                                     uint16_t& m)
{
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                            2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bitMask = _mm256_set1_epi64x(0x8040201008040201LL);
    const __m128i nibble = _mm_set1_epi8(0x0f);
    uint32_t qh;
    std::memcpy(&d, row, 2);
    std::memcpy(&m, row + 2, 2);
    std::memcpy(&qh, row + 4, 4);
    const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8));
    const __m128i low = _mm_and_si128(qs, nibble);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(qs, 4), nibble);
    __m256i bits = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(qh)), spread);
    bits = _mm256_cmpeq_epi8(_mm256_and_si256(bits, bitMask), bitMask);
    bits = _mm256_and_si256(bits, _mm256_set1_epi8(0x10));
    return _mm256_or_si256(_mm256_set_m128i(high, low), bits);
}

// q5_1: value = (4 low bits from qs | 5th bit from qh) * d + m; elements 0-15 use the low nibbles,
// 16-31 the high ones, and bit j of qh belongs to element j.
__attribute__((target("avx2,fma,f16c"))) float dotQ51Avx(const std::byte* row, const float* x, int count)
{
    __m256 total = _mm256_setzero_ps();
    __m256 offsetTotal = _mm256_setzero_ps();
    for (int b = 0; b < count / 32; ++b, row += 24, x += 32) {
        uint16_t d, m;
        const __m256i q = unpackQ51Block(row, d, m);
        const __m128i q0 = _mm256_castsi256_si128(q);
        const __m128i q1 = _mm256_extracti128_si256(q, 1);
        const __m256 x0 = _mm256_loadu_ps(x), x1 = _mm256_loadu_ps(x + 8), x2 = _mm256_loadu_ps(x + 16), x3 = _mm256_loadu_ps(x + 24);
        __m256 block = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q0)), x0);
        block = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(q0, 8))), x1, block);
        block = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q1)), x2, block);
        block = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(q1, 8))), x3, block);
        total = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(d)), block, total);
        offsetTotal = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(m)), _mm256_add_ps(_mm256_add_ps(x0, x1), _mm256_add_ps(x2, x3)), offsetTotal);
    }
    return horizontalSum(_mm256_add_ps(total, offsetTotal));
}

// values . x of block b, on eight lanes.
__attribute__((target("avx2,fma,f16c"))) inline __m256 q51UnpackedBlockAvx(const std::byte* row, const float* x, int b)
{
    const std::byte* q = row + static_cast<std::size_t>(b) * 32;
    const float* xb = x + static_cast<std::size_t>(b) * 32;
    __m256 sum = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)))), _mm256_loadu_ps(xb));
    for (int part = 1; part < 4; ++part)
        sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 8 * part)))),
                              _mm256_loadu_ps(xb + 8 * part), sum);
    return sum;
}

// q5_1Unpacked: sum over blocks of d * (values . x) + the offsets' dot product with the
// per-block sums of x (`blockSums`), which the caller computes once for all rows.
__attribute__((target("avx2,fma,f16c"))) float dotQ51UnpackedAvx(const std::byte* row, const float* x, const float* blockSums, int count)
{
    const int blocks = count / 32;
    const auto* scales = reinterpret_cast<const float*>(row + count);
    const auto* offsets = reinterpret_cast<const uint16_t*>(row + count + static_cast<std::size_t>(blocks) * 4);
    __m256 total0 = _mm256_setzero_ps(), total1 = _mm256_setzero_ps();
    int b = 0;
    for (; b + 2 <= blocks; b += 2) {
        total0 = _mm256_fmadd_ps(_mm256_broadcast_ss(scales + b), q51UnpackedBlockAvx(row, x, b), total0);
        total1 = _mm256_fmadd_ps(_mm256_broadcast_ss(scales + b + 1), q51UnpackedBlockAvx(row, x, b + 1), total1);
    }
    if (b < blocks)
        total0 = _mm256_fmadd_ps(_mm256_broadcast_ss(scales + b), q51UnpackedBlockAvx(row, x, b), total0);
    // Offsets: eight blocks at a time (tiny's rows have 12 blocks).
    __m256 offsetTotal = _mm256_setzero_ps();
    b = 0;
    for (; b + 8 <= blocks; b += 8)
        offsetTotal = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + b))),
                                      _mm256_loadu_ps(blockSums + b), offsetTotal);
    float total = horizontalSum(_mm256_add_ps(total0, total1)) + horizontalSum(offsetTotal);
    for (; b < blocks; ++b)
        total += _cvtsh_ss(offsets[b]) * blockSums[b];
    return total;
}

__attribute__((target("avx2,fma,f16c"))) void blockSumsAvx(const float* x, float* sums, int count)
{
    for (int b = 0; b < count / 32; ++b, x += 32) {
        const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8)),
                                       _mm256_add_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(x + 24)));
        sums[b] = horizontalSum(s);
    }
}

__attribute__((target("avx2,fma,f16c"))) void expandQ51UnpackedAvx(const std::byte* row, float* out, int count)
{
    const int blocks = count / 32;
    const auto* scales = reinterpret_cast<const float*>(row + count);
    const auto* offsets = reinterpret_cast<const uint16_t*>(row + count + static_cast<std::size_t>(blocks) * 4);
    for (int b = 0; b < blocks; ++b, row += 32, out += 32) {
        const __m256 vd = _mm256_broadcast_ss(scales + b);
        const __m256 vm = _mm256_set1_ps(_cvtsh_ss(offsets[b]));
        // value * d + m, rounded once per product and once per sum as the scalar path does.
        for (int part = 0; part < 4; ++part) {
            const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * part));
            _mm256_storeu_ps(out + 8 * part, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q)), vd), vm));
        }
    }
}

__attribute__((target("avx2,fma,f16c"))) void expandQ51Avx(const std::byte* row, float* out, std::size_t count)
{
    for (std::size_t b = 0; b < count / 32; ++b, row += 24, out += 32) {
        uint16_t d, m;
        const __m256i q = unpackQ51Block(row, d, m);
        const __m128i q0 = _mm256_castsi256_si128(q);
        const __m128i q1 = _mm256_extracti128_si256(q, 1);
        const __m256 vd = _mm256_set1_ps(_cvtsh_ss(d));
        const __m256 vm = _mm256_set1_ps(_cvtsh_ss(m));
        // q * d + m, rounded once per product and once per sum as the scalar path does.
        _mm256_storeu_ps(out, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q0)), vd), vm));
        _mm256_storeu_ps(out + 8, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(q0, 8))), vd), vm));
        _mm256_storeu_ps(out + 16, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q1)), vd), vm));
        _mm256_storeu_ps(out + 24, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(q1, 8))), vd), vm));
    }
}
#endif

void blockSums(const float* x, float* sums, int count)
{
#ifdef TOLVANE_X86
    if (hasF16c())
        return blockSumsAvx(x, sums, count);
#endif
    for (int b = 0; b < count / 32; ++b) {
        float total = 0;
        for (int i = 0; i < 32; ++i)
            total += x[b * 32 + i];
        sums[b] = total;
    }
}

float dotQ51Unpacked(const std::byte* row, const float* x, const float* sums, int count)
{
#ifdef TOLVANE_X86
    if (hasF16c())
        return dotQ51UnpackedAvx(row, x, sums, count);
#endif
    const int blocks = count / 32;
    const std::byte* scales = row + count;
    const std::byte* offsets = scales + static_cast<std::size_t>(blocks) * 4;
    float total = 0;
    for (int b = 0; b < blocks; ++b) {
        float d;
        uint16_t m;
        std::memcpy(&d, scales + b * 4, 4);
        std::memcpy(&m, offsets + b * 2, 2);
        float sum = 0;
        for (int i = 0; i < 32; ++i)
            sum += static_cast<float>(static_cast<uint8_t>(row[b * 32 + i])) * x[b * 32 + i];
        total += d * sum + halfToFloat(m) * sums[b];
    }
    return total;
}

// Per-block sums of x for q5_1Unpacked rows, on the stack for any real model's widths.
class BlockSums {
public:
    BlockSums(const float* x, int count)
    {
        const auto blocks = static_cast<std::size_t>(count / 32);
        if (blocks > m_local.size())
            m_heap.resize(blocks);
        m_sums = blocks > m_local.size() ? m_heap.data() : m_local.data();
        blockSums(x, m_sums, count);
    }
    const float* data() const { return m_sums; }

private:
    std::array<float, 256> m_local;
    std::vector<float> m_heap;
    float* m_sums;
};

} // namespace

float dotRow(const Matrix& w, int row, const float* x)
{
    const std::byte* data = w.row(row);
    switch (w.type) {
    case GgmlType::f32:
        return dotF32(reinterpret_cast<const float*>(data), x, w.cols);
    case GgmlType::f16:
        return dotF16(reinterpret_cast<const uint16_t*>(data), x, w.cols);
#ifdef TOLVANE_X86
    case GgmlType::q8_0:
        if (hasF16c())
            return dotQ8Avx(data, x, w.cols);
        break;
    case GgmlType::q5_1:
        if (hasF16c())
            return dotQ51Avx(data, x, w.cols);
        break;
#endif
    case GgmlType::q5_1Unpacked:
        return dotQ51Unpacked(data, x, BlockSums(x, w.cols).data(), w.cols);
    default:
        break;
    }
    return dotBlocks(w.type, data, x, w.cols);
}

void expandRows(const Matrix& w, int first, int count, float* out)
{
    const std::size_t elements = static_cast<std::size_t>(count) * w.cols;
    if (w.type == GgmlType::f16) {
        halfRowsToFloat(reinterpret_cast<const uint16_t*>(w.row(first)), out, elements);
        return;
    }
#ifdef TOLVANE_X86
    if (w.type == GgmlType::q5_1 && hasF16c()) {
        expandQ51Avx(w.row(first), out, elements);
        return;
    }
#endif
    if (w.type == GgmlType::q5_1Unpacked) {
        for (int r = 0; r < count; ++r, out += w.cols) {
#ifdef TOLVANE_X86
            if (hasF16c()) {
                expandQ51UnpackedAvx(w.row(first + r), out, w.cols);
                continue;
            }
#endif
            dequantize(w.type, std::span(w.row(first + r), w.rowBytes), out, static_cast<std::size_t>(w.cols));
        }
        return;
    }
    dequantize(w.type, std::span(w.row(first), static_cast<std::size_t>(count) * w.rowBytes), out, elements);
}

void linear(ThreadPool& pool, const float* a, int m, int k, const Matrix& w, const float* bias, float* c, int ldc,
            std::vector<float>& scratch)
{
    const int n = w.rows;
    if (m <= 2 && w.type == GgmlType::q5_1Unpacked) {
        const BlockSums first(a, k);
        const BlockSums second(m == 2 ? a + k : a, k);
        pool.parallelRanges(n, [&](int begin, int end) {
            for (int r = 0; r < m; ++r) {
                const float* x = a + static_cast<std::size_t>(r) * k;
                const float* sums = r == 0 ? first.data() : second.data();
                float* y = c + static_cast<std::size_t>(r) * ldc;
                for (int j = begin; j < end; ++j)
                    y[j] = dotQ51Unpacked(w.row(j), x, sums, k) + (bias ? bias[j] : 0.0f);
            }
        });
        return;
    }
    if (m <= 2) {
        pool.parallelRanges(n, [&](int begin, int end) {
            for (int r = 0; r < m; ++r) {
                const float* x = a + static_cast<std::size_t>(r) * k;
                float* y = c + static_cast<std::size_t>(r) * ldc;
                for (int j = begin; j < end; ++j)
                    y[j] = dotRow(w, j, x) + (bias ? bias[j] : 0.0f);
            }
        });
        return;
    }
    const float* weights = reinterpret_cast<const float*>(w.data.data());
    if (w.type != GgmlType::f32) {
        scratch.resize(static_cast<std::size_t>(n) * k);
        pool.parallelRanges(n, [&](int begin, int end) { expandRows(w, begin, end - begin, scratch.data() + static_cast<std::size_t>(begin) * k); });
        weights = scratch.data();
    }
    if (m >= 2 * pool.size()) {
        pool.parallelRanges(m, [&](int begin, int end) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, end - begin, n, k, 1.0f, a + static_cast<std::size_t>(begin) * k, k,
                        weights, k, 0.0f, c + static_cast<std::size_t>(begin) * ldc, ldc);
            addBias(c + static_cast<std::size_t>(begin) * ldc, end - begin, n, ldc, bias);
        });
    } else {
        pool.parallelRanges(n, [&](int begin, int end) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, end - begin, k, 1.0f, a, k,
                        weights + static_cast<std::size_t>(begin) * k, k, 0.0f, c + begin, ldc);
            if (bias)
                for (int r = 0; r < m; ++r)
                    for (int j = begin; j < end; ++j)
                        c[static_cast<std::size_t>(r) * ldc + j] += bias[j];
        });
    }
}

} // namespace tolvane::speech::kernels
