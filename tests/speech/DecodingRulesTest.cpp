/*
 * Checks the decoding rules as pure functions on logit vectors and token lists: timestamp
 * constraints on the next token, suppression of control tokens, splitting a window's tokens into
 * timed segments with a seek advance, the fallback and no-speech thresholds, the compression
 * ratio, and the vocabulary's non-speech tokens. Every logit test starts from a flat vector the
 * size of the vocabulary, runs a rule, and treats a token as forbidden when its logit has become
 * infinite. The cases are tables traced by name with SCOPED_TRACE.
 */
#include "speech/DecodingRules.h"
#include "speech/Vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace tolvane::speech;

namespace {

const Vocabulary vocabulary(51865, {});
// Tokens from here up are timestamps; each step is 0.02 s, so ts0 + 50 is 1 s and ts0 + 100 is 2
// s.
const Token ts0 = vocabulary.timestampBegin();
const Token textA = 100, textB = 200;

std::vector<float> flatLogits() { return std::vector<float>(static_cast<std::size_t>(vocabulary.size()), 0.0f); }

// The rules forbid a token by setting its logit to an infinity, so any finite value means allowed.
bool allowed(const std::vector<float>& logits, Token t) { return !std::isinf(logits[static_cast<std::size_t>(t)]); }

} // namespace

TEST(TimestampRules, constrainTheNextToken)
{
    struct Case {
        const char* name;
        std::vector<Token> sampled;
        std::vector<Token> allowedTokens;
        std::vector<Token> forbiddenTokens;
        int audioEndIndex = -1; // the audio goes on past the window
    };
    const Token eot = vocabulary.endOfText();
    // In the last-window cases, a segment opened at ts0 + 40 with the audio ending at index 65 has
    // 25 steps (0.5 s) left, so text is forced; with the end at 64 it has 24 steps, and eot stays
    // allowed.
    const Case cases[] = {
        {"first token is a timestamp of at most 1 s", {}, {ts0, ts0 + 50}, {textA, eot, ts0 + 51, vocabulary.noTimestamps()}},
        {"an opening timestamp is followed by text", {ts0 + 10}, {textA, eot}, {ts0 + 10, ts0 + 11, ts0 + 300}},
        {"text may close the segment later, not at its start", {ts0 + 10, textA}, {textA, eot, ts0 + 11, ts0 + 300}, {ts0 + 10, ts0 + 3}},
        {"a closing timestamp must be paired or end", {ts0 + 10, textA, ts0 + 40}, {ts0 + 40, ts0 + 41, eot}, {textA, ts0 + 39}},
        {"a complete pair is followed by text", {ts0 + 10, textA, ts0 + 40, ts0 + 40}, {textB, eot}, {ts0 + 40, ts0 + 41}},
        {"the last window: a segment opened 0.5 s before the audio ends gets text",
         {ts0 + 10, textA, ts0 + 40, ts0 + 40}, {textB}, {eot, ts0 + 41}, 65},
        {"the last window: a segment opened in its final 0.5 s may stay empty",
         {ts0 + 10, textA, ts0 + 40, ts0 + 40}, {textB, eot}, {ts0 + 41}, 64},
        {"the last window may still be empty", {ts0}, {textA, eot}, {ts0, ts0 + 1}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto logits = flatLogits();
        // Text slightly ahead, so that the rule forcing timestamps by their total mass stays out of the way.
        for (Token t = 0; t < ts0; ++t)
            logits[static_cast<std::size_t>(t)] = 10.0f;
        // The 50 caps the first timestamp, which is why the first case allows ts0 + 50 and forbids
        // ts0 + 51.
        rules::applyTimestampRules(logits, c.sampled, vocabulary, 50, c.audioEndIndex);
        for (Token t : c.allowedTokens)
            EXPECT_TRUE(allowed(logits, t)) << vocabulary.tokenText(t);
        for (Token t : c.forbiddenTokens)
            EXPECT_FALSE(allowed(logits, t)) << vocabulary.tokenText(t);
    }
}

TEST(TimestampRules, timestampsWinWhenTheirTotalOutweighsAnyText)
{
    // Timestamps at -50 contribute almost no probability, so only the logits set below decide.
    auto quietTimestamps = [] {
        auto l = flatLogits();
        for (Token t = ts0; t < vocabulary.size(); ++t)
            l[static_cast<std::size_t>(t)] = -50.0f;
        return l;
    };
    auto logits = quietTimestamps();
    logits[textA] = 5.0f; // the single most likely token...
    // Summed as probabilities, forty logits of 3 give about 40·e³ ≈ 803 against e⁵ ≈ 148 for
    // textA, so text is forbidden. A single 3 (≈ 20) loses, and text stays allowed.
    for (Token t = ts0 + 20; t < ts0 + 60; ++t)
        logits[static_cast<std::size_t>(t)] = 3.0f; // ...but forty timestamps together outweigh it
    // An opened segment followed by text, so both text and a closing timestamp are allowed by the
    // pairing rules, as in the third case of constrainTheNextToken.
    const std::vector<Token> sampled{ts0, textB};
    rules::applyTimestampRules(logits, sampled, vocabulary, 50);
    EXPECT_FALSE(allowed(logits, textA));
    EXPECT_TRUE(allowed(logits, ts0 + 30));

    auto fewer = quietTimestamps();
    fewer[textA] = 5.0f;
    fewer[static_cast<std::size_t>(ts0 + 30)] = 3.0f;
    rules::applyTimestampRules(fewer, sampled, vocabulary, 50);
    EXPECT_TRUE(allowed(fewer, textA));
}

TEST(TimestampRules, controlTokensAreAlwaysSuppressed)
{
    auto logits = flatLogits();
    const std::vector<Token> extra{textB};
    rules::suppressTokens(logits, vocabulary, extra);
    for (Token t : {vocabulary.translate(), vocabulary.transcribe(), vocabulary.startOfTranscript(), vocabulary.startOfPrevious(),
                    vocabulary.startOfLm(), vocabulary.noSpeech(), textB})
        EXPECT_FALSE(allowed(logits, t)) << vocabulary.tokenText(t);
    EXPECT_TRUE(allowed(logits, textA));
    // End-of-text is never among the suppressed control tokens.
    EXPECT_TRUE(allowed(logits, vocabulary.endOfText()));
}

TEST(WindowSplitting, segmentsAndSeek)
{
    struct Case {
        const char* name;
        std::vector<Token> tokens;
        int seek;
        std::vector<std::pair<double, double>> times;
        int seekAdvance;
    };
    const Case cases[] = {
        // Pairs, then a single closing timestamp: the window is done.
        {"single timestamp ending", {ts0, textA, ts0 + 50, ts0 + 50, textB, ts0 + 100}, 0, {{0.0, 1.0}, {1.0, 2.0}}, 3000},
        // Text cut off after the last pair: seek to that pair and decode the rest again.
        {"unfinished last segment", {ts0, textA, ts0 + 50, ts0 + 60, textB}, 0, {{0.0, 1.0}}, 100},
        // No pair: one segment up to the last timestamp, offset by the window's start.
        {"one segment", {ts0, textA, textB, ts0 + 120}, 3000, {{30.0, 32.4}}, 2000},
        {"no timestamps", {textA, textB}, 0, {{0.0, 20.0}}, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the window length in 10 ms frames. The unfinished case still passes
        // 3000 but expects to advance only to its last pair, ts0 + 50 = 1 s = 100 frames. Likewise
        // ts0 + 120 is 2.4 s, offset by a seek of 3000 frames (30 s), giving 30.0 to 32.4. With no
        // timestamps at all, a 2000-frame window becomes one segment of 0 to 20 s.
        const auto split = rules::splitWindow(c.tokens, vocabulary, c.seek, c.seekAdvance == 100 ? 3000 : c.seekAdvance);
        ASSERT_EQ(split.segments.size(), c.times.size());
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_NEAR(split.segments[i].start, c.times[i].first, 1e-9);
            EXPECT_NEAR(split.segments[i].end, c.times[i].second, 1e-9);
        }
        EXPECT_EQ(split.seekAdvance, c.seekAdvance);
    }
    const auto split = rules::splitWindow({ts0, textA, ts0 + 50, ts0 + 50, textB, ts0 + 100}, vocabulary, 0, 3000);
    // A segment's tokens run from its opening timestamp to its closing one, so the second segment
    // keeps ts0 + 50 from the pair.
    EXPECT_EQ(split.segments[1].tokens, (std::vector<Token>{ts0 + 50, textB, ts0 + 100}));
}

TEST(FallbackRules, thresholdsDecide)
{
    const DecodingOptions options; // 2.4, -1.0, -1.5, 0.6
    struct Case {
        const char* name;
        float compression, avgLogProb, firstLogProb, noSpeech;
        bool fallback, skip;
    };
    // A fallback happens when any one threshold is crossed. No-speech needs both an average
    // log-probability below -1.0 and a no-speech probability above 0.6, and then it replaces the
    // fallback, as the silence case shows.
    const Case cases[] = {
        {"confident text", 1.5f, -0.3f, -0.2f, 0.1f, false, false},
        {"repetitive", 3.0f, -0.3f, -0.2f, 0.1f, true, false},
        {"unsure", 1.5f, -1.2f, -0.2f, 0.1f, true, false},
        {"unsure first token", 1.5f, -0.3f, -2.0f, 0.1f, true, false},
        {"silence: unsure and no speech", 1.5f, -1.2f, -0.2f, 0.8f, false, true},
        {"no speech but confident text", 1.5f, -0.3f, -0.2f, 0.8f, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rules::Attempt attempt;
        attempt.compressionRatio = c.compression;
        attempt.avgLogProb = c.avgLogProb;
        attempt.firstTokenLogProb = c.firstLogProb;
        attempt.noSpeechProb = c.noSpeech;
        EXPECT_EQ(rules::needsFallback(attempt, options), c.fallback);
        EXPECT_EQ(rules::isNoSpeech(attempt, options), c.skip);
        DecodingOptions single = options;
        // With fallback turned off, the thresholds are ignored and neither fallback nor skipping
        // ever happens.
        single.fallback = false;
        EXPECT_FALSE(rules::needsFallback(attempt, single));
        EXPECT_FALSE(rules::isNoSpeech(attempt, single));
    }
}

TEST(FallbackRules, compressionRatioFlagsRepetition)
{
    EXPECT_LT(rules::compressionRatio(" Please schedule the quarterly review meeting for next Thursday afternoon."), 2.4f);
    std::string loop;
    for (int i = 0; i < 20; ++i)
        loop += " I'm going to go to the store.";
    EXPECT_GT(rules::compressionRatio(loop), 2.4f);
    // Empty text has ratio 0 instead of dividing by a compressed length.
    EXPECT_EQ(rules::compressionRatio(""), 0.0f);
}

// Measured on the text without its surrounding spaces, as the decoded text of a window always
// begins with one. "hello world" deflates to 11 fixed-Huffman literals: 3 + 88 + 7 bits = 13 bytes,
// plus zlib's 2-byte header and 4-byte checksum = 19.
TEST(FallbackRules, compressionRatioIsOfTheStrippedText)
{
    const struct {
        const char* text;
        float ratio;
    } cases[] = {
        {"hello world", 11.0f / 19.0f},
        {" hello world", 11.0f / 19.0f},
        {"\n hello world \t", 11.0f / 19.0f},
        {" a", 1.0f / 9.0f}, // one literal: 3 + 8 + 7 bits = 3 bytes, + 6
        {"   ", 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(rules::compressionRatio(c.text), c.ratio) << '"' << c.text << '"';
}

TEST(TimestampRules, nonSpeechTokensAreSymbolsAndNotes)
{
    // Token ids follow the list order, so "a" is 0, "hello" is 5 and ":" is 9.
    const Vocabulary custom(51865, {"a", "[", " [", " -", " '", "hello", "\xe2\x99", " \xe2\x99\xaa", "((", ":"});
    auto found = custom.nonSpeechTokens();
    std::sort(found.begin(), found.end());
    // "[", " [", " -", " '", the first piece of the bare note, the note after a space, "((", ":"
    EXPECT_EQ(found, (std::vector<Token>{1, 2, 3, 4, 6, 7, 8, 9}));
    EXPECT_EQ(custom.find("hello"), 5);
    // Lookup of a missing string yields an empty result rather than a token.
    EXPECT_FALSE(custom.find("absent"));
}
