#include "speech/DecodingRules.h"

#include "speech/AudioDecoder.h"
#include "speech/MelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <zlib.h>

namespace tolvane::speech::rules {

namespace {
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

void mask(std::span<float> logits, int begin, int end)
{
    begin = std::max(begin, 0);
    end = std::min(end, static_cast<int>(logits.size()));
    for (int i = begin; i < end; ++i)
        logits[static_cast<std::size_t>(i)] = negativeInfinity;
}
} // namespace

std::vector<float> logSoftmax(std::span<const float> logits)
{
    float maximum = negativeInfinity;
    for (float v : logits)
        maximum = std::max(maximum, v);
    double sum = 0;
    for (float v : logits)
        if (v != negativeInfinity)
            sum += std::exp(static_cast<double>(v) - maximum);
    const double logSum = maximum + std::log(sum);
    std::vector<float> out(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i)
        out[i] = static_cast<float>(logits[i] - logSum);
    return out;
}

void suppressTokens(std::span<float> logits, const Vocabulary& v, std::span<const Token> extra)
{
    for (Token t : {v.translate(), v.transcribe(), v.startOfTranscript(), v.startOfPrevious(), v.startOfLm(), v.noSpeech()})
        logits[static_cast<std::size_t>(t)] = negativeInfinity;
    for (Token t : extra)
        if (t >= 0 && static_cast<std::size_t>(t) < logits.size())
            logits[static_cast<std::size_t>(t)] = negativeInfinity;
}

void applyTimestampRules(std::span<float> logits, std::span<const Token> sampled, const Vocabulary& v, int maxInitialIndex,
                         int audioEndIndex)
{
    const int begin = v.timestampBegin();
    const int size = static_cast<int>(logits.size());
    logits[static_cast<std::size_t>(v.noTimestamps())] = negativeInfinity;

    const std::size_t n = sampled.size();
    const bool lastWasTimestamp = n >= 1 && sampled[n - 1] >= begin;
    const bool penultimateWasTimestamp = n < 2 || sampled[n - 2] >= begin;
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp) {
            mask(logits, begin, size); // a pair is complete: text or the end must follow
            const bool opensSegment = n >= 2;
            if (opensSegment && audioEndIndex >= 0 && sampled[n - 1] - begin + minimumOpenedTailIndex <= audioEndIndex)
                logits[static_cast<std::size_t>(v.endOfText())] = negativeInfinity;
        } else {
            mask(logits, 0, v.endOfText()); // an opened segment must be closed (or end)
        }
    }
    Token lastTimestamp = -1;
    for (Token t : sampled)
        if (t >= begin)
            lastTimestamp = t;
    if (lastTimestamp >= 0) {
        // Never backwards, and a new segment may not start where the last one ended.
        const Token limit = lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1;
        mask(logits, begin, limit);
    }
    if (n == 0) {
        mask(logits, 0, begin);
        mask(logits, begin + maxInitialIndex + 1, size);
    }

    const auto logProbs = logSoftmax(logits);
    double timestampSum = 0;
    float maxTimestamp = negativeInfinity;
    for (int i = begin; i < size; ++i)
        maxTimestamp = std::max(maxTimestamp, logProbs[static_cast<std::size_t>(i)]);
    if (maxTimestamp != negativeInfinity)
        for (int i = begin; i < size; ++i)
            timestampSum += std::exp(static_cast<double>(logProbs[static_cast<std::size_t>(i)]) - maxTimestamp);
    const double timestampLogProb = maxTimestamp == negativeInfinity ? -INFINITY : maxTimestamp + std::log(timestampSum);
    float maxText = negativeInfinity;
    for (int i = 0; i < begin; ++i)
        maxText = std::max(maxText, logProbs[static_cast<std::size_t>(i)]);
    if (timestampLogProb > maxText)
        mask(logits, 0, begin);
}

float compressionRatio(std::string_view decoded)
{
    const auto begin = decoded.find_first_not_of(" \t\n\r\v\f");
    const std::string_view text = begin == std::string_view::npos
        ? std::string_view()
        : decoded.substr(begin, decoded.find_last_not_of(" \t\n\r\v\f") - begin + 1);
    if (text.empty())
        return 0.0f;
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> buffer(length);
    if (compress2(buffer.data(), &length, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return 0.0f;
    return static_cast<float>(text.size()) / static_cast<float>(length);
}

bool needsFallback(const Attempt& attempt, const DecodingOptions& options)
{
    if (!options.fallback)
        return false;
    bool fallback = false;
    if (options.compressionRatioThreshold && attempt.compressionRatio > *options.compressionRatioThreshold)
        fallback = true; // too repetitive
    if (options.logProbThreshold && attempt.avgLogProb < *options.logProbThreshold)
        fallback = true; // too unsure
    if (options.firstTokenLogProbThreshold && attempt.firstTokenLogProb < *options.firstTokenLogProbThreshold)
        fallback = true; // started unsure
    // Silence: decoding again would only invent words.
    if (options.noSpeechThreshold && attempt.noSpeechProb > *options.noSpeechThreshold && options.logProbThreshold
        && attempt.avgLogProb < *options.logProbThreshold)
        fallback = false;
    return fallback;
}

bool isNoSpeech(const Attempt& attempt, const DecodingOptions& options)
{
    if (!options.fallback || !options.noSpeechThreshold)
        return false;
    bool skip = attempt.noSpeechProb > *options.noSpeechThreshold;
    // Confident text overrides the no-speech probability.
    if (options.logProbThreshold && attempt.avgLogProb > *options.logProbThreshold)
        skip = false;
    return skip;
}

WindowSegments splitWindow(const std::vector<Token>& tokens, const Vocabulary& v, int seek, int segmentFrames)
{
    WindowSegments out;
    const double offset = static_cast<double>(seek) * hopLength / sampleRate;
    auto isTimestamp = [&](std::size_t i) { return tokens[i] >= v.timestampBegin(); };
    auto addSegment = [&](double start, double end, std::vector<Token> sliced) {
        Segment segment;
        segment.start = start;
        segment.end = end;
        segment.text = v.decodeText(sliced);
        segment.tokens = std::move(sliced);
        out.segments.push_back(std::move(segment));
    };

    const std::size_t n = tokens.size();
    const bool singleTimestampEnding = n >= 2 && !isTimestamp(n - 2) && isTimestamp(n - 1);
    std::vector<std::size_t> slices; // starts of a consecutive timestamp pair's second token
    for (std::size_t i = 1; i < n; ++i)
        if (isTimestamp(i - 1) && isTimestamp(i))
            slices.push_back(i);

    if (!slices.empty()) {
        if (singleTimestampEnding)
            slices.push_back(n);
        std::size_t last = 0;
        for (std::size_t current : slices) {
            std::vector<Token> sliced(tokens.begin() + static_cast<long>(last), tokens.begin() + static_cast<long>(current));
            const int startIndex = sliced.front() - v.timestampBegin();
            const int endIndex = sliced.back() - v.timestampBegin();
            addSegment(offset + startIndex * secondsPerTimestamp, offset + endIndex * secondsPerTimestamp, std::move(sliced));
            last = current;
        }
        if (singleTimestampEnding)
            out.seekAdvance = segmentFrames;
        else
            out.seekAdvance = (tokens[last - 1] - v.timestampBegin()) * framesPerTimestamp;
    } else {
        double duration = static_cast<double>(segmentFrames) * hopLength / sampleRate;
        Token lastTimestamp = -1;
        for (Token t : tokens)
            if (t >= v.timestampBegin())
                lastTimestamp = t;
        if (lastTimestamp >= 0 && lastTimestamp != v.timestampBegin())
            duration = (lastTimestamp - v.timestampBegin()) * secondsPerTimestamp;
        addSegment(offset, offset + duration, tokens);
        out.seekAdvance = segmentFrames;
    }
    return out;
}

} // namespace tolvane::speech::rules
