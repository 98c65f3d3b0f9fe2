#pragma once

#include "speech/ByteSource.h"
#include "speech/GgmlTypes.h"
#include "speech/Vocabulary.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::speech {

struct Hyperparameters {
    int32_t vocabularySize = 0;
    int32_t audioContext = 0;
    int32_t audioState = 0;
    int32_t audioHeads = 0;
    int32_t audioLayers = 0;
    int32_t textContext = 0;
    int32_t textState = 0;
    int32_t textHeads = 0;
    int32_t textLayers = 0;
    int32_t melBins = 0;
    int32_t fileType = 0; // ggml ftype, with the quantization version times 1000
};

// f32 values of a vector or of a small matrix (the positional embeddings): where they lie in the
// model file when stored there as aligned f32, as the model biases and norms are, otherwise
// converted at load.
class FloatArray {
public:
    FloatArray() = default;
    FloatArray(std::shared_ptr<const float> values, std::size_t size) : m_values(std::move(values)), m_size(size) {}

    const float* data() const { return m_values.get(); }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    float operator[](std::size_t index) const { return m_values.get()[index]; }
    const float* begin() const { return data(); }
    const float* end() const { return data() + m_size; }

private:
    std::shared_ptr<const float> m_values;
    std::size_t m_size = 0;
};

// Row-major f32 matrix (rows = positions for the positional embeddings).
struct MatrixF32 {
    int32_t rows = 0;
    int32_t cols = 0;
    FloatArray data;
};

// A weight matrix in the file's storage type (f32, f16 or a quantized type), row-major with
// rows = output features as in a linear layer, read where it lies in the mapped model file.
// The decoder reads it row by row for every token, so it stays compact; the encoder expands it
// to f32 for each large matrix product.
struct Matrix {
    int32_t rows = 0;
    int32_t cols = 0;
    GgmlType type = GgmlType::f32;
    std::size_t rowBytes = 0;
    std::shared_ptr<const std::byte> data; // rows * rowBytes bytes
    bool inMappedFile = false;             // data lies in the model file's mapping

    const std::byte* bytes() const { return data.get(); }
    std::size_t byteSize() const { return rowBytes * static_cast<std::size_t>(rows); }
    const std::byte* row(int32_t index) const { return data.get() + static_cast<std::size_t>(index) * rowBytes; }
};

struct LayerNormWeights {
    FloatArray weight;
    FloatArray bias;
};

struct EncoderLayerWeights {
    LayerNormWeights attentionNorm;
    Matrix query, key, value, out;
    FloatArray queryBias, valueBias, outBias;
    LayerNormWeights mlpNorm;
    Matrix mlpUp, mlpDown;
    FloatArray mlpUpBias, mlpDownBias;
};

struct DecoderLayerWeights {
    LayerNormWeights attentionNorm;
    Matrix query, key, value, out;
    FloatArray queryBias, valueBias, outBias;
    LayerNormWeights crossNorm;
    Matrix crossQuery, crossOut;
    Matrix crossKey, crossValue; // applied once per window to all audio frames
    FloatArray crossQueryBias, crossValueBias, crossOutBias;
    LayerNormWeights mlpNorm;
    Matrix mlpUp, mlpDown;
    FloatArray mlpUpBias, mlpDownBias;
};

struct EncoderWeights {
    MatrixF32 positional; // audioContext x audioState
    Matrix conv1; // audioState x (melBins * 3), [out][in][k]
    Matrix conv2; // audioState x (audioState * 3)
    FloatArray conv1Bias, conv2Bias;
    std::vector<EncoderLayerWeights> layers;
    LayerNormWeights postNorm;
};

struct DecoderWeights {
    MatrixF32 positional;     // textContext x textState
    Matrix tokenEmbedding; // vocabularySize x textState
    std::vector<DecoderLayerWeights> layers;
    LayerNormWeights norm;
};

// A Whisper model read from a ggml model file. Immutable once loaded, so one model can
// serve several transcribers.
class WhisperModel {
public:
    // Throws SpeechError naming what is wrong with the file.
    static std::shared_ptr<const WhisperModel> load(const std::string& path);
    static std::shared_ptr<const WhisperModel> load(const ByteSource& source);

    const Hyperparameters& hyperparameters() const { return m_hparams; }
    const Vocabulary& vocabulary() const { return m_vocabulary; }
    // melBins x 201 filter bank for the 400-point FFT.
    const std::vector<float>& melFilters() const { return m_melFilters; }
    const EncoderWeights& encoder() const { return m_encoder; }
    const DecoderWeights& decoder() const { return m_decoder; }
    // Name of the type most weights were stored in ("f16", "q5_1", ...).
    const std::string& weightTypeName() const { return m_weightTypeName; }
    // Bytes of weights (mapped from the file or converted at load).
    std::size_t memoryBytes() const;

    // Let the system drop the pages of the encoder's weights, or of the decoder's cross-attention
    // projections (used once per window), from this process's resident memory while the other
    // half runs; they come back from the page cache on their next use. Weights that do not lie in
    // a mapped file are kept.
    void releaseEncoderPages() const;
    void releaseCrossAttentionPages() const;

    WhisperModel() = default;

private:
    friend class ModelLoader;
    Hyperparameters m_hparams;
    Vocabulary m_vocabulary;
    std::vector<float> m_melFilters;
    EncoderWeights m_encoder;
    DecoderWeights m_decoder;
    std::string m_weightTypeName;
};

} // namespace tolvane::speech
