// Trained models on speech made by espeak-ng. Slow (half a minute or more), so it has its own executable.
#include "SpeechTestSupport.h"
#include "speech/AudioDecoder.h"
#include "speech/SpeechError.h"
#include "speech/Transcriber.h"
#include "speech/WhisperModel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

using namespace tolvane::speech;

namespace {

const std::vector<test::Sentence>& sentences = test::heldOutSentences();

class RealSpeech : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory = std::filesystem::temp_directory_path() / ("tolvane-speech-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        audio = test::speakHeldOutSentences(directory.string());
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(directory); }

    void SetUp() override
    {
        for (const auto& samples : audio)
            ASSERT_FALSE(samples.empty()) << "espeak-ng or sox failed";
    }

    static std::shared_ptr<const WhisperModel> model(const std::string& path)
    {
        static std::map<std::string, std::shared_ptr<const WhisperModel>> cache;
        auto& entry = cache[path];
        if (!entry)
            entry = WhisperModel::load(path);
        return entry;
    }

    // English word error rate over the English sentences, with the language given.
    static double englishWordErrorRate(const std::string& file, int beamSize = 1)
    {
        DecodingOptions options;
        options.language = "en";
        options.beamSize = beamSize;
        Transcriber transcriber(model(file), options);
        int errors = 0, words = 0;
        for (std::size_t i = 0; i < std::size(sentences); ++i) {
            if (std::string(sentences[i].language) != "en")
                continue;
            const auto reference = test::normalizedWords(sentences[i].text);
            const auto result = transcriber.transcribe(audio[i]);
            const int e = test::wordErrors(reference, test::normalizedWords(result.text));
            if (e > 0)
                std::printf("[%s] %d error(s): %s\n", name(file).c_str(), e, result.text.c_str());
            errors += e;
            words += static_cast<int>(reference.size());
        }
        const double rate = static_cast<double>(errors) / words;
        std::printf("[%s] beam %d: English word error rate %.1f %% (%d of %d words)\n", name(file).c_str(), beamSize,
                    rate * 100, errors, words);
        return rate;
    }

    static std::string name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

    static inline std::filesystem::path directory;
    static inline std::vector<std::vector<float>> audio;
};

} // namespace

TEST_F(RealSpeech, tinyHalfPrecisionWordErrorRate)
{
    TOLVANE_FIND_MODEL(tiny, "ggml-tiny.bin");
    EXPECT_LE(englishWordErrorRate(tiny), 0.25);
}

TEST_F(RealSpeech, tinyQuantizedWordErrorRate)
{
    TOLVANE_FIND_MODEL(tiny, "ggml-tiny-q5_1.bin");
    EXPECT_LE(englishWordErrorRate(tiny), 0.25);
}

TEST_F(RealSpeech, baseWordErrorRate)
{
    TOLVANE_FIND_MODEL(base, "ggml-base-q5_1.bin", "ggml-base.bin");
    EXPECT_LE(englishWordErrorRate(base), 0.15);
}

// Beam search finds transcripts at least as good as greedy decoding's; the time per clip of both is
// printed for the record.
TEST_F(RealSpeech, beamSearchWordErrorRate)
{
    TOLVANE_FIND_MODEL(tiny, "ggml-tiny.bin", "ggml-tiny-q5_1.bin");
    const auto seconds = [](auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double greedy = 0, beam = 0;
    const double greedyTime = seconds([&] { greedy = englishWordErrorRate(tiny, 1); });
    const double beamTime = seconds([&] { beam = englishWordErrorRate(tiny, 5); });
    std::printf("[%s] per clip: greedy %.2f s, beam 5 %.2f s\n", name(tiny).c_str(), greedyTime / 8, beamTime / 8);
    // One word of slack in the 96 of the English sentences: beam search may trade a word.
    EXPECT_LE(beam, greedy + 1.0 / 96 + 1e-9);
}

// Without a language code the first window's language token decides; English and Spanish must
// be recognised, and the transcript must then be in that language.
TEST_F(RealSpeech, detectsEnglishAndSpanish)
{
    TOLVANE_FIND_MODEL(base, "ggml-base-q5_1.bin", "ggml-base.bin");
    TOLVANE_FIND_MODEL(tiny, "ggml-tiny.bin", "ggml-tiny-q5_1.bin");
    for (const std::string& file : {base, tiny}) {
        Transcriber transcriber(model(file), DecodingOptions{});
        for (std::size_t i = 0; i < std::size(sentences); ++i) {
            const std::string language = sentences[i].language;
            // The whole transcription for base's Spanish; the detection step alone elsewhere (the
            // English sentences are transcribed by the word error rate tests).
            const bool full = file == base && language == "es";
            TranscriptionResult result;
            if (full) {
                result = transcriber.transcribe(audio[i]);
            } else {
                const auto guess = transcriber.detectLanguage(audio[i]);
                result.language = guess.code;
                result.languageProbability = guess.probability;
            }
            std::printf("[%s] %s -> %s (p %.2f): %s\n", name(file).c_str(), language.c_str(), result.language.c_str(),
                        result.languageProbability, result.text.c_str());
            if (language == "en" || language == "es") {
                EXPECT_EQ(result.language, language) << file << ": " << sentences[i].text;
            }
        }
    }
}

// Timestamps: the segments tile the speech in order, within its duration.
TEST_F(RealSpeech, segmentsCoverTheSpeech)
{
    TOLVANE_FIND_MODEL(base, "ggml-base-q5_1.bin", "ggml-base.bin");
    DecodingOptions options;
    options.language = "en";
    Transcriber transcriber(model(base), options);
    const auto& samples = audio[0];
    const auto result = transcriber.transcribe(samples);
    ASSERT_FALSE(result.segments.empty());
    double previousEnd = 0;
    for (const auto& segment : result.segments) {
        EXPECT_GE(segment.start, previousEnd - 1e-9);
        EXPECT_GT(segment.end, segment.start);
        EXPECT_GE(segment.tokens.front(), model(base)->vocabulary().timestampBegin());
        previousEnd = segment.end;
    }
    EXPECT_NEAR(previousEnd, samples.size() / 16000.0, 1.5);
}

namespace {

std::vector<float> concatenated(std::initializer_list<const std::vector<float>*> parts)
{
    std::vector<float> out;
    for (const auto* part : parts)
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

// Plucked notes of a melody: loud, changing and tonal.
std::vector<float> melody(double seconds)
{
    const double notes[] = {261.6, 329.6, 392.0, 523.3, 392.0, 329.6};
    std::vector<float> out(static_cast<std::size_t>(seconds * sampleRate));
    const std::size_t noteLength = sampleRate * 35 / 100;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double f = notes[(i / noteLength) % std::size(notes)];
        const double t = static_cast<double>(i % noteLength) / sampleRate;
        out[i] = static_cast<float>(0.4 * std::exp(-6 * t) * (std::sin(2 * M_PI * f * t) + 0.3 * std::sin(4 * M_PI * f * t)));
    }
    return out;
}

std::vector<float> steadyTone(double seconds)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * sampleRate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / sampleRate));
    return out;
}

std::vector<float> lowNoise(double seconds)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * sampleRate));
    uint32_t state = 12345;
    for (auto& s : out) {
        state = state * 1664525u + 1013904223u;
        s = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.02f; // about -45 dBFS
    }
    return out;
}

} // namespace

// Nothing is invented where nobody speaks, with the engine's options and with both models.
TEST_F(RealSpeech, noTextWithoutSpeech)
{
    TOLVANE_FIND_MODEL(tiny, "ggml-tiny.bin", "ggml-tiny-q5_1.bin");
    TOLVANE_FIND_MODEL(base, "ggml-base-q5_1.bin", "ggml-base.bin");
    const std::vector<float> shortSilence(2 * sampleRate, 0.0f), longSilence(120 * sampleRate, 0.0f);
    const auto noise = lowNoise(5), tone = steadyTone(3), notes = melody(6);
    const std::pair<const char*, const std::vector<float>*> inputs[] = {
        {"2 s of silence", &shortSilence}, {"120 s of silence", &longSilence}, {"low noise", &noise},
        {"a steady tone", &tone},          {"a melody", &notes},
    };
    for (const std::string& file : {tiny, base}) {
        DecodingOptions options;
        options.suppressNonSpeech = true; // as the on-device engine decodes
        Transcriber transcriber(model(file), options);
        for (const auto& [what, samples] : inputs) {
            const auto result = transcriber.transcribe(*samples);
            int decoded = 0;
            for (const auto& w : result.windows)
                decoded += w.attempts.empty() ? 0 : 1;
            std::printf("[%s] %s: \"%s\" (%d of %zu windows decoded)\n", name(file).c_str(), what, result.text.c_str(),
                        decoded, result.windows.size());
            EXPECT_EQ(result.text, "") << name(file) << ", " << what;
        }
    }
}

// A long pause between two sentences loses neither: the silent window is skipped, the words on both
// sides are transcribed.
TEST_F(RealSpeech, speechAroundALongPauseIsKept)
{
    TOLVANE_FIND_MODEL(tiny, "ggml-tiny.bin", "ggml-tiny-q5_1.bin");
    const std::vector<float> pause(40 * sampleRate, 0.0f);
    const auto samples = concatenated({&audio[1], &pause, &audio[7]});
    DecodingOptions options;
    options.language = "en";
    options.suppressNonSpeech = true;
    const auto result = Transcriber(model(tiny), options).transcribe(samples);
    std::printf("[%s] %s\n", name(tiny).c_str(), result.text.c_str());
    auto reference = test::normalizedWords(sentences[1].text);
    const auto second = test::normalizedWords(sentences[7].text);
    reference.insert(reference.end(), second.begin(), second.end());
    EXPECT_LE(test::wordErrors(reference, test::normalizedWords(result.text)), 3) << result.text;
    const auto words = test::normalizedWords(result.text);
    EXPECT_NE(std::find(words.begin(), words.end(), "platform"), words.end()) << result.text;
    EXPECT_NE(std::find(words.begin(), words.end(), "umbrella"), words.end()) << result.text;
}

// The last words of a clip are kept. Tiny ends the only window of this sentence on a segment it
// opens before "design team" and leaves empty; decoded alone, that short tail was heard as "video
// to the live team" and dropped as no speech. As a dictation (trailing quiet trimmed) and with
// more quiet after it than the recording has.
TEST_F(RealSpeech, lastWordsOfTheClipAreKept)
{
    TOLVANE_FIND_MODEL(tiny, "ggml-tiny.bin");
    const char* text = "Please schedule the quarterly review meeting for next Thursday afternoon and invite the whole design team.";
    const auto clip = test::speak("en-us", text, directory.string());
    ASSERT_FALSE(clip.empty()) << "espeak-ng or sox failed";
    const std::vector<float> quiet(sampleRate * 6 / 5, 0.0f);
    const auto clipAndQuiet = concatenated({&clip, &quiet});
    const struct {
        const char* name;
        const std::vector<float>* samples;
        bool trim;
    } cases[] = {{"trimmed as a dictation", &clip, true}, {"1.2 s of quiet after it", &clipAndQuiet, false}};
    const auto reference = test::normalizedWords(text);
    for (const auto& c : cases) {
        DecodingOptions options;
        options.language = "en";
        options.suppressNonSpeech = true; // the dictation engine's options
        options.trimTrailingNonSpeech = c.trim;
        const auto result = Transcriber(model(tiny), options).transcribe(*c.samples);
        std::printf("[%s] %s: %s (%zu windows)\n", name(tiny).c_str(), c.name, result.text.c_str(), result.windows.size());
        const auto words = test::normalizedWords(result.text);
        ASSERT_GE(words.size(), 2u) << c.name;
        EXPECT_EQ(std::vector(words.end() - 2, words.end()), std::vector<std::string>({"design", "team"})) << c.name;
        EXPECT_LE(test::wordErrors(reference, words), 1) << c.name << ": " << result.text; // "a quarterly"
    }
}

// The list of symbol and note tokens that are never sampled, built from the tokens' bytes as the
// tokenizer would encode them; the model files store some tokens with their bytes lost.
TEST(RealVocabulary, nonSpeechTokensOfTheMultilingualVocabulary)
{
    TOLVANE_FIND_MODEL(tiny, "ggml-tiny.bin", "ggml-tiny-q5_1.bin", "ggml-base-q5_1.bin", "ggml-base.bin");
    const auto model = WhisperModel::load(tiny);
    const std::vector<Token> expected{
        1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
        59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
        893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
        3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
        12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
        26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
    EXPECT_EQ(model->vocabulary().nonSpeechTokens(), expected);
    // The bytes restored by their place in the table: the lone byte 0xa1 and the first two bytes of "♪".
    EXPECT_EQ(model->vocabulary().bytes(94), "\xa1");
    EXPECT_EQ(model->vocabulary().decodeText({3268, 103}), "\xe2\x99\xaa"); // 103: the byte 0xaa
}

namespace {

bool containsWord(const std::string& text, const std::string& word)
{
    const auto words = test::normalizedWords(text);
    return std::find(words.begin(), words.end(), test::normalizedWords(word).front()) != words.end();
}

} // namespace

// With the user's words as the initial prompt the names come out as written there, and no
// sentence, with names or without, gets more word errors than it has without the prompt.
TEST_F(RealSpeech, vocabularySpellsNamesAndMakesNoSentenceWorse)
{
    TOLVANE_FIND_MODEL(base, "ggml-base-q5_1.bin", "ggml-base.bin");
    std::vector<std::string> texts;
    std::vector<std::vector<float>> clips;
    const auto& namesSentences = test::namesSentences();
    for (const auto& sentence : namesSentences) {
        texts.emplace_back(sentence.text);
        clips.push_back(test::speak("en-us", sentence.text, directory.string()));
        ASSERT_FALSE(clips.back().empty()) << "espeak-ng or sox failed";
    }
    for (std::size_t i = 0; i < sentences.size(); ++i)
        if (std::string(sentences[i].language) == "en") {
            texts.emplace_back(sentences[i].text);
            clips.push_back(audio[i]);
        }

    DecodingOptions options;
    options.language = "en";
    options.suppressNonSpeech = true;
    Transcriber plain(model(base), options);
    options.initialPrompt = test::namesVocabulary;
    Transcriber prompted(model(base), options);
    int namesWithout = 0, namesWith = 0, total = 0;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const auto reference = test::normalizedWords(texts[i]);
        const std::string without = plain.transcribe(clips[i]).text;
        const std::string with = prompted.transcribe(clips[i]).text;
        const int errorsWithout = test::wordErrors(reference, test::normalizedWords(without));
        const int errorsWith = test::wordErrors(reference, test::normalizedWords(with));
        std::printf("[%s] %d -> %d error(s)\n  without:%s\n  with:   %s\n", name(base).c_str(), errorsWithout, errorsWith,
                    without.c_str(), with.c_str());
        EXPECT_LE(errorsWith, errorsWithout) << texts[i];
        if (i >= namesSentences.size())
            continue;
        for (const char* spelled : namesSentences[i].names) {
            ++total;
            namesWithout += containsWord(without, spelled) ? 1 : 0;
            namesWith += containsWord(with, spelled) ? 1 : 0;
            EXPECT_TRUE(containsWord(with, spelled)) << spelled << " in: " << with;
        }
    }
    std::printf("[%s] names right: %d of %d without the vocabulary, %d with it\n", name(base).c_str(), namesWithout,
                total, namesWith);
    EXPECT_LT(namesWithout, total / 2); // the sentences do test the vocabulary
}

// "Auto-detect among": a German sentence that the model takes for another language when it may
// choose any is German when it chooses between English and German.
TEST_F(RealSpeech, detectionAmongTheUsersLanguages)
{
    TOLVANE_FIND_MODEL(base, "ggml-base-q5_1.bin", "ggml-base.bin");
    const auto clip = test::speak("de", "Heute ist das Wetter schön.", directory.string());
    ASSERT_FALSE(clip.empty()) << "espeak-ng or sox failed";
    DecodingOptions options;
    const LanguageGuess any = Transcriber(model(base), options).detectLanguage(clip);
    options.languageCandidates = {"en", "de"};
    options.suppressNonSpeech = true;
    Transcriber among(model(base), options);
    const auto result = among.transcribe(clip);
    std::printf("[%s] any language: %s (p %.2f); among en, de: %s (p %.2f): %s\n", name(base).c_str(), any.code.c_str(),
                any.probability, result.language.c_str(), result.languageProbability, result.text.c_str());
    EXPECT_NE(any.code, "de"); // the fault this guards against
    EXPECT_EQ(result.language, "de");
    EXPECT_EQ(among.detectLanguage(clip).code, "de");
}
