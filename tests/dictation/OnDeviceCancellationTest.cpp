#include "DictationDoubles.h"

#include "account/KeychainService.h"
#include "core/PreferencesStore.h"
#include "dictation/DictationAdapters.h"
#include "dictation/KeyboardService.h"
#include "dictation/RecordingViewModel.h"
#include "platform/ModifierEvents.h"
#include "speech/SpeechError.h"
#include "support/TestModels.h"
#include "support/SessionFixture.h"
#include "support/TestSupport.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"
#include "transcription/TranscriptionEngineManager.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <cstdio>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

const QString stoppedLine = QStringLiteral("🚫 On-device inference stopped at the cancel");

QString trainedTinyModel() { return QString::fromStdString(test::findModel({"ggml-tiny-q5_1.bin"})); }

// About two minutes of speech by espeak-ng, as a WAV file (several windows, so that a cancel lands
// mid-way even on a fast machine); empty when it could not be made.
QString twoMinutesOfSpeech(const QTemporaryDir& dir)
{
    const QString paragraph = QStringLiteral(
        "The committee met on Monday to review the budget for the coming year. After a long discussion about "
        "travel costs, office supplies and the new laboratory equipment, the members agreed to postpone the final "
        "vote until the finance team has checked every figure again. Everyone was asked to send comments before "
        "the end of the week. ");
    const QString path = dir.filePath(QStringLiteral("speech.wav"));
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                                               QStringLiteral("150"), QStringLiteral("-w"), path,
                                               paragraph.repeated(6)});
    espeak.waitForFinished(120'000);
    if (espeak.exitCode() != 0)
        return {};
    QProcess soxi;
    soxi.start(QStringLiteral("soxi"), {QStringLiteral("-D"), path});
    soxi.waitForFinished(10'000);
    const double seconds = soxi.readAllStandardOutput().trimmed().toDouble();
    EXPECT_GT(seconds, 100.0) << "the speech is too short to show anything";
    return path;
}

struct Finished {
    bool done = false;
    std::exception_ptr failure;
    qint64 at = 0; // ms on the clock
};

QCoro::Task<> observe(QCoro::Task<TranscriptionOutcome> task, Finished& finished, const QElapsedTimer& clock)
{
    try {
        co_await task;
    } catch (...) {
        finished.failure = std::current_exception();
    }
    finished.at = clock.elapsed();
    finished.done = true;
}

bool isCancelled(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const speech::SpeechError& error) {
        return error.kind() == speech::SpeechError::Kind::cancelled;
    } catch (...) {
        return false;
    }
}

// The real engine manager with the trained tiny model chosen as the on-device model.
class OnDeviceCancellation : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOLVANE_FIND_MODEL(model, "ggml-tiny-q5_1.bin");
        speech = twoMinutesOfSpeech(fx.dir);
        ASSERT_FALSE(speech.isEmpty());
        fx.preferences.setString(TranscriptionEngineManager::modelPathKey, trainedTinyModel());
        manager = std::make_unique<TranscriptionEngineManager>(fx.preferences, fx.keychain, apiClient,
                                                               std::make_unique<OpenAIService>(fx.configuration));
        ASSERT_TRUE(test::waitUntil(
            [&] { return manager->onDeviceModelState().kind == OnDeviceModelState::Kind::ready; }, 60s))
            << manager->onDeviceModelState().message.toStdString();
    }

    test::SessionFixture fx;
    TolvaneAPIClient apiClient{*fx.session, fx.configuration, fx.preferences};
    std::unique_ptr<TranscriptionEngineManager> manager;
    QString speech;
};

TEST_F(OnDeviceCancellation, CancelledTranscriptionStopsWithinADecoderStep)
{
    const test::LogCapture log;
    CancellationSource cancellation;
    QElapsedTimer clock;
    clock.start();
    Finished finished;
    QCoro::Task<> observing = observe(manager->activeEngine().transcribe(QUrl::fromLocalFile(speech), std::nullopt,
                                                                         QStringLiteral("en"), cancellation.token()),
                                      finished, clock);
    test::processEventsFor(1s); // past the first encoder pass
    ASSERT_FALSE(finished.done) << "two minutes of speech were transcribed in under 1 s";
    const qint64 cancelledAt = clock.elapsed();
    cancellation.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return finished.done; }, 120s));
    const qint64 latency = finished.at - cancelledAt;
    std::printf("on-device transcription returned %lld ms after the cancel\n", static_cast<long long>(latency));
    EXPECT_TRUE(isCancelled(finished.failure)) << (finished.failure ? describeException(finished.failure).toStdString()
                                                                    : std::string("it finished"));
    EXPECT_LT(latency, 1000);
    EXPECT_TRUE(test::waitUntil([&] { return log.contains(stoppedLine); }, 60s));
    std::printf("the worker stopped %lld ms after the cancel\n", static_cast<long long>(clock.elapsed() - cancelledAt));
}

// Pressing Fn while a dictation is being transcribed ends the inference itself, not only the
// dictation, and nothing is pasted.
TEST_F(OnDeviceCancellation, CancelledDictationFreesTheRecognizer)
{
    KeyboardService keyboard(std::make_unique<test::NoDesktop>());
    test::ScriptedCollaborators fakes;
    EnginesAdapter engines(*manager);
    RecordingViewModel controller(fakes.wire(keyboard, fx.preferences, &engines));
    test::FakeRecorder* recorder = fakes.recorder;
    const test::LogCapture log;

    keyboard.handleFlagsChanged(ModifierFlag::fn);
    test::processEventsFor(20ms);
    ASSERT_EQ(controller.recordingState().kind, RecordingState::Kind::recording);
    // The "recording" is the two minutes of speech.
    QFile::remove(recorder->currentFile());
    ASSERT_TRUE(QFile::copy(speech, recorder->currentFile()));
    keyboard.handleFlagsChanged(0);
    test::processEventsFor(1s);
    ASSERT_EQ(controller.recordingState().kind, RecordingState::Kind::processing);
    ASSERT_GT(QThreadPool::globalInstance()->activeThreadCount(), 0);

    QElapsedTimer sinceCancel;
    keyboard.handleFlagsChanged(ModifierFlag::fn);
    sinceCancel.start();
    test::processEventsFor(20ms);
    EXPECT_EQ(controller.recordingState().kind, RecordingState::Kind::idle);
    // The worker finishes the encoder pass it is in, then stops at the next decoder step.
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(stoppedLine); }, 60s)) << "the inference ran to its end";
    std::printf("on-device inference stopped %lld ms after the cancelled dictation\n",
                static_cast<long long>(sinceCancel.elapsed()));
    EXPECT_TRUE(test::waitUntil([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }, 1s));
    keyboard.handleFlagsChanged(0);
    test::processEventsFor(50ms);
    EXPECT_TRUE(fakes.output.inserted.empty());
    EXPECT_FALSE(fakes.sounds.played.contains(QStringLiteral("error")));
    EXPECT_FALSE(log.lines().join(QLatin1Char('\n')).contains(QStringLiteral("Whisper transcribed")));
}

} // namespace
