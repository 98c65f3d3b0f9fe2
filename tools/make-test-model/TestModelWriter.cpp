/*
 * Builds a whole model file in memory from a TestModelSpec: header integers, a mel filter bank, a
 * length-prefixed vocabulary, then every encoder and decoder tensor as a small record followed by
 * its data. ByteWriter appends each value's bytes to one growing vector, and quantize, through
 * quantizeBlock, encodes tensor data in the chosen storage type. All weights come from one mt19937
 * seeded by spec.seed and are drawn in writing order. shapeOverrides and omittedTensors damage the
 * output on purpose, and writeTestModel saves the finished bytes.
 */
#include "TestModelWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

namespace tolvane::speech::testmodel {

namespace {

// Copies each value's in-memory bytes, so integers and floats come out in the host's byte order.
class ByteWriter {
public:
    void i32(int32_t v) { raw(&v, 4); }
    void u32(uint32_t v) { raw(&v, 4); }
    void u16(uint16_t v) { raw(&v, 2); }
    void raw(const void* data, std::size_t n)
    {
        const auto* p = static_cast<const std::byte*>(data);
        bytes.insert(bytes.end(), p, p + n);
    }
    std::vector<std::byte> bytes;
};

// Below 1 kHz a mel is 66.67 Hz, so 1000 Hz is 15 mel. Above that there are 27 mel per factor of
// 6.4, so 8000 Hz is 15 + ln 8 / 0.06875 ≈ 45.25 mel.
double hzToMel(double hz)
{
    // Slaney scale: linear below 1 kHz, logarithmic above.
    const double fSp = 200.0 / 3.0;
    const double minLogHz = 1000.0;
    const double minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return hz < minLogHz ? hz / fSp : minLogMel + std::log(hz / minLogHz) / logStep;
}

// This is the inverse of hzToMel, and both branches meet at 15 mel = 1000 Hz.
double melToHz(double mel)
{
    const double fSp = 200.0 / 3.0;
    const double minLogHz = 1000.0;
    const double minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return mel < minLogMel ? mel * fSp : minLogHz * std::exp(logStep * (mel - minLogMel));
}

// Encodes exactly 32 floats from x as one block. Types outside these cases write nothing.
void quantizeBlock(GgmlType type, const float* x, ByteWriter& out)
{
    // maxAbs holds the largest magnitude, and signedMax holds that same element with its sign. lo
    // and hi serve the offset types.
    float maxAbs = 0, signedMax = 0, lo = x[0], hi = x[0];
    for (int j = 0; j < 32; ++j) {
        if (std::fabs(x[j]) > maxAbs) {
            maxAbs = std::fabs(x[j]);
            signedMax = x[j];
        }
        lo = std::min(lo, x[j]);
        hi = std::max(hi, x[j]);
    }
    switch (type) {
    case GgmlType::q8_0: {
        // The largest magnitude maps to ±127. For example, maxAbs 2.54 gives d 0.02, so -1.0
        // stores -50. An all-zero block has d 0 and stores zeros instead of dividing.
        const float d = maxAbs / 127.0f;
        out.u16(floatToHalf(d));
        for (int j = 0; j < 32; ++j) {
            const int8_t q = static_cast<int8_t>(std::lround(d ? x[j] / d : 0.0f));
            out.raw(&q, 1);
        }
        return;
    }
    case GgmlType::q4_0:
    case GgmlType::q5_0: {
        const bool five = type == GgmlType::q5_0;
        // Dividing the signed extreme by -8 (or -16) puts it at code 0. For example, signedMax 4.0
        // gives d -0.5, so 4.0 → 0.5 → code 0 and -3.5 → 15.5 → code 15. Anything beyond top is
        // clamped.
        const float d = signedMax / (five ? -16.0f : -8.0f);
        const float id = d ? 1.0f / d : 0.0f;
        const int offset = five ? 16 : 8;
        const int top = five ? 31 : 15;
        uint8_t qs[16] = {};
        uint32_t qh = 0;
        // Element j fills the low nibble of qs[j] and element j+16 fills the high nibble. Their
        // fifth bits go to bits j and j+16 of qh, which only the five-bit types write.
        for (int j = 0; j < 16; ++j) {
            const int a = std::clamp(static_cast<int>(x[j] * id + offset + 0.5f), 0, top);
            const int b = std::clamp(static_cast<int>(x[j + 16] * id + offset + 0.5f), 0, top);
            qs[j] = static_cast<uint8_t>((a & 0x0f) | ((b & 0x0f) << 4));
            qh |= static_cast<uint32_t>((a & 0x10) >> 4) << j;
            qh |= static_cast<uint32_t>((b & 0x10) >> 4) << (j + 16);
        }
        // The block is a half scale, then qh for q5_0, then 16 packed bytes: 18 or 22 bytes in
        // all.
        out.u16(floatToHalf(d));
        if (five)
            out.u32(qh);
        out.raw(qs, 16);
        return;
    }
    case GgmlType::q4_1:
    case GgmlType::q5_1: {
        const bool five = type == GgmlType::q5_1;
        const int top = five ? 31 : 15;
        // The range lo..hi is cut into top steps, and lo is stored as the offset. For q4_1, lo -1
        // and hi 2 give d 0.2, so 0.5 → 7.5 + 0.5 → code 8.
        const float d = (hi - lo) / static_cast<float>(top);
        const float id = d ? 1.0f / d : 0.0f;
        uint8_t qs[16] = {};
        uint32_t qh = 0;
        for (int j = 0; j < 16; ++j) {
            const int a = std::clamp(static_cast<int>((x[j] - lo) * id + 0.5f), 0, top);
            const int b = std::clamp(static_cast<int>((x[j + 16] - lo) * id + 0.5f), 0, top);
            qs[j] = static_cast<uint8_t>((a & 0x0f) | ((b & 0x0f) << 4));
            qh |= static_cast<uint32_t>((a & 0x10) >> 4) << j;
            qh |= static_cast<uint32_t>((b & 0x10) >> 4) << (j + 16);
        }
        // The block is a half scale, a half minimum, qh for q5_1, then 16 packed bytes: 20 or 24
        // bytes in all.
        out.u16(floatToHalf(d));
        out.u16(floatToHalf(lo));
        if (five)
            out.u32(qh);
        out.raw(qs, 16);
        return;
    }
    default:
        return;
    }
}

} // namespace

// FFT bin i sits at i × 40 Hz, up to 8000 Hz. melBins + 2 points, evenly spaced in mel from 0 to
// 8000 Hz, bound the triangles: filter m rises from point m to m+1 and falls to m+2.
std::vector<float> melFilterBank(int melBins)
{
    const int bins = 201;
    const double sampleRate = 16000.0;
    std::vector<double> fftFreqs(bins);
    for (int i = 0; i < bins; ++i)
        fftFreqs[i] = i * sampleRate / 400.0;
    const double melMin = hzToMel(0.0);
    const double melMax = hzToMel(sampleRate / 2.0);
    std::vector<double> points(static_cast<std::size_t>(melBins) + 2);
    for (int i = 0; i < melBins + 2; ++i)
        points[i] = melToHz(melMin + (melMax - melMin) * i / (melBins + 1));
    std::vector<float> filters(static_cast<std::size_t>(melBins) * bins, 0.0f);
    for (int m = 0; m < melBins; ++m) {
        const double lower = points[m], centre = points[m + 1], upper = points[m + 2];
        // Scaling by 2 / width gives each triangle an area of one. With 80 bins, the first filter
        // spans 0 to 74.5 Hz, peaks at 37.2 Hz and weights the 40 Hz bin about 0.025.
        const double norm = 2.0 / (upper - lower);
        for (int k = 0; k < bins; ++k) {
            const double rise = (fftFreqs[k] - lower) / (centre - lower);
            const double fall = (upper - fftFreqs[k]) / (upper - centre);
            filters[static_cast<std::size_t>(m) * bins + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * norm);
        }
    }
    return filters;
}

// f32 copies the floats and f16 writes two bytes per value. Block types encode only whole 32-value
// blocks, so 40 values give one block and the last 8 are dropped.
std::vector<std::byte> quantize(GgmlType type, const std::vector<float>& values)
{
    ByteWriter out;
    if (type == GgmlType::f32) {
        out.raw(values.data(), values.size() * 4);
    } else if (type == GgmlType::f16) {
        for (float v : values)
            out.u16(floatToHalf(v));
    } else {
        for (std::size_t b = 0; b + 32 <= values.size(); b += 32)
            quantizeBlock(type, values.data() + b, out);
    }
    return std::move(out.bytes);
}

std::vector<std::byte> makeTestModel(const TestModelSpec& dims)
{
    std::mt19937 random(dims.seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    ByteWriter out;
    out.u32(0x67676d6c);
    // The header's last integer is this table's entry at the weight type's enum value, plus 2000
    // when that value is 2 or more; for example, index 8 writes 2007.
    const int32_t fileTypes[] = {0, 1, 2, 3, -1, -1, 8, 9, 7};
    const int32_t typeIndex = static_cast<int32_t>(dims.weightType);
    const bool quantized = typeIndex >= 2;
    for (int32_t v : {dims.vocabularySize, dims.audioContext, dims.audioState, dims.audioHeads, dims.audioLayers,
                      dims.textContext, dims.textState, dims.textHeads, dims.textLayers, dims.melBins,
                      fileTypes[typeIndex] + (quantized ? 2000 : 0)})
        out.i32(v);

    const auto filters = melFilterBank(dims.melBins);
    out.i32(dims.melBins);
    out.i32(201);
    out.raw(filters.data(), filters.size() * 4);

    // The vocabulary is a count followed by length-prefixed tokens. The first 94 are the single
    // characters '!' to '~', and later ones are " w" plus the index, such as " w94".
    out.i32(dims.vocabularyListed);
    for (int32_t i = 0; i < dims.vocabularyListed; ++i) {
        std::string token;
        if (i < 94)
            token = std::string(1, static_cast<char>('!' + i));
        else
            token = " w" + std::to_string(i);
        out.i32(static_cast<int32_t>(token.size()));
        out.raw(token.data(), token.size());
    }

    // Values are drawn for the true shape before any override. An omitted tensor returns before
    // drawing, which shifts the random values of every later tensor.
    auto tensor = [&](const std::string& name, std::vector<int64_t> shape, int kind) {
        // kind 0: weight matrix, 1: bias (small), 2: norm gain (near one), 3: positions, 4: norm bias
        if (dims.omittedTensors.count(name))
            return;
        int64_t count = 1;
        for (int64_t e : shape)
            count *= e;
        std::vector<float> values(static_cast<std::size_t>(count));
        // Matrices spread weightScale / sqrt(product of all dimensions but the last); {32, 128}
        // gives 1/sqrt(32) ≈ 0.177. Positions use 0.5, other vectors use 0.02, and norm gains
        // centre on 1.
        const float spread = kind == 0 ? dims.weightScale / std::sqrt(static_cast<float>(count / shape.back()))
                                       : (kind == 3 ? 0.5f : 0.02f);
        for (auto& v : values)
            v = (kind == 2 ? 1.0f : 0.0f) + spread * normal(random);
        if (auto it = dims.shapeOverrides.find(name); it != dims.shapeOverrides.end())
            shape = it->second;
        GgmlType type = GgmlType::f32;
        // Only matrices take weightType. A quantized type falls back to f16 when the first
        // dimension is not a multiple of the block size, as it always is for conv weights with
        // first dimension 3.
        if (kind == 0 && shape.size() >= 2) {
            type = dims.weightType;
            const auto info = ggmlTypeInfo(static_cast<int32_t>(type));
            if (info->quantized && shape[0] % info->blockElements != 0)
                type = GgmlType::f16;
        }
        int64_t written = 1;
        for (int64_t e : shape)
            written *= e;
        // A larger shape than the data is for tests of lying headers: its data stays short.
        if (written < count)
            values.resize(static_cast<std::size_t>(written));
        // Each tensor record holds the dimension count, name length, type code, each dimension,
        // the name bytes and then the data, with no padding.
        out.i32(static_cast<int32_t>(shape.size()));
        out.i32(static_cast<int32_t>(name.size()));
        out.i32(static_cast<int32_t>(type));
        for (int64_t e : shape)
            out.i32(static_cast<int32_t>(e));
        out.raw(name.data(), name.size());
        const auto data = quantize(type, values);
        out.raw(data.data(), data.size());
    };
    auto norm = [&](const std::string& prefix, int64_t width) {
        tensor(prefix + ".weight", {width}, 2);
        tensor(prefix + ".bias", {width}, 4);
    };
    const int64_t as = dims.audioState, ts = dims.textState;
    tensor("encoder.positional_embedding", {as, dims.audioContext}, 3);
    tensor("encoder.conv1.weight", {3, dims.melBins, as}, 0);
    tensor("encoder.conv1.bias", {1, as}, 1);
    tensor("encoder.conv2.weight", {3, as, as}, 0);
    tensor("encoder.conv2.bias", {1, as}, 1);
    for (int i = 0; i < dims.audioLayers; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i) + ".";
        tensor(p + "attn.query.weight", {as, as}, 0);
        tensor(p + "attn.query.bias", {as}, 1);
        tensor(p + "attn.key.weight", {as, as}, 0);
        tensor(p + "attn.value.weight", {as, as}, 0);
        tensor(p + "attn.value.bias", {as}, 1);
        tensor(p + "attn.out.weight", {as, as}, 0);
        tensor(p + "attn.out.bias", {as}, 1);
        norm(p + "attn_ln", as);
        tensor(p + "mlp.0.weight", {as, 4 * as}, 0);
        tensor(p + "mlp.0.bias", {4 * as}, 1);
        tensor(p + "mlp.2.weight", {4 * as, as}, 0);
        tensor(p + "mlp.2.bias", {as}, 1);
        norm(p + "mlp_ln", as);
    }
    norm("encoder.ln_post", as);
    tensor("decoder.positional_embedding", {ts, dims.textContext}, 3);
    tensor("decoder.token_embedding.weight", {ts, dims.vocabularySize}, 0);
    for (int i = 0; i < dims.textLayers; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i) + ".";
        for (const char* attention : {"attn", "cross_attn"}) {
            const std::string a = p + attention;
            // Self-attention keys and values take text width and cross-attention ones take audio
            // width, so the cross-attention key and value matrices are {as, ts}.
            const int64_t keyWidth = std::string(attention) == "attn" ? ts : as;
            tensor(a + ".query.weight", {ts, ts}, 0);
            tensor(a + ".query.bias", {ts}, 1);
            tensor(a + ".key.weight", {keyWidth, ts}, 0);
            tensor(a + ".value.weight", {keyWidth, ts}, 0);
            tensor(a + ".value.bias", {ts}, 1);
            tensor(a + ".out.weight", {ts, ts}, 0);
            tensor(a + ".out.bias", {ts}, 1);
            norm(a + "_ln", ts);
        }
        tensor(p + "mlp.0.weight", {ts, 4 * ts}, 0);
        tensor(p + "mlp.0.bias", {4 * ts}, 1);
        tensor(p + "mlp.2.weight", {4 * ts, ts}, 0);
        tensor(p + "mlp.2.bias", {ts}, 1);
        norm(p + "mlp_ln", ts);
    }
    norm("decoder.ln", ts);
    return std::move(out.bytes);
}

// Truncates any existing file, and returns false if opening or writing failed.
bool writeTestModel(const TestModelSpec& dims, const std::string& path)
{
    const auto bytes = makeTestModel(dims);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

} // namespace tolvane::speech::testmodel
