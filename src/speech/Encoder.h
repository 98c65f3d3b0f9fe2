#pragma once

#include "speech/ThreadPool.h"
#include "speech/WhisperModel.h"

#include <vector>

namespace tolvane::speech {

// Whisper's audio encoder: two convolutions with GELU, sinusoidal positions, pre-norm
// transformer blocks and a final layer norm. Input one mel window (melBins x 3000), output
// audioContext x audioState. Buffers are kept between windows.
class Encoder {
public:
    Encoder(const WhisperModel& model, ThreadPool& pool);

    const std::vector<float>& encode(const std::vector<float>& melWindow);

private:
    void convolve(const float* input, int inputFrames, int channels, int stride, const Matrix& weight,
                  const std::vector<float>& bias, float* output, int outputFrames);
    void block(const EncoderLayerWeights& layer);

    const WhisperModel& m_model;
    ThreadPool& m_pool;
    std::vector<float> m_melByTime, m_scratch, m_columns, m_conv, m_x, m_normed, m_q, m_k, m_v, m_attention, m_hidden;
    std::vector<std::vector<float>> m_scores; // one per thread
};

} // namespace tolvane::speech
