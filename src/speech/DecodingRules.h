#pragma once

#include "speech/TranscriptionTypes.h"
#include "speech/Vocabulary.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::speech::rules {

constexpr double secondsPerTimestamp = 0.02;
constexpr int framesPerTimestamp = 2; // mel frames per timestamp step (the encoder halves 100 fps)

// Whisper's timestamp rules on the logits of the next token: timestamps come in pairs (except
// just before the end), never decrease, a segment has non-zero length, the first token is a
// timestamp no later than maxInitialIndex, and when timestamps are jointly more likely than any
// text token a timestamp is forced. `sampled` are the tokens sampled so far in this window.
// `audioEndIndex` is the timestamp index where the audio ends when it ends inside this window (-1
// when it goes on past it): there a segment opened well before that end may not be left empty.
// Whisper ends a window on an empty opened segment to hand the rest to the next window, but after
// the last one only a short tail is left, which the models often cannot make out alone (it starts
// on a word and is nearly all padding) and which the no-speech rule then drops.
void applyTimestampRules(std::span<float> logits, std::span<const Token> sampled, const Vocabulary& vocabulary,
                         int maxInitialIndex, int audioEndIndex = -1);

// The least audio after a segment opened in the last window for the rule above to hold: less is
// the quiet after the last word, where an empty segment is the right ending.
constexpr int minimumOpenedTailIndex = 25; // 0.5 s

// Masks the control tokens that must never be sampled, plus `extra`.
void suppressTokens(std::span<float> logits, const Vocabulary& vocabulary, std::span<const Token> extra);

// len(text) / len(zlib(text)) of the text without its surrounding white space: high for
// repetitive output.
float compressionRatio(std::string_view decoded);

// Log-softmax in double precision.
std::vector<float> logSoftmax(std::span<const float> logits);

struct Attempt {
    std::vector<Token> tokens; // sampled, without the final end of text
    float avgLogProb = 0;
    float firstTokenLogProb = 0;
    float noSpeechProb = 0;
    float compressionRatio = 0;
    float temperature = 0;
};

// Whether a window's result should be decoded again at a higher temperature.
bool needsFallback(const Attempt& attempt, const DecodingOptions& options);
// Whether a window is silence to be skipped.
bool isNoSpeech(const Attempt& attempt, const DecodingOptions& options);

struct WindowSegments {
    std::vector<Segment> segments;
    int seekAdvance = 0; // mel frames
};

// Cuts a window's tokens into segments at consecutive timestamp pairs and says how far to seek:
// to the last timestamp pair, or the whole window when the text ran to its end.
WindowSegments splitWindow(const std::vector<Token>& tokens, const Vocabulary& vocabulary, int seek, int segmentFrames);

} // namespace tolvane::speech::rules
