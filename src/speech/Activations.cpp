// Element-wise activations and normalisations: exp, GELU, softmax, layer norm. Each has a plain
// path (any processor) and an AVX2 path with the same polynomial.
#include "speech/Kernels.h"

#include "speech/GgmlTypes.h"
#include "speech/SimdSupport.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tolvane::speech::kernels {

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

namespace portable {

void expInPlace(float* x, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        x[i] = fastExp(x[i]);
}

void gelu(float* x, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        x[i] = 0.5f * x[i] * (1.0f + fastErf(x[i] * 0.70710678118654752f));
}

void softmax(float* x, int count)
{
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

} // namespace portable

void expInPlace(float* x, std::size_t count)
{
#ifdef TOLVANE_X86
    if (simd::hasAvx2())
        return expAvxArray(x, count);
#endif
    portable::expInPlace(x, count);
}

void gelu(float* x, std::size_t count)
{
#ifdef TOLVANE_X86
    if (simd::hasAvx2())
        return geluAvx(x, count);
#endif
    portable::gelu(x, count);
}

void softmax(float* x, int count)
{
#ifdef TOLVANE_X86
    if (simd::hasAvx2())
        return softmaxAvx(x, count);
#endif
    portable::softmax(x, count);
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

} // namespace tolvane::speech::kernels
