// Rows of weight matrices in their storage type: dot products with an f32 vector (the decoder,
// one row per output feature and token) and expansion to f32 (the encoder's matrix products).
// q8_0 and q5_1 have AVX2 paths; every other type goes block by block through dequantize.
#include "speech/Kernels.h"

#include "speech/GgmlTypes.h"
#include "speech/SimdSupport.h"

#include <array>
#include <cstring>

namespace tolvane::speech::kernels {

namespace {

uint16_t readU16(const std::byte* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Any block type: expand one block at a time on the stack.
float dotBlocks(GgmlType type, const std::byte* row, const float* x, int count, float (*dot)(const float*, const float*, int))
{
    const auto info = *ggmlTypeInfo(static_cast<int32_t>(type));
    float block[32];
    float total = 0;
    for (int b = 0; b < count / info.blockElements; ++b) {
        dequantize(type, std::span(row + static_cast<std::size_t>(b) * info.blockBytes, static_cast<std::size_t>(info.blockBytes)),
                   block, static_cast<std::size_t>(info.blockElements));
        total += dot(block, x + static_cast<std::size_t>(b) * info.blockElements, info.blockElements);
    }
    return total;
}

// The 32 five-bit values of a q5_1 block: element j < 16 is the low nibble of byte j, element
// j + 16 its high nibble, and bit j of qh is the fifth bit of element j.
void q51Values(const std::byte* block, uint8_t* values)
{
    uint32_t qh;
    std::memcpy(&qh, block + 4, 4);
    for (int j = 0; j < 16; ++j) {
        const auto q = static_cast<uint8_t>(block[8 + j]);
        values[j] = static_cast<uint8_t>((q & 0x0f) | (((qh >> j) << 4) & 0x10));
        values[j + 16] = static_cast<uint8_t>((q >> 4) | ((qh >> (j + 12)) & 0x10));
    }
}

#ifdef TOLVANE_X86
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
    return simd::horizontalSum(total);
}

// q5_1Values on 32 lanes, with the block's f16 scale and offset.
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

// values . x of one q5_1 block on eight lanes, elements in order in four groups of eight.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 q51ValuesDotAvx(const std::byte* block, const float* x,
                                                                                     uint16_t& d, uint16_t& m)
{
    const __m256i q = unpackQ51Block(block, d, m);
    const __m128i q0 = _mm256_castsi256_si128(q);
    const __m128i q1 = _mm256_extracti128_si256(q, 1);
    __m256 sum = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q0)), _mm256_loadu_ps(x));
    sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(q0, 8))), _mm256_loadu_ps(x + 8), sum);
    sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q1)), _mm256_loadu_ps(x + 16), sum);
    sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(q1, 8))), _mm256_loadu_ps(x + 24), sum);
    return sum;
}

// q5_1 row . x = sum over blocks of d * (values . x) + m * (sum of the block's x). The sums of x
// (`blockSums`) are shared by all rows, so the offsets cost one product per block. Even and odd
// blocks go to separate accumulators, the offsets eight blocks at a time.
__attribute__((target("avx2,fma,f16c"))) float dotQ51Avx(const std::byte* row, const float* x, const float* blockSums, int count)
{
    const int blocks = count / 32;
    __m256 total0 = _mm256_setzero_ps(), total1 = _mm256_setzero_ps(), offsetTotal = _mm256_setzero_ps();
    alignas(16) uint16_t offsets[8];
    uint16_t d, m;
    int b = 0;
    for (; b + 8 <= blocks; b += 8) {
        for (int i = 0; i < 8; i += 2) {
            const __m256 even = q51ValuesDotAvx(row + static_cast<std::size_t>(b + i) * 24, x + static_cast<std::size_t>(b + i) * 32, d, offsets[i]);
            total0 = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(d)), even, total0);
            const __m256 odd = q51ValuesDotAvx(row + static_cast<std::size_t>(b + i + 1) * 24, x + static_cast<std::size_t>(b + i + 1) * 32, d,
                                               offsets[i + 1]);
            total1 = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(d)), odd, total1);
        }
        offsetTotal = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(offsets))),
                                      _mm256_loadu_ps(blockSums + b), offsetTotal);
    }
    const int tail = b;
    for (; b < blocks; ++b) {
        const __m256 values = q51ValuesDotAvx(row + static_cast<std::size_t>(b) * 24, x + static_cast<std::size_t>(b) * 32, d, m);
        offsets[b - tail] = m;
        if ((b & 1) == 0)
            total0 = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(d)), values, total0);
        else
            total1 = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(d)), values, total1);
    }
    float total = simd::horizontalSum(_mm256_add_ps(total0, total1)) + simd::horizontalSum(offsetTotal);
    for (b = tail; b < blocks; ++b)
        total += _cvtsh_ss(offsets[b - tail]) * blockSums[b];
    return total;
}

__attribute__((target("avx2,fma,f16c"))) void blockSumsAvx(const float* x, float* sums, int count)
{
    for (int b = 0; b < count / 32; ++b, x += 32) {
        const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8)),
                                       _mm256_add_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(x + 24)));
        sums[b] = simd::horizontalSum(s);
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
        // q * d + m, rounded once per product and once per sum as the plain path does.
        _mm256_storeu_ps(out, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q0)), vd), vm));
        _mm256_storeu_ps(out + 8, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(q0, 8))), vd), vm));
        _mm256_storeu_ps(out + 16, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q1)), vd), vm));
        _mm256_storeu_ps(out + 24, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(q1, 8))), vd), vm));
    }
}
#endif

// Per-block sums of x on the stack for any published model's widths.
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

namespace portable {

void blockSums(const float* x, float* sums, int count)
{
    for (int b = 0; b < count / 32; ++b) {
        float total = 0;
        for (int i = 0; i < 32; ++i)
            total += x[b * 32 + i];
        sums[b] = total;
    }
}

float dotQ51(const std::byte* row, const float* x, const float* sums, int count)
{
    float total = 0;
    uint8_t values[32];
    for (int b = 0; b < count / 32; ++b, row += 24) {
        q51Values(row, values);
        float sum = 0;
        for (int i = 0; i < 32; ++i)
            sum += static_cast<float>(values[i]) * x[b * 32 + i];
        total += halfToFloat(readU16(row)) * sum + halfToFloat(readU16(row + 2)) * sums[b];
    }
    return total;
}

float dotRow(const Matrix& w, int row, const float* x)
{
    const std::byte* data = w.row(row);
    switch (w.type) {
    case GgmlType::f32:
        return portable::dotF32(reinterpret_cast<const float*>(data), x, w.cols);
    case GgmlType::f16:
        return portable::dotF16(data, x, w.cols);
    default:
        return dotBlocks(w.type, data, x, w.cols, portable::dotF32);
    }
}

void expandRows(const Matrix& w, int first, int count, float* out)
{
    dequantize(w.type, std::span(w.row(first), static_cast<std::size_t>(count) * w.rowBytes), out, static_cast<std::size_t>(count) * w.cols);
}

} // namespace portable

void blockSums(const float* x, float* sums, int count)
{
#ifdef TOLVANE_X86
    if (simd::hasF16c())
        return blockSumsAvx(x, sums, count);
#endif
    portable::blockSums(x, sums, count);
}

float dotQ51(const std::byte* row, const float* x, const float* sums, int count)
{
#ifdef TOLVANE_X86
    if (simd::hasF16c())
        return dotQ51Avx(row, x, sums, count);
#endif
    return portable::dotQ51(row, x, sums, count);
}

float dotRow(const Matrix& w, int row, const float* x)
{
    const std::byte* data = w.row(row);
    switch (w.type) {
    case GgmlType::f32:
        return dotF32(reinterpret_cast<const float*>(data), x, w.cols);
    case GgmlType::f16:
        return dotF16(data, x, w.cols);
    case GgmlType::q5_1:
        return dotQ51(data, x, BlockSums(x, w.cols).data(), w.cols);
#ifdef TOLVANE_X86
    case GgmlType::q8_0:
        if (simd::hasF16c())
            return dotQ8Avx(data, x, w.cols);
        break;
#endif
    default:
        break;
    }
    return dotBlocks(w.type, data, x, w.cols, dotF32);
}

void dotRows(const Matrix& w, int first, int count, const float* x, float* out)
{
    if (w.type == GgmlType::q5_1) {
        const BlockSums sums(x, w.cols);
        for (int j = 0; j < count; ++j)
            out[j] = dotQ51(w.row(first + j), x, sums.data(), w.cols);
        return;
    }
    for (int j = 0; j < count; ++j)
        out[j] = dotRow(w, first + j, x);
}

void expandRows(const Matrix& w, int first, int count, float* out)
{
    const std::size_t elements = static_cast<std::size_t>(count) * w.cols;
    if (w.type == GgmlType::f16)
        return toFloat(w.row(first), out, elements);
#ifdef TOLVANE_X86
    if (w.type == GgmlType::q5_1 && simd::hasF16c())
        return expandQ51Avx(w.row(first), out, elements);
#endif
    portable::expandRows(w, first, count, out);
}

} // namespace tolvane::speech::kernels
