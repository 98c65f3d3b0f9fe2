#pragma once

#include "speech/ThreadPool.h"
#include "speech/Vocabulary.h"
#include "speech/WhisperModel.h"
#include "speech/WorkArea.h"

#include <memory>
#include <span>
#include <vector>

namespace tolvane::speech {

// Whisper's text decoder with a key/value cache. The cross-attention keys and values of a window
// are computed once by setAudio (held in f16, feature-major, since every token reads them all);
// forward() then appends tokens and returns the logits of the rows asked for.
class Decoder {
public:
    Decoder(const WhisperModel& model, ThreadPool& pool);

    void setAudio(const std::vector<float>& encoded);
    // Forgets the decoded tokens (keeps the audio).
    void reset() { m_length = 0; }
    int length() const { return m_length; }
    int capacity() const { return m_model.hyperparameters().textContext; }

    // The self-attention cache of the tokens fed so far, so that several continuations of one
    // prefix can be decoded in turn (beam search).
    struct Cache {
        int length = 0;
        std::vector<std::vector<float>> keys, values; // per layer, length x textState
    };
    void saveCache(Cache& cache) const;
    void restoreCache(const Cache& cache);

    // Feeds tokens at positions length() onwards. logits receives one vocabulary-sized row for
    // each index of `rows` (indices into `tokens`).
    void forward(std::span<const Token> tokens, std::span<const int> rows, std::vector<std::vector<float>>& logits);

private:
    void selfAttention(const DecoderLayerWeights& layer, int layerIndex, int count);
    void crossAttention(const DecoderLayerWeights& layer, int layerIndex, int count);

    const WhisperModel& m_model;
    ThreadPool& m_pool;
    int m_length = 0;
    int m_audioFrames = 0;
    // Per layer, textState x audioContext; left uninitialised, as every value is written before a read.
    std::vector<std::unique_ptr<uint16_t[]>> m_crossKeys, m_crossValues;
    std::vector<std::unique_ptr<float[]>> m_selfKeys, m_selfValues; // per layer, textContext x textState
    WorkArea m_scratch, m_crossTemp; // given back after the window's setup and each prompt
    std::vector<float> m_x, m_normed, m_q, m_k, m_v, m_attention, m_projected, m_hidden, m_scores;
};

} // namespace tolvane::speech
