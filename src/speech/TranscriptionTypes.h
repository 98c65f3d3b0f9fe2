#pragma once

#include "speech/Vocabulary.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::speech {

enum class Task { transcribe, translate };

// Whisper's decoding parameters. The defaults are those the on-device engine uses.
struct DecodingOptions {
    Task task = Task::transcribe;
    std::optional<std::string> language; // none: detected from the first window
    // Detection compares only these languages' probabilities (codes); empty: all of the model's.
    std::vector<std::string> languageCandidates;
    float temperature = 0.0f;
    float temperatureIncrement = 0.2f;
    int maxFallbacks = 5;
    bool fallback = true; // false: one pass at `temperature`, no threshold-based retries or skipping
    int sampleLength = 224;
    int topK = 5;            // sampling above temperature 0 picks among this many tokens
    int beamSize = 1;        // above 1: beam search at temperature 0 (sampling above it is unchanged)
    bool timestamps = true;  // predict timestamp tokens (Whisper's timestamp rules)
    float maxInitialTimestamp = 1.0f;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    bool conditionOnPreviousText = true;
    std::vector<Token> promptTokens;   // earlier text, given as token ids
    // Text the speech is likely to follow (words and names to expect), encoded after promptTokens
    // as Whisper encodes its initial prompt; it conditions the first window and those after it
    // until the previous text is dropped.
    std::string initialPrompt;
    std::vector<Token> suppressTokens; // in addition to the control tokens, which are always suppressed
    bool suppressNonSpeech = false;    // also symbols and notes (Whisper's "-1" default)
    bool suppressBlank = false;        // no space or end of text as the first token
    // Language detection reads the first 30 s of the padded audio, as Whisper does (one more
    // encoder pass); false reuses the first window's encoding.
    bool detectLanguageOnPaddedAudio = true;
    // Windows without speech (silence, steady noise or tones) are skipped before decoding, as the
    // models tend to invent words for them.
    bool skipSilence = true;
    // Audio more than 0.3 s after the last voiced frame is left out (see SpeechEndpoint), so that a
    // recording transcribed while it is still being made gives the same text as the whole of it.
    // Off by default: the reference implementation hears the whole audio.
    bool trimTrailingNonSpeech = false;
    int threads = 2;
    uint32_t seed = 0; // of the sampling above temperature 0
    // Asked between tokens and between encoder layers; returning true stops the transcription with a `cancelled` error.
    std::function<bool()> isCancelled;
    // Told the fraction of the audio done after each window.
    std::function<void(double)> progress;
};

struct Segment {
    double start = 0; // seconds
    double end = 0;
    std::string text;
    std::vector<Token> tokens; // the window's tokens of this segment, timestamps included
    float avgLogProb = 0;
    float noSpeechProb = 0;
    float compressionRatio = 0;
    float temperature = 0;
};

// How one 30 s window was decoded, for diagnostics and tests.
struct WindowTrace {
    int seek = 0; // mel frame where the window starts
    std::vector<Token> prompt;
    std::vector<float> temperatures; // one per decoding attempt
    std::vector<std::vector<Token>> attempts;
    float noSpeechProb = 0;
    float avgLogProb = 0;
    float firstTokenLogProb = 0;
    float compressionRatio = 0;
    bool skipped = false; // judged to be no speech (by the voice gate: no decoding attempts)
};

struct TranscriptionResult {
    std::string text;
    std::string language;
    float languageProbability = 0; // when detected
    std::vector<Segment> segments;
    std::vector<WindowTrace> windows;
};

} // namespace tolvane::speech
