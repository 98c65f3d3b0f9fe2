// Trained models on speech made by espeak-ng. Slow (half a minute or more), so it has its own executable.
#include "SpeechTestSupport.h"
#include "speech/SpeechError.h"
#include "speech/Transcriber.h"
#include "speech/WhisperModel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace tolvane::speech;

namespace {

struct Sentence {
    const char* voice;
    const char* language;
    const char* text; // numbers written as words, so that they compare with the transcript
};

const Sentence sentences[] = {
    {"en-us", "en", "Please schedule the quarterly review meeting for next Thursday afternoon and invite the whole design team."},
    {"en-us", "en", "The train to the airport leaves from platform four every twenty minutes."},
    {"en-us", "en", "Could you send me the updated report before the end of the day?"},
    {"en-us", "en", "My sister bought a small house near the river last summer."},
    {"en-us", "en", "Remember to water the plants and feed the cat while I am away."},
    {"en-us", "en", "The library will be closed on Monday for the public holiday."},
    {"en-us", "en", "We need three more chairs for the meeting room upstairs."},
    {"en-us", "en", "He forgot his umbrella and walked home in the rain."},
    {"es", "es", "El tren sale de la estación a las ocho de la mañana."},
    {"es", "es", "Me gustaría reservar una mesa para dos personas esta noche."},
    {"de", "de", "Ich möchte morgen früh mit dem Zug nach Berlin fahren."},
    {"de", "de", "Das Wetter ist heute sehr schön und warm."},
    {"fr", "fr", "Je voudrais réserver une chambre pour deux nuits."},
    {"fr", "fr", "Le musée est fermé le lundi matin."},
};

class RealSpeech : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory = std::filesystem::temp_directory_path() / ("tolvane-speech-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        for (const auto& sentence : sentences)
            audio.push_back(test::speak(sentence.voice, sentence.text, directory.string()));
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(directory); }

    void SetUp() override
    {
        for (const auto& samples : audio)
            ASSERT_FALSE(samples.empty()) << "espeak-ng or sox failed";
    }

    static std::shared_ptr<const WhisperModel> model(const std::string& file)
    {
        static std::map<std::string, std::shared_ptr<const WhisperModel>> cache;
        auto& entry = cache[file];
        if (!entry)
            entry = WhisperModel::load(test::modelsDir() + "/" + file);
        return entry;
    }

    // English word error rate over the English sentences, with the language given.
    static double englishWordErrorRate(const std::string& file)
    {
        DecodingOptions options;
        options.language = "en";
        Transcriber transcriber(model(file), options);
        int errors = 0, words = 0;
        for (std::size_t i = 0; i < std::size(sentences); ++i) {
            if (std::string(sentences[i].language) != "en")
                continue;
            const auto reference = test::normalizedWords(sentences[i].text);
            const auto result = transcriber.transcribe(audio[i]);
            const int e = test::wordErrors(reference, test::normalizedWords(result.text));
            if (e > 0)
                std::printf("[%s] %d error(s): %s\n", file.c_str(), e, result.text.c_str());
            errors += e;
            words += static_cast<int>(reference.size());
        }
        const double rate = static_cast<double>(errors) / words;
        std::printf("[%s] English word error rate %.1f %% (%d of %d words)\n", file.c_str(), rate * 100, errors, words);
        return rate;
    }

    static inline std::filesystem::path directory;
    static inline std::vector<std::vector<float>> audio;
};

} // namespace

TEST_F(RealSpeech, tinyHalfPrecisionWordErrorRate)
{
    EXPECT_LE(englishWordErrorRate("ggml-tiny.bin"), 0.25);
}

TEST_F(RealSpeech, tinyQuantizedWordErrorRate)
{
    EXPECT_LE(englishWordErrorRate("ggml-tiny-q5_1.bin"), 0.25);
}

TEST_F(RealSpeech, baseWordErrorRate)
{
    EXPECT_LE(englishWordErrorRate("ggml-base-q5_1.bin"), 0.15);
}

// Without a language code the first window's language token decides; English and Spanish must
// be recognised, and the transcript must then be in that language.
TEST_F(RealSpeech, detectsEnglishAndSpanish)
{
    for (const char* file : {"ggml-base-q5_1.bin", "ggml-tiny.bin"}) {
        Transcriber transcriber(model(file), DecodingOptions{});
        for (std::size_t i = 0; i < std::size(sentences); ++i) {
            const std::string language = sentences[i].language;
            // The whole transcription for base's Spanish; the detection step alone elsewhere (the
            // English sentences are transcribed by the word error rate tests).
            const bool full = std::string(file) == "ggml-base-q5_1.bin" && language == "es";
            TranscriptionResult result;
            if (full) {
                result = transcriber.transcribe(audio[i]);
            } else {
                const auto guess = transcriber.detectLanguage(audio[i]);
                result.language = guess.code;
                result.languageProbability = guess.probability;
            }
            std::printf("[%s] %s -> %s (p %.2f): %s\n", file, language.c_str(), result.language.c_str(),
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
    DecodingOptions options;
    options.language = "en";
    Transcriber transcriber(model("ggml-base-q5_1.bin"), options);
    const auto& samples = audio[0];
    const auto result = transcriber.transcribe(samples);
    ASSERT_FALSE(result.segments.empty());
    double previousEnd = 0;
    for (const auto& segment : result.segments) {
        EXPECT_GE(segment.start, previousEnd - 1e-9);
        EXPECT_GT(segment.end, segment.start);
        EXPECT_GE(segment.tokens.front(), model("ggml-base-q5_1.bin")->vocabulary().timestampBegin());
        previousEnd = segment.end;
    }
    EXPECT_NEAR(previousEnd, samples.size() / 16000.0, 1.5);
}

// One second of silence and of low noise: every model must judge them as no speech; what text
// remains depends on the thresholds and is printed for the record.
TEST_F(RealSpeech, silenceAndLowNoise)
{
    std::vector<float> silence(16000, 0.0f), noise(16000);
    uint32_t state = 12345;
    for (auto& s : noise) {
        state = state * 1664525u + 1013904223u;
        s = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.02f; // about -50 dBFS
    }
    for (const char* file : {"ggml-tiny.bin", "ggml-tiny-q5_1.bin", "ggml-base-q5_1.bin"}) {
        for (const auto& [name, samples] : {std::pair{"silence", &silence}, std::pair{"low noise", &noise}}) {
            Transcriber transcriber(model(file), DecodingOptions{});
            const auto result = transcriber.transcribe(*samples);
            ASSERT_EQ(result.windows.size(), 1u);
            EXPECT_GT(result.windows[0].noSpeechProb, 0.6) << file << " " << name;
            std::printf("[%s] %s: \"%s\" (no-speech %.2f, avg log-prob %.2f, %s)\n", file, name, result.text.c_str(),
                        result.windows[0].noSpeechProb, result.windows[0].avgLogProb,
                        result.windows[0].skipped ? "skipped" : "kept");
        }
    }
}
