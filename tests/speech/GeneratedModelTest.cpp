// Decoding paths on small random-weight models: what can be checked without trained weights.
#include "TestModelWriter.h"
#include "speech/MelSpectrogram.h"
#include "speech/Transcriber.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvane::speech;

namespace {

std::shared_ptr<const WhisperModel> randomModel(int vocabularySize = 51865, uint32_t seed = 7)
{
    testmodel::TestModelSpec dims;
    dims.vocabularySize = vocabularySize;
    dims.vocabularyListed = std::min(dims.vocabularyListed, vocabularySize);
    dims.seed = seed;
    dims.textLayers = 2;
    const auto bytes = makeTestModel(dims);
    MemoryByteSource source(bytes);
    return WhisperModel::load(source);
}

std::vector<float> noise(double seconds, uint32_t seed = 1)
{
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (auto& s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    return samples;
}

// Random weights and steady noise: the voice gate would skip every window these tests decode.
DecodingOptions ungated()
{
    DecodingOptions options;
    options.skipSilence = false;
    return options;
}

std::vector<std::vector<Token>> allAttempts(const TranscriptionResult& result)
{
    std::vector<std::vector<Token>> out;
    for (const auto& w : result.windows)
        out.insert(out.end(), w.attempts.begin(), w.attempts.end());
    return out;
}

} // namespace

TEST(GeneratedModel, sameInputSameOutput)
{
    const auto model = randomModel();
    const auto samples = noise(3);
    DecodingOptions options = ungated();
    options.sampleLength = 24;
    const auto first = Transcriber(model, options).transcribe(samples);
    Transcriber reused(model, options);
    reused.transcribe(noise(2, 99));
    const auto second = reused.transcribe(samples);
    ASSERT_FALSE(allAttempts(first).empty());
    EXPECT_EQ(allAttempts(first), allAttempts(second)); // sampling above 0 included: it is seeded
    EXPECT_EQ(first.text, second.text);

    DecodingOptions twoThreads = options, oneThread = options;
    oneThread.threads = 1;
    EXPECT_EQ(allAttempts(Transcriber(model, oneThread).transcribe(samples)), allAttempts(first));
    (void)twoThreads;
}

// Thresholds that every attempt fails walk through all temperatures, 0.0 to 1.0 in steps of 0.2;
// thresholds that pass stop at the first; --no-fallback makes one pass whatever they say.
TEST(GeneratedModel, temperatureFallbackFollowsTheThresholds)
{
    const auto model = randomModel();
    const auto samples = noise(2);
    DecodingOptions failing = ungated();
    failing.sampleLength = 16;
    failing.logProbThreshold = 100.0f; // no average log-probability reaches it
    failing.noSpeechThreshold.reset();
    auto result = Transcriber(model, failing).transcribe(samples);
    ASSERT_EQ(result.windows.size(), 1u);
    const std::vector<float> all{0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    ASSERT_EQ(result.windows[0].temperatures.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_NEAR(result.windows[0].temperatures[i], all[i], 1e-6);
    for (const auto& s : result.segments)
        EXPECT_NEAR(s.temperature, 1.0f, 1e-6);

    DecodingOptions passing = failing;
    passing.logProbThreshold = -1e9f;
    passing.compressionRatioThreshold.reset();
    passing.firstTokenLogProbThreshold.reset();
    EXPECT_EQ(Transcriber(model, passing).transcribe(samples).windows[0].temperatures.size(), 1u);

    DecodingOptions single = failing;
    single.fallback = false;
    EXPECT_EQ(Transcriber(model, single).transcribe(samples).windows[0].temperatures.size(), 1u);

    DecodingOptions firstToken = passing;
    firstToken.firstTokenLogProbThreshold = 100.0f;
    EXPECT_EQ(Transcriber(model, firstToken).transcribe(samples).windows[0].temperatures.size(), 6u);
}

// A window judged silent is skipped: no segment, no text, and no fallback either.
TEST(GeneratedModel, noSpeechWindowsAreSkipped)
{
    const auto model = randomModel();
    DecodingOptions options = ungated();
    options.sampleLength = 16;
    options.noSpeechThreshold = -1.0f;  // every window counts as silent...
    options.logProbThreshold = 100.0f;  // ...and no text is confident enough to override it
    const auto result = Transcriber(model, options).transcribe(noise(2));
    ASSERT_EQ(result.windows.size(), 1u);
    EXPECT_TRUE(result.windows[0].skipped);
    EXPECT_EQ(result.windows[0].temperatures.size(), 1u);
    EXPECT_TRUE(result.segments.empty());
    EXPECT_EQ(result.text, "");
    EXPECT_GE(result.windows[0].noSpeechProb, 0.0f);
    EXPECT_LE(result.windows[0].noSpeechProb, 1.0f);

    options.fallback = false; // a single pass never skips
    EXPECT_FALSE(Transcriber(model, options).transcribe(noise(2)).windows[0].skipped);
}

TEST(GeneratedModel, languageIsDetectedOrGiven)
{
    const auto model = randomModel();
    const auto& v = model->vocabulary();
    DecodingOptions options = ungated();
    options.sampleLength = 8;
    options.fallback = false;
    const auto detected = Transcriber(model, options).transcribe(noise(1));
    const auto token = v.languageToken(detected.language);
    ASSERT_TRUE(token.has_value()) << detected.language;
    EXPECT_EQ(detected.windows[0].prompt, (std::vector<Token>{v.startOfTranscript(), *token, v.transcribe()}));
    EXPECT_GT(detected.languageProbability, 0.0f);
    EXPECT_EQ(Transcriber(model, options).detectLanguage(noise(1)).code, detected.language);

    options.language = "de";
    options.timestamps = false;
    const auto given = Transcriber(model, options).transcribe(noise(1));
    EXPECT_EQ(given.language, "de");
    EXPECT_EQ(given.windows[0].prompt,
              (std::vector<Token>{v.startOfTranscript(), *v.languageToken("de"), v.transcribe(), v.noTimestamps()}));

    options.language = "xx";
    EXPECT_THROW(Transcriber(model, options), SpeechError);

    // An English-only vocabulary has no language or task tokens in its prompt.
    const auto english = randomModel(51864);
    DecodingOptions plain = ungated();
    plain.sampleLength = 8;
    plain.fallback = false;
    const auto result = Transcriber(english, plain).transcribe(noise(1));
    EXPECT_EQ(result.language, "en");
    EXPECT_EQ(result.windows[0].prompt, (std::vector<Token>{english->vocabulary().startOfTranscript()}));
}

// Long audio is decoded window by window: each window starts where the previous one's
// timestamps said, windows advance, segments stay inside the audio, and later windows are
// prompted with the earlier text.
TEST(GeneratedModel, longAudioIsSeekedThroughWindowByWindow)
{
    const auto model = randomModel(51865, 3);
    const auto& v = model->vocabulary();
    DecodingOptions options = ungated();
    options.sampleLength = 12;
    options.fallback = false;
    const double seconds = 65.0;
    const auto result = Transcriber(model, options).transcribe(noise(seconds));
    ASSERT_GE(result.windows.size(), 3u);
    EXPECT_EQ(result.windows[0].seek, 0);
    for (std::size_t i = 1; i < result.windows.size(); ++i)
        EXPECT_GT(result.windows[i].seek, result.windows[i - 1].seek);
    EXPECT_LT(result.windows.back().seek, static_cast<int>(seconds * 100));
    double previousStart = 0;
    for (const auto& s : result.segments) {
        EXPECT_GE(s.start, previousStart);
        EXPECT_LE(s.end, seconds + 30.0);
        previousStart = s.start;
    }
    bool prompted = false;
    for (std::size_t i = 1; i < result.windows.size(); ++i)
        prompted = prompted || result.windows[i].prompt.front() == v.startOfPrevious();
    EXPECT_EQ(prompted, !result.segments.empty());
    for (const auto& attempt : allAttempts(result))
        EXPECT_LE(attempt.size(), 12u);
}

TEST(GeneratedModel, cancellationStopsTheTranscription)
{
    const auto model = randomModel();
    DecodingOptions options = ungated();
    int asked = 0;
    options.isCancelled = [&] { return ++asked > 3; };
    try {
        Transcriber(model, options).transcribe(noise(2));
        FAIL() << "not cancelled";
    } catch (const SpeechError& error) {
        EXPECT_EQ(error.kind(), SpeechError::Kind::cancelled);
    }
}

// The user's words condition decoding as Whisper's initial prompt does: the start-of-previous
// token and the prompt's tokens precede the start of the transcript, at most the decoder's
// 223 latest ones, and the next window is conditioned on them with the text decoded so far.
TEST(GeneratedModel, initialPromptComesBeforeTheTranscript)
{
    const auto model = randomModel(51865, 3);
    const auto& v = model->vocabulary();
    DecodingOptions options = ungated();
    options.sampleLength = 12;
    options.fallback = false;
    options.language = "en";
    const std::vector<Token> start{v.startOfTranscript(), *v.languageToken("en"), v.transcribe()};

    // This vocabulary holds the single characters '!' to '~' and no space.
    options.initialPrompt = "  Zed\n";
    auto result = Transcriber(model, options).transcribe(noise(1));
    std::vector<Token> expected{v.startOfPrevious(), *v.find("Z"), *v.find("e"), *v.find("d")};
    expected.insert(expected.end(), start.begin(), start.end());
    EXPECT_EQ(result.windows[0].prompt, expected);

    std::string letters;
    std::vector<Token> letterTokens;
    for (int i = 0; i < 300; ++i) {
        const char letter = static_cast<char>('a' + i % 26);
        letters += std::string(" ") + letter;
        letterTokens.push_back(*v.find(std::string(1, letter)));
    }
    options.initialPrompt = letters;
    result = Transcriber(model, options).transcribe(noise(1));
    const auto& prompt = result.windows[0].prompt;
    ASSERT_EQ(prompt.size(), 1 + 223 + start.size());
    EXPECT_EQ(std::vector<Token>(prompt.begin() + 1, prompt.begin() + 224),
              std::vector<Token>(letterTokens.end() - 223, letterTokens.end()));

    for (const char* none : {"", " \n\t "}) {
        options.initialPrompt = none;
        EXPECT_EQ(Transcriber(model, options).transcribe(noise(1)).windows[0].prompt, start) << '"' << none << '"';
    }

    options.initialPrompt = "Zed";
    result = Transcriber(model, options).transcribe(noise(65));
    ASSERT_GE(result.windows.size(), 2u);
    const auto& second = result.windows[1].prompt;
    ASSERT_GE(second.size(), 4u);
    EXPECT_EQ(std::vector<Token>(second.begin(), second.begin() + 4), (std::vector<Token>{expected.begin(), expected.begin() + 4}));
}

// "Auto-detect among": only the candidates' probabilities are compared, and they sum to one.
TEST(GeneratedModel, detectionAmongCandidateLanguages)
{
    const auto model = randomModel();
    DecodingOptions options = ungated();
    const auto samples = noise(1);
    const LanguageGuess any = Transcriber(model, options).detectLanguage(samples);
    // Two languages other than the overall favourite: one of them wins, with at least half the
    // probability of the two.
    std::vector<std::string> others;
    for (const auto code : whisperLanguageCodes())
        if (code != any.code && others.size() < 2 && code != "yue")
            others.emplace_back(code);
    options.languageCandidates = others;
    const LanguageGuess among = Transcriber(model, options).detectLanguage(samples);
    EXPECT_TRUE(among.code == others[0] || among.code == others[1]) << among.code;
    EXPECT_GE(among.probability, 0.5f);

    options.languageCandidates = {any.code, others[0]};
    EXPECT_EQ(Transcriber(model, options).detectLanguage(samples).code, any.code);
    options.languageCandidates = {others[1]};
    const LanguageGuess single = Transcriber(model, options).detectLanguage(samples);
    EXPECT_EQ(single.code, others[1]);
    EXPECT_FLOAT_EQ(single.probability, 1.0f);
    options.sampleLength = 4;
    options.fallback = false;
    EXPECT_EQ(Transcriber(model, options).transcribe(samples).language, others[1]);

    options.languageCandidates = {"en", "xx"};
    EXPECT_THROW(Transcriber(model, options), SpeechError);
}
