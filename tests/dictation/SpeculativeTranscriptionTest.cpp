// The dictation controller with the real recorder on the test session's virtual microphone and the
// trained tiny model: text transcribed while the key is held is pasted when nothing was said after
// it, dropped when speech went on, and stopped with a cancelled dictation.
#include "DictationDoubles.h"

#include "audio/AudioRecordingService.h"
#include "dictation/DictationAdapters.h"
#include "dictation/KeyboardService.h"
#include "dictation/RecordingViewModel.h"
#include "dictation/TranscriptionSettings.h"
#include "platform/ModifierEvents.h"
#include "speech/SpeechTestSupport.h"
#include "support/MicrophoneFeeder.h"
#include "support/SessionFixture.h"
#include "support/TestModels.h"
#include "support/TestSupport.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"
#include "transcription/TranscriptionEngineManager.h"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

const QString aheadStarted = QStringLiteral("⚡ Transcribing");
const QString aheadReady = QStringLiteral("⚡ Text ready ahead of the release");
const QString aheadUsed = QStringLiteral("⚡ Using the text transcribed ahead of the release");
const QString aheadDropped = QStringLiteral("⚡ Speech went on: the early transcription is dropped");
const QString stoppedAtCancel = QStringLiteral("🚫 On-device inference stopped at the cancel");
const QString transcribed = QStringLiteral("✅ Whisper transcribed: ");

bool holdsWord(const QString& text, const std::string& word)
{
    const auto words = speech::test::normalizedWords(text.toStdString());
    return std::find(words.begin(), words.end(), word) != words.end();
}

const QString firstSentence = QStringLiteral("Please send the quarterly report to the whole team today.");
const QString lateSentence = QStringLiteral("The blue umbrella is still in the garden.");

int countStartingWith(const test::LogCapture& log, const QString& prefix)
{
    const QStringList messages = log.messages();
    return int(std::count_if(messages.begin(), messages.end(), [&](const QString& m) { return m.startsWith(prefix); }));
}

int countContaining(const test::LogCapture& log, const QString& part)
{
    const QStringList messages = log.messages();
    return int(std::count_if(messages.begin(), messages.end(), [&](const QString& m) { return m.contains(part); }));
}

class SpeculativeDictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOLVANE_FIND_MODEL(model, "ggml-tiny-q5_1.bin");
        ASSERT_TRUE(mic.isOpen()) << "needs the test session's virtual microphone";
        first = test::speechPcm(firstSentence);
        late = test::withoutTrailingQuiet(test::speechPcm(lateSentence)); // released right after it
        ASSERT_FALSE(first.isEmpty() || late.isEmpty()) << "needs espeak-ng and sox";
        mic.drain();
        fx.preferences.setString(TranscriptionEngineManager::modelPathKey, QString::fromStdString(model));
        fx.preferences.setString(QStringLiteral("transcriptionLanguage"), QStringLiteral("en"));
        manager = std::make_unique<TranscriptionEngineManager>(fx.preferences, fx.keychain, apiClient,
                                                               std::make_unique<OpenAIService>(fx.configuration));
        ASSERT_TRUE(test::waitUntil(
            [&] { return manager->onDeviceModelState().kind == OnDeviceModelState::Kind::ready; }, 60s))
            << manager->onDeviceModelState().message.toStdString();
        engines = std::make_unique<EnginesAdapter>(*manager);
        controller = std::make_unique<RecordingViewModel>(
            fakes.wire(keyboard, fx.preferences, engines.get(), std::make_unique<RecorderAdapter>(recorder)));
    }

    void press()
    {
        keyboard.handleFlagsChanged(ModifierFlag::fn);
        ASSERT_TRUE(test::waitUntil([&] { return recorder.isRecording(); }, 5s));
    }

    // Plays `pcm` into the microphone at real-time pace, from a helper thread.
    void speak(const QByteArray& pcm) { mic.play(pcm); }
    bool spoken() { return test::waitUntil([&] { return !mic.isPlaying(); }, 30s); }

    void releaseAndWaitForIdle()
    {
        keyboard.handleFlagsChanged(0);
        ASSERT_TRUE(test::waitUntil(
            [&] { return controller->recordingState().kind == RecordingState::Kind::idle; }, 60s));
    }

    QString pasted() const { return fakes.output.inserted.empty() ? QString() : fakes.output.inserted.back(); }

    // The first sentence was pasted from the one transcription made ahead of the release.
    void expectOnlyTheEarlyTextPasted(const test::LogCapture& log) const
    {
        ASSERT_EQ(fakes.output.inserted.size(), 1u);
        const auto reference = speech::test::normalizedWords(firstSentence.toStdString());
        const auto heard = speech::test::normalizedWords(pasted().toStdString());
        EXPECT_LE(speech::test::wordErrors(reference, heard), 1) << pasted().toStdString();
        EXPECT_TRUE(log.contains(aheadUsed));
        EXPECT_EQ(countStartingWith(log, aheadStarted), 1);
        EXPECT_EQ(countStartingWith(log, transcribed), 1);
    }

    test::SessionFixture fx;
    TolvaneAPIClient apiClient{*fx.session, fx.configuration, fx.preferences};
    std::unique_ptr<TranscriptionEngineManager> manager;
    std::unique_ptr<EnginesAdapter> engines;
    AudioRecordingService recorder{fx.preferences};
    KeyboardService keyboard{std::make_unique<test::NoDesktop>()};
    test::ScriptedCollaborators fakes;
    std::unique_ptr<RecordingViewModel> controller;
    test::MicrophoneFeeder mic;
    QByteArray first, late;
};

TEST_F(SpeculativeDictation, TextReadyBeforeTheReleaseIsPastedWhenOnlyQuietFollowed)
{
    const test::LogCapture log;
    press();
    speak(first + test::silencePcm(1.5));
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(aheadReady); }, 30s)) << "no text was made ahead";
    ASSERT_TRUE(spoken());
    releaseAndWaitForIdle();
    expectOnlyTheEarlyTextPasted(log);
}

TEST_F(SpeculativeDictation, EarlyTranscriptionStillRunningAtTheReleaseIsAwaitedNotRepeated)
{
    const test::LogCapture log;
    press();
    speak(first + test::silencePcm(0.6)); // the end is seen 0.3 s before the release
    ASSERT_TRUE(spoken());
    ASSERT_EQ(countStartingWith(log, aheadStarted), 1) << "the end of the speech was not seen before the release";
    releaseAndWaitForIdle();
    expectOnlyTheEarlyTextPasted(log);
}

TEST_F(SpeculativeDictation, SpeechAfterTheEndWasSeenDropsTheEarlyTextAndIsPasted)
{
    const test::LogCapture log;
    press();
    speak(first + test::silencePcm(1.0));
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(aheadReady); }, 30s)) << "no text was made ahead";
    ASSERT_TRUE(spoken());
    speak(late); // the microphone hears nothing in between
    ASSERT_TRUE(spoken());
    releaseAndWaitForIdle();

    ASSERT_EQ(fakes.output.inserted.size(), 1u);
    EXPECT_TRUE(log.contains(aheadDropped));
    EXPECT_FALSE(log.contains(aheadUsed));
    for (const std::string word : {"quarterly", "umbrella", "garden"})
        EXPECT_TRUE(holdsWord(pasted(), word)) << word << " missing from: " << pasted().toStdString();
}

TEST_F(SpeculativeDictation, CancelledDictationStopsTheEarlyTranscription)
{
    const test::LogCapture log;
    press();
    speak(first + test::silencePcm(1.0));
    ASSERT_TRUE(test::waitUntil([&] { return countStartingWith(log, aheadStarted) > 0; }, 30s));
    keyboard.handleFlagsChanged(ModifierFlag::fn | ModifierFlag::control); // cancels the recording
    EXPECT_TRUE(test::waitUntil([&] { return log.contains(stoppedAtCancel); }, 10s)) << "the early work ran on";
    EXPECT_TRUE(test::waitUntil(
        [&] { return controller->recordingState().kind == RecordingState::Kind::idle; }, 5s));
    keyboard.handleFlagsChanged(0);
    spoken();
    test::processEventsFor(300ms);
    EXPECT_TRUE(fakes.output.inserted.empty());
    EXPECT_FALSE(log.contains(aheadReady));
    EXPECT_EQ(countStartingWith(log, transcribed), 0);
}

// The early text is made with the user's words, languages and accuracy, exactly as the text at the
// release would be, and gets the replacements; words changed while the key is held make the
// release transcribe again with the new ones.
TEST_F(SpeculativeDictation, EarlyTextFollowsTheWordSettingsAndIsRedoneWhenTheyChange)
{
    fx.preferences.setString(speechPreferences::vocabularyKey, QStringLiteral("Quarterly report"));
    fx.preferences.setString(speechPreferences::accuracyKey, speechPreferences::accurate);
    fx.preferences.setString(speechPreferences::replacementsKey,
                             QString::fromUtf8(replacementsToJson({{"quarterly report", "Q-Report"}})));
    const QString withHints = QStringLiteral("ahead of the release, lang=en, beam=5, with vocabulary");
    {
        const test::LogCapture log;
        press();
        speak(first + test::silencePcm(1.5));
        ASSERT_TRUE(test::waitUntil([&] { return log.contains(aheadReady); }, 60s)) << "no text was made ahead";
        ASSERT_TRUE(spoken());
        releaseAndWaitForIdle();
        EXPECT_TRUE(log.contains(aheadUsed));
        EXPECT_EQ(countContaining(log, withHints), 1);
        EXPECT_TRUE(pasted().contains(QStringLiteral("Q-Report"))) << pasted().toStdString();
    }
    const test::LogCapture log;
    press();
    speak(first + test::silencePcm(1.5));
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(aheadReady); }, 60s)) << "no text was made ahead";
    fx.preferences.setString(speechPreferences::vocabularyKey, QStringLiteral("Quarterly report, Tolvane"));
    ASSERT_TRUE(spoken());
    releaseAndWaitForIdle();
    EXPECT_FALSE(log.contains(aheadUsed));
    EXPECT_EQ(countStartingWith(log, transcribed), 2) << "the release transcribes with the new words";
    EXPECT_TRUE(pasted().contains(QStringLiteral("Q-Report"))) << pasted().toStdString();
}

} // namespace
