#include "speech/Encoder.h"

#include "speech/Kernels.h"
#include "speech/MelSpectrogram.h"

#include <algorithm>
#include <atomic>
#include <cblas.h>
#include <cmath>

namespace tolvane::speech {

Encoder::Encoder(const WhisperModel& model, ThreadPool& pool) : m_model(model), m_pool(pool)
{
    kernels::useSingleThreadedBlas();
    m_scores.resize(static_cast<std::size_t>(pool.size()));
}

void Encoder::convolve(const float* input, int inputFrames, int channels, int stride, const Matrix& weight,
                       const std::vector<float>& bias, float* output, int outputFrames)
{
    // im2col: row t holds input[c][t * stride + k - 1] at column c * 3 + k (zero padding of 1).
    // `input` is time-major (inputFrames x channels) except for the mel, handled by the caller.
    const int width = channels * 3;
    m_columns.resize(static_cast<std::size_t>(outputFrames) * width);
    m_pool.parallelRanges(outputFrames, [&](int begin, int end) {
        for (int t = begin; t < end; ++t) {
            float* row = m_columns.data() + static_cast<std::size_t>(t) * width;
            for (int k = 0; k < 3; ++k) {
                const int source = t * stride + k - 1;
                const bool inside = source >= 0 && source < inputFrames;
                const float* in = input + static_cast<std::size_t>(inside ? source : 0) * channels;
                for (int c = 0; c < channels; ++c)
                    row[c * 3 + k] = inside ? in[c] : 0.0f;
            }
        }
    });
    kernels::linear(m_pool, m_columns.data(), outputFrames, width, weight, bias.data(), output, weight.rows, m_scratch);
    m_pool.parallelRanges(outputFrames, [&](int begin, int end) {
        kernels::gelu(output + static_cast<std::size_t>(begin) * weight.rows, static_cast<std::size_t>(end - begin) * weight.rows);
    });
}

const std::vector<float>& Encoder::encode(const std::vector<float>& melWindow)
{
    const auto& h = m_model.hyperparameters();
    const auto& weights = m_model.encoder();
    const int frames = windowFrames;
    const int context = h.audioContext;
    const int state = h.audioState;

    // The mel arrives mel-major; the convolution wants time-major rows.
    auto& melByTime = m_melByTime;
    melByTime.resize(static_cast<std::size_t>(frames) * h.melBins);
    for (int m = 0; m < h.melBins; ++m)
        for (int t = 0; t < frames; ++t)
            melByTime[static_cast<std::size_t>(t) * h.melBins + m] = melWindow[static_cast<std::size_t>(m) * frames + t];

    m_conv.resize(static_cast<std::size_t>(frames) * state);
    convolve(melByTime.data(), frames, h.melBins, 1, weights.conv1, weights.conv1Bias, m_conv.data(), frames);
    m_x.resize(static_cast<std::size_t>(context) * state);
    convolve(m_conv.data(), frames, state, 2, weights.conv2, weights.conv2Bias, m_x.data(), context);
    for (std::size_t i = 0; i < m_x.size(); ++i)
        m_x[i] += weights.positional.data[i];

    for (const auto& layer : weights.layers)
        block(layer);

    m_normed.resize(m_x.size());
    m_pool.parallelRanges(context, [&](int begin, int end) {
        kernels::layerNorm(m_x.data() + static_cast<std::size_t>(begin) * state, end - begin, state, weights.postNorm,
                           m_normed.data() + static_cast<std::size_t>(begin) * state);
    });
    std::swap(m_x, m_normed);
    return m_x;
}

void Encoder::block(const EncoderLayerWeights& layer)
{
    const auto& h = m_model.hyperparameters();
    const int n = h.audioContext;
    const int state = h.audioState;
    const int heads = h.audioHeads;
    const int headWidth = state / heads;
    const std::size_t size = static_cast<std::size_t>(n) * state;

    m_normed.resize(size);
    m_q.resize(size);
    m_k.resize(size);
    m_v.resize(size);
    m_attention.resize(size);
    auto norm = [&](const LayerNormWeights& weights) {
        m_pool.parallelRanges(n, [&](int begin, int end) {
            kernels::layerNorm(m_x.data() + static_cast<std::size_t>(begin) * state, end - begin, state, weights,
                               m_normed.data() + static_cast<std::size_t>(begin) * state);
        });
    };

    norm(layer.attentionNorm);
    kernels::linear(m_pool, m_normed.data(), n, state, layer.query, layer.queryBias.data(), m_q.data(), state, m_scratch);
    kernels::linear(m_pool, m_normed.data(), n, state, layer.key, nullptr, m_k.data(), state, m_scratch);
    kernels::linear(m_pool, m_normed.data(), n, state, layer.value, layer.valueBias.data(), m_v.data(), state, m_scratch);

    // Scaled dot-product attention per head: softmax(q k^T / sqrt(d)) v. Heads run in parallel,
    // each thread with its own score matrix.
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    // Rows are taken in blocks so that a block's scores stay in cache between the two products.
    constexpr int rowBlock = 250;
    const int blocks = (n + rowBlock - 1) / rowBlock;
    std::atomic<int> slot{0};
    m_pool.parallelRanges(heads * blocks, [&](int begin, int end) {
        auto& scores = m_scores[static_cast<std::size_t>(slot.fetch_add(1))];
        scores.resize(static_cast<std::size_t>(rowBlock) * n);
        for (int job = begin; job < end; ++job) {
            const int head = job / blocks;
            const int first = (job % blocks) * rowBlock;
            const int rows = std::min(rowBlock, n - first);
            const std::size_t offset = static_cast<std::size_t>(head) * headWidth;
            const std::size_t rowOffset = static_cast<std::size_t>(first) * state;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, n, headWidth, scale, m_q.data() + rowOffset + offset, state,
                        m_k.data() + offset, state, 0.0f, scores.data(), n);
            for (int row = 0; row < rows; ++row)
                kernels::softmax(scores.data() + static_cast<std::size_t>(row) * n, n);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, headWidth, n, 1.0f, scores.data(), n,
                        m_v.data() + offset, state, 0.0f, m_attention.data() + rowOffset + offset, state);
        }
    });
    kernels::linear(m_pool, m_attention.data(), n, state, layer.out, layer.outBias.data(), m_q.data(), state, m_scratch);
    for (std::size_t i = 0; i < size; ++i)
        m_x[i] += m_q[i];

    norm(layer.mlpNorm);
    const int hidden = layer.mlpUp.rows;
    m_hidden.resize(static_cast<std::size_t>(n) * hidden);
    kernels::linear(m_pool, m_normed.data(), n, state, layer.mlpUp, layer.mlpUpBias.data(), m_hidden.data(), hidden, m_scratch);
    m_pool.parallelRanges(n, [&](int begin, int end) {
        kernels::gelu(m_hidden.data() + static_cast<std::size_t>(begin) * hidden, static_cast<std::size_t>(end - begin) * hidden);
    });
    kernels::linear(m_pool, m_hidden.data(), n, hidden, layer.mlpDown, layer.mlpDownBias.data(), m_q.data(), state, m_scratch);
    for (std::size_t i = 0; i < size; ++i)
        m_x[i] += m_q[i];
}

} // namespace tolvane::speech
