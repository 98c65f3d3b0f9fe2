#pragma once

#include "speech/Decoder.h"
#include "speech/DecodingRules.h"
#include "speech/Encoder.h"
#include "speech/MelSpectrogram.h"
#include "speech/SampleSource.h"
#include "speech/ThreadPool.h"
#include "speech/TranscriptionTypes.h"
#include "speech/WhisperModel.h"

#include <memory>
#include <random>
#include <span>
#include <string>

namespace tolvane::speech {

struct LanguageGuess {
    std::string code;
    float probability = 0;
};

// Transcribes audio with a loaded model: log-mel, 30 s windows with seeking, greedy or beam-search
// decoding with temperature fallback and Whisper's thresholds and timestamp rules. One transcriber runs
// one transcription at a time (it owns the worker threads and buffers); several may share a model.
class Transcriber {
public:
    Transcriber(std::shared_ptr<const WhisperModel> model, DecodingOptions options = {});

    const DecodingOptions& options() const { return m_options; }

    // 16 kHz mono samples. Throws SpeechError (cancelled, invalidArgument).
    TranscriptionResult transcribe(std::span<const float> samples);
    // Any audio file FFmpeg reads, decoded piece by piece (twice when longer than a minute).
    // Throws SpeechError (fileNotFound, audioDecodeFailed also for a file without any audio).
    TranscriptionResult transcribeFile(const std::string& path);

    // The most likely language of the first 30 s (multilingual models; "en" otherwise), among the
    // options' candidate languages when there are any.
    LanguageGuess detectLanguage(std::span<const float> samples);

private:
    TranscriptionResult transcribeSource(SampleSource& source, const AudioScan& scan);
    TranscriptionResult transcribeMel(LogMelStream& mel, const AudioScan& scan);
    LanguageGuess detectLanguageOfWindow();
    rules::Attempt decodeWindow(const std::vector<Token>& prompt, int sotIndex, float temperature, int audioEndIndex,
                                WindowTrace& trace);
    void beamSearch(std::vector<float> firstLogits, int audioEndIndex, rules::Attempt& attempt);
    void applyRules(std::vector<float>& logits, const std::vector<Token>& sampled, int step, int audioEndIndex) const;
    Token sample(std::span<const float> logits, float temperature);
    std::vector<Token> initialTokens(const std::vector<Token>& previous, Token language, int& sotIndex) const;
    void checkCancelled() const;

    std::shared_ptr<const WhisperModel> m_model;
    DecodingOptions m_options;
    ThreadPool m_pool;
    Encoder m_encoder;
    Decoder m_decoder;
    std::mt19937 m_random;
    std::vector<Token> m_suppressed;
    std::vector<Token> m_initialPrompt;     // promptTokens followed by the encoded initial prompt
    std::vector<Token> m_candidateLanguages; // language tokens detection chooses from
    std::optional<Token> m_blank;
};

} // namespace tolvane::speech
