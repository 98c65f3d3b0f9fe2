#include "speech/Decoder.h"

#include "speech/Blas.h"
#include "speech/GgmlTypes.h"
#include "speech/Kernels.h"
#include "speech/SpeechError.h"

#include <algorithm>
#include <cmath>

namespace tolvane::speech {

Decoder::Decoder(const WhisperModel& model, ThreadPool& pool) : m_model(model), m_pool(pool)
{
    blas::load();
    const auto& h = model.hyperparameters();
    // Left uninitialised: only the positions decoded so far are read, so a short dictation touches
    // (and keeps resident) a few pages of each cache rather than all textContext positions.
    const std::size_t cache = static_cast<std::size_t>(h.textContext) * h.textState;
    for (int l = 0; l < h.textLayers; ++l) {
        m_selfKeys.push_back(std::make_unique_for_overwrite<float[]>(cache));
        m_selfValues.push_back(std::make_unique_for_overwrite<float[]>(cache));
    }
    const std::size_t cross = static_cast<std::size_t>(h.textState) * h.audioContext;
    for (int l = 0; l < h.textLayers; ++l) {
        m_crossKeys.push_back(std::make_unique_for_overwrite<uint16_t[]>(cross));
        m_crossValues.push_back(std::make_unique_for_overwrite<uint16_t[]>(cross));
    }
}

void Decoder::setAudio(const std::vector<float>& encoded)
{
    const auto& h = m_model.hyperparameters();
    const int frames = h.audioContext;
    const int state = h.textState;
    m_audioFrames = frames;
    float* projected = m_crossTemp.floats(static_cast<std::size_t>(state) * frames);
    for (std::size_t l = 0; l < m_model.decoder().layers.size(); ++l) {
        const auto& layer = m_model.decoder().layers[l];
        for (int which = 0; which < 2; ++which) {
            const Matrix& w = which == 0 ? layer.crossKey : layer.crossValue;
            float* expanded = m_scratch.floats(static_cast<std::size_t>(w.rows) * w.cols);
            m_pool.parallelRanges(w.rows, [&](int begin, int end) {
                kernels::expandRows(w, begin, end - begin, expanded + static_cast<std::size_t>(begin) * w.cols);
            });
            uint16_t* target = (which == 0 ? m_crossKeys : m_crossValues)[l].get();
            // Feature-major: row d = feature d of every frame, so a head's scores are a few long
            // vector operations per token.
            m_pool.parallelRanges(state, [&](int begin, int end) {
                blas::sgemm(true, end - begin, frames, h.audioState, 1.0f,
                            expanded + static_cast<std::size_t>(begin) * h.audioState, h.audioState, encoded.data(),
                            h.audioState, 0.0f, projected + static_cast<std::size_t>(begin) * frames, frames);
                for (int d = begin; d < end; ++d) {
                    float* row = projected + static_cast<std::size_t>(d) * frames;
                    if (which == 1)
                        for (int t = 0; t < frames; ++t)
                            row[t] += layer.crossValueBias[static_cast<std::size_t>(d)];
                    kernels::toHalf(row, target + static_cast<std::size_t>(d) * frames, static_cast<std::size_t>(frames));
                }
            });
        }
    }
    m_crossTemp.release();
    m_scratch.release();
    m_model.releaseCrossAttentionPages();
    m_length = 0;
}

void Decoder::saveCache(Cache& cache) const
{
    const auto rows = static_cast<std::size_t>(m_length) * static_cast<std::size_t>(m_model.hyperparameters().textState);
    cache.length = m_length;
    cache.keys.resize(m_selfKeys.size());
    cache.values.resize(m_selfValues.size());
    for (std::size_t l = 0; l < m_selfKeys.size(); ++l) {
        cache.keys[l].assign(m_selfKeys[l].get(), m_selfKeys[l].get() + rows);
        cache.values[l].assign(m_selfValues[l].get(), m_selfValues[l].get() + rows);
    }
}

void Decoder::restoreCache(const Cache& cache)
{
    for (std::size_t l = 0; l < m_selfKeys.size() && l < cache.keys.size(); ++l) {
        std::copy(cache.keys[l].begin(), cache.keys[l].end(), m_selfKeys[l].get());
        std::copy(cache.values[l].begin(), cache.values[l].end(), m_selfValues[l].get());
    }
    m_length = cache.length;
}

void Decoder::forward(std::span<const Token> tokens, std::span<const int> rows, std::vector<std::vector<float>>& logits)
{
    const auto& h = m_model.hyperparameters();
    const auto& weights = m_model.decoder();
    const int count = static_cast<int>(tokens.size());
    const int state = h.textState;
    if (count == 0)
        return;
    if (m_length + count > h.textContext)
        throw SpeechError(SpeechError::Kind::invalidArgument, "decoder context of " + std::to_string(h.textContext) + " tokens exceeded");
    for (Token token : tokens)
        if (token < 0 || token >= h.vocabularySize)
            throw SpeechError(SpeechError::Kind::invalidArgument, "token id " + std::to_string(token) + " out of range");

    const std::size_t size = static_cast<std::size_t>(count) * state;
    m_x.resize(size);
    m_normed.resize(size);
    m_q.resize(size);
    m_k.resize(size);
    m_v.resize(size);
    m_attention.resize(size);
    m_projected.resize(size);
    for (int i = 0; i < count; ++i) {
        const float* position = weights.positional.data.data() + static_cast<std::size_t>(m_length + i) * state;
        float* x = m_x.data() + static_cast<std::size_t>(i) * state;
        kernels::expandRows(weights.tokenEmbedding, tokens[static_cast<std::size_t>(i)], 1, x);
        for (int d = 0; d < state; ++d)
            x[d] += position[d];
    }

    for (std::size_t l = 0; l < weights.layers.size(); ++l) {
        const auto& layer = weights.layers[l];
        kernels::layerNorm(m_x.data(), count, state, layer.attentionNorm, m_normed.data());
        selfAttention(layer, static_cast<int>(l), count);
        kernels::linear(m_pool, m_attention.data(), count, state, layer.out, layer.outBias.data(), m_projected.data(), state, m_scratch);
        for (std::size_t i = 0; i < size; ++i)
            m_x[i] += m_projected[i];

        kernels::layerNorm(m_x.data(), count, state, layer.crossNorm, m_normed.data());
        crossAttention(layer, static_cast<int>(l), count);
        kernels::linear(m_pool, m_attention.data(), count, state, layer.crossOut, layer.crossOutBias.data(), m_projected.data(), state, m_scratch);
        for (std::size_t i = 0; i < size; ++i)
            m_x[i] += m_projected[i];

        kernels::layerNorm(m_x.data(), count, state, layer.mlpNorm, m_normed.data());
        const int hidden = layer.mlpUp.rows;
        m_hidden.resize(static_cast<std::size_t>(count) * hidden);
        kernels::linear(m_pool, m_normed.data(), count, state, layer.mlpUp, layer.mlpUpBias.data(), m_hidden.data(), hidden, m_scratch);
        kernels::gelu(m_hidden.data(), m_hidden.size());
        kernels::linear(m_pool, m_hidden.data(), count, hidden, layer.mlpDown, layer.mlpDownBias.data(), m_projected.data(), state, m_scratch);
        for (std::size_t i = 0; i < size; ++i)
            m_x[i] += m_projected[i];
    }
    m_length += count;

    logits.resize(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const int row = rows[r];
        kernels::layerNorm(m_x.data() + static_cast<std::size_t>(row) * state, 1, state, weights.norm, m_normed.data());
        logits[r].resize(static_cast<std::size_t>(h.vocabularySize));
        kernels::linear(m_pool, m_normed.data(), 1, state, weights.tokenEmbedding, nullptr, logits[r].data(), h.vocabularySize, m_scratch);
    }
    if (count > 2)
        m_scratch.release(); // a prompt's weights expanded for sgemm; single tokens need none
}

void Decoder::selfAttention(const DecoderLayerWeights& layer, int layerIndex, int count)
{
    const auto& h = m_model.hyperparameters();
    const int state = h.textState;
    const int heads = h.textHeads;
    const int headWidth = state / heads;
    kernels::linear(m_pool, m_normed.data(), count, state, layer.query, layer.queryBias.data(), m_q.data(), state, m_scratch);
    const float* keys = m_selfKeys[static_cast<std::size_t>(layerIndex)].get();
    const float* values = m_selfValues[static_cast<std::size_t>(layerIndex)].get();
    float* k = m_selfKeys[static_cast<std::size_t>(layerIndex)].get() + static_cast<std::size_t>(m_length) * state;
    float* v = m_selfValues[static_cast<std::size_t>(layerIndex)].get() + static_cast<std::size_t>(m_length) * state;
    kernels::linear(m_pool, m_normed.data(), count, state, layer.key, nullptr, k, state, m_scratch);
    kernels::linear(m_pool, m_normed.data(), count, state, layer.value, layer.valueBias.data(), v, state, m_scratch);

    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    const int total = m_length + count;
    m_scores.resize(static_cast<std::size_t>(heads) * std::max(total, m_audioFrames));
    const int stride = std::max(total, m_audioFrames);
    m_pool.parallelFor(heads, [&](int head) {
        float* scores = m_scores.data() + static_cast<std::size_t>(head) * stride;
        const std::size_t offset = static_cast<std::size_t>(head) * headWidth;
        for (int i = 0; i < count; ++i) {
            const float* q = m_q.data() + static_cast<std::size_t>(i) * state + offset;
            const int visible = m_length + i + 1; // causal: up to and including this token
            for (int j = 0; j < visible; ++j) {
                const float* key = keys + static_cast<std::size_t>(j) * state + offset;
                scores[j] = kernels::dotF32(q, key, headWidth) * scale;
            }
            kernels::softmax(scores, visible);
            float* out = m_attention.data() + static_cast<std::size_t>(i) * state + offset;
            std::fill(out, out + headWidth, 0.0f);
            for (int j = 0; j < visible; ++j) {
                const float* value = values + static_cast<std::size_t>(j) * state + offset;
                for (int d = 0; d < headWidth; ++d)
                    out[d] += scores[j] * value[d];
            }
        }
    });
}

void Decoder::crossAttention(const DecoderLayerWeights& layer, int layerIndex, int count)
{
    const auto& h = m_model.hyperparameters();
    const int state = h.textState;
    const int heads = h.textHeads;
    const int headWidth = state / heads;
    const int frames = m_audioFrames;
    kernels::linear(m_pool, m_normed.data(), count, state, layer.crossQuery, layer.crossQueryBias.data(), m_q.data(), state, m_scratch);
    const uint16_t* keys = m_crossKeys[static_cast<std::size_t>(layerIndex)].get();
    const uint16_t* values = m_crossValues[static_cast<std::size_t>(layerIndex)].get();
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    const int stride = std::max(frames, m_length + count);
    m_scores.resize(static_cast<std::size_t>(heads) * stride);
    m_pool.parallelFor(heads, [&](int head) {
        float* scores = m_scores.data() + static_cast<std::size_t>(head) * stride;
        for (int i = 0; i < count; ++i) {
            const float* q = m_q.data() + static_cast<std::size_t>(i) * state;
            std::fill(scores, scores + frames, 0.0f);
            for (int d = head * headWidth; d < (head + 1) * headWidth; ++d)
                kernels::axpyF16(q[d] * scale, keys + static_cast<std::size_t>(d) * frames, scores, frames);
            kernels::softmax(scores, frames);
            float* out = m_attention.data() + static_cast<std::size_t>(i) * state;
            for (int d = head * headWidth; d < (head + 1) * headWidth; ++d)
                out[d] = kernels::dotF16(values + static_cast<std::size_t>(d) * frames, scores, frames);
        }
    });
}

} // namespace tolvane::speech
