/*
 * Exercises the on-device Whisper engine end to end. It covers preparing from a served test model
 * or a local file, transcribing speech that espeak-ng makes on the fly, rejecting silence that sox
 * makes, and turning user hints into decoding options. A helper turns a task's thrown Error into
 * its localized text, so failures are compared as strings. The tests call prepare before
 * transcribe, and unload puts the engine back in the not-ready state.
 */
#include "ServedTestModel.h"
#include "speech/AudioDecoder.h"
#include "speech/TranscriptionTypes.h"
#include "support/TestModels.h"
#include "support/TestSupport.h"
#include "transcription/OnDeviceTranscriptionEngine.h"
#include "transcription/TranscriptionError.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

// Looks up the quantized tiny model with the test model finder and converts its std::string path
// to a QString.
QString trainedTinyModel() { return QString::fromStdString(test::findModel({"ggml-tiny-q5_1.bin"})); }

// Speech made by espeak-ng, written as a WAV file.
QString speak(const QTemporaryDir& dir, const QString& name, const QString& text)
{
    const QString path = dir.filePath(name);
    QProcess espeak;
    // Uses the US English voice at 150 words per minute and writes into the temporary directory
    // instead of playing the sound.
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                                               QStringLiteral("150"), QStringLiteral("-w"), path, text});
    // Waits up to 60 s for synthesis; callers ASSERT on the result, so a nonzero exit status gives
    // an empty path that stops the test.
    espeak.waitForFinished(60'000);
    return espeak.exitCode() == 0 ? path : QString();
}

QString silence(const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("silence.wav"));
    // Makes two seconds of 16 kHz mono 16-bit silence from sox's null input, where "trim 0 2.0"
    // sets the length; the exit status is ignored and the path is returned either way.
    QProcess::execute(QStringLiteral("sox"), {QStringLiteral("-R"), QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"),
                                              QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                              QStringLiteral("16"), path, QStringLiteral("trim"), QStringLiteral("0"),
                                              QStringLiteral("2.0")});
    return path;
}

// Sets only a local model path, so prepare loads that file instead of downloading a model.
OnDeviceTranscriptionEngine::Configuration trainedModel()
{
    OnDeviceTranscriptionEngine::Configuration configuration;
    configuration.modelPath = trainedTinyModel();
    return configuration;
}

// Runs the task to completion and returns the localized description of any Error it throws, or an
// empty string on success; exceptions of other types propagate to the test.
QString failureOf(QCoro::Task<TranscriptionOutcome>&& task)
{
    try {
        test::run(std::move(task));
    } catch (const Error& e) {
        return e.localizedDescription();
    }
    return {};
}

TEST(OnDeviceEngine, PrepareDownloadsTheModelOnceAndUnloadForcesAFreshLoad)
{
    QTemporaryDir dir;
    // The served repository records each download's Range header, so the size of rangeHeaders
    // counts downloads.
    test::ServedTestModel served;
    const test::ModelRepository& repository = served.repository;

    OnDeviceTranscriptionEngine::Configuration configuration;
    configuration.model = served.model;
    configuration.modelsDirectory = dir.filePath(QStringLiteral("models"));
    OnDeviceTranscriptionEngine engine(configuration);

    const test::LogCapture log;
    // This task is not awaited yet, but the expectation below shows that calling prepare already
    // marks the engine as preparing.
    auto first = engine.prepare();
    EXPECT_TRUE(engine.isPreparing());
    test::run(engine.prepare()); // returns at once while the first one runs
    EXPECT_FALSE(engine.isLoaded());
    test::run(std::move(first));
    EXPECT_TRUE(engine.isLoaded());
    EXPECT_FALSE(engine.isPreparing());
    test::run(engine.prepare());
    // Three prepare calls produce one download: the concurrent call and the call after loading
    // both reuse the first one.
    EXPECT_EQ(repository.rangeHeaders.size(), 1);
    EXPECT_EQ(log.count(QStringLiteral("⬇️ Preparing the on-device model")), 1);
    EXPECT_EQ(log.count(QStringLiteral("✅ On-device model ready")), 1);
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("models/ggml-test.bin"))));

    // Unload drops the loaded model but keeps the downloaded file, so transcribe fails with
    // engineNotReady and the next prepare loads without another range request.
    engine.unload();
    EXPECT_EQ(failureOf(engine.transcribe(QUrl::fromLocalFile(silence(dir)), std::nullopt, std::nullopt)),
              TranscriptionError::engineNotReady().localizedDescription());
    test::run(engine.prepare()); // loads again from the downloaded file
    EXPECT_TRUE(engine.isLoaded());
    EXPECT_EQ(repository.rangeHeaders.size(), 1);
}

TEST(OnDeviceEngine, AModelThatCannotBeLoadedFailsPreparation)
{
    QTemporaryDir dir;
    // Writes a file of plain text instead of model data; prepare must throw and leave both flags
    // false, so a later prepare can start again.
    QFile damaged(dir.filePath(QStringLiteral("ggml-damaged.bin")));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("not a model");
    damaged.close();
    OnDeviceTranscriptionEngine::Configuration configuration;
    configuration.modelPath = damaged.fileName();
    OnDeviceTranscriptionEngine engine(configuration);
    EXPECT_THROW(test::run(engine.prepare()), std::exception);
    EXPECT_FALSE(engine.isPreparing());
    EXPECT_FALSE(engine.isLoaded());
}

TEST(OnDeviceEngine, TranscribesSpeechAndRejectsSilence)
{
    TOLVANE_FIND_MODEL(model, "ggml-tiny-q5_1.bin");
    QTemporaryDir dir;
    OnDeviceTranscriptionEngine engine(trainedModel());
    test::run(engine.prepare());

    const test::LogCapture log;
    const QString sentence = speak(dir, QStringLiteral("speech.wav"),
                                   QStringLiteral("Please schedule the quarterly review meeting for next Thursday "
                                                  "afternoon and invite the whole design team."));
    ASSERT_FALSE(sentence.isEmpty());
    const TranscriptionOutcome outcome =
        test::run(engine.transcribe(QUrl::fromLocalFile(sentence), std::nullopt, QStringLiteral("en")));
    EXPECT_TRUE(outcome.text.contains(QStringLiteral("quarterly review"), Qt::CaseInsensitive)) << outcome.text.toStdString();
    EXPECT_EQ(outcome.text, outcome.text.trimmed());
    EXPECT_EQ(outcome.language, QStringLiteral("en"));
    ASSERT_TRUE(outcome.duration.has_value());
    EXPECT_GT(*outcome.duration, 3.0);
    // The log shortens the text to its first 50 characters plus an ellipsis; this ASSERT makes
    // sure the text is longer than 50, so the shortened form is the one logged.
    ASSERT_GT(outcome.text.size(), 50);
    EXPECT_TRUE(log.contains(QStringLiteral("✅ Whisper transcribed: ") + outcome.text.left(50) + QStringLiteral("…")));
    // With no hints the log shows beam 1, the same as the plain decoding options in the hints test
    // below.
    EXPECT_TRUE(log.contains(QStringLiteral("🎤 Whisper transcribing speech.wav, lang=en, beam=1")));

    // Two seconds of silence yield no text, and the engine reports that as a transcription failure
    // rather than returning an empty outcome.
    EXPECT_EQ(failureOf(engine.transcribe(QUrl::fromLocalFile(silence(dir)), std::nullopt, std::nullopt)),
              QStringLiteral("Transcription failed: Transcription returned empty text"));
}

TEST(OnDeviceEngine, MainThreadKeepsServingEventsDuringInference)
{
    TOLVANE_FIND_MODEL(model, "ggml-tiny-q5_1.bin");
    QTemporaryDir dir;
    OnDeviceTranscriptionEngine engine(trainedModel());
    test::run(engine.prepare());
    const QString paragraph = speak(
        dir, QStringLiteral("long.wav"),
        QStringLiteral("The committee met on Monday to review the budget for the coming year. After a long "
                       "discussion about travel costs, office supplies and the new laboratory equipment, the members "
                       "agreed to postpone the final vote until the finance team has checked every figure again. "
                       "Everyone was asked to send comments before the end of the week."));
    ASSERT_FALSE(paragraph.isEmpty());

    QElapsedTimer clock;
    // The ticker fires every 5 ms on the main event loop, and longestGap keeps the largest time
    // between two ticks, so a blocked loop shows up as one long gap.
    qint64 last = 0, longestGap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestGap = std::max(longestGap, now - last);
        last = now;
    });
    clock.start();
    ticker.start(5);
    const TranscriptionOutcome outcome =
        test::run(engine.transcribe(QUrl::fromLocalFile(paragraph), std::nullopt, std::nullopt));
    const qint64 inference = clock.elapsed();
    ticker.stop();

    EXPECT_FALSE(outcome.text.isEmpty());
    // If inference ran for less than 200 ms, a short block could fit under the gap limit and the
    // check would show nothing.
    EXPECT_GT(inference, 200) << "the inference was too short to show anything";
    // 50 ms is ten tick periods, so a longer gap means the loop stopped serving events during
    // inference.
    EXPECT_LT(longestGap, 50) << "inference took " << inference << " ms";
}

} // namespace

// The user's hints become the recognizer's options: "More accurate" is beam search with five
// beams, the vocabulary the initial prompt, and the languages those Whisper knows (it has no
// Irish). Without hints the options are those of every transcription before them.
TEST(OnDeviceEngine, HintsBecomeTheDecodingOptions)
{
    const speech::DecodingOptions plain = OnDeviceTranscriptionEngine::decodingOptions(std::nullopt, 2);
    EXPECT_EQ(plain.beamSize, 1);
    EXPECT_EQ(plain.initialPrompt, "");
    EXPECT_TRUE(plain.languageCandidates.empty());
    const TranscriptionHints hints{QStringLiteral("Zyntrax, Siobhán"),
                                   {QStringLiteral("en"), QStringLiteral("ga"), QStringLiteral("de")}, true};
    const speech::DecodingOptions options = OnDeviceTranscriptionEngine::decodingOptions(std::nullopt, 2, hints);
    EXPECT_EQ(options.beamSize, 5);
    EXPECT_EQ(options.initialPrompt, "Zyntrax, Siobhán");
    EXPECT_EQ(options.languageCandidates, (std::vector<std::string>{"en", "de"}));
    // Hints change the beam, the prompt and the languages, but leave non-speech suppression as it
    // was.
    EXPECT_EQ(options.suppressNonSpeech, plain.suppressNonSpeech);
}

// The hints reach the model, on the file and on the recorder's samples alike (the text made ahead
// of the release is the text made after it): base spells the name only with the vocabulary (tiny
// does not, the public implementation neither), and the language is detected among the user's
// languages, also for the cloud engines that ask the loaded model.
TEST(OnDeviceEngine, TranscribesAndDetectsWithTheUsersHints)
{
    TOLVANE_FIND_MODEL(model, "ggml-base-q5_1.bin");
    QTemporaryDir dir;
    OnDeviceTranscriptionEngine::Configuration configuration;
    configuration.modelPath = QString::fromStdString(model);
    OnDeviceTranscriptionEngine engine(configuration);
    const QString sentence = speak(dir, QStringLiteral("names.wav"),
                                   QStringLiteral("Our new dashboard is called Zyntrax and it runs on Kubernetes."));
    ASSERT_FALSE(sentence.isEmpty());
    const QStringList among{QStringLiteral("ga"), QStringLiteral("fr"), QStringLiteral("de")};
    // Before prepare there is no loaded model to ask, so detection yields nullopt instead of
    // throwing.
    EXPECT_EQ(test::run(engine.detectLanguage(QUrl::fromLocalFile(sentence), among, {})), std::nullopt); // not loaded
    test::run(engine.prepare());

    const test::LogCapture log;
    const TranscriptionHints hints{QStringLiteral("Zyntrax, Kubernetes"), {QStringLiteral("en"), QStringLiteral("ga")}, true};
    const TranscriptionOutcome outcome =
        test::run(engine.transcribe(QUrl::fromLocalFile(sentence), std::nullopt, std::nullopt, {}, hints));
    EXPECT_TRUE(outcome.text.contains(QStringLiteral("Zyntrax"))) << outcome.text.toStdString();
    EXPECT_EQ(outcome.language, QStringLiteral("en"));
    EXPECT_TRUE(log.contains(QStringLiteral("🎤 Whisper transcribing names.wav, lang=auto among en,ga, beam=5, with vocabulary")));

    // Decoding the same WAV to float samples lets the file path and the sample path run on
    // identical audio, so their texts can be compared exactly.
    const auto samples = std::make_shared<const std::vector<float>>(speech::decodeAudioFile(sentence.toStdString()));
    const TranscriptionOutcome ahead = test::run(engine.transcribeSamples(
        samples, std::nullopt, {}, hints, SampleTranscriptionEngine::Urgency::ahead));
    EXPECT_EQ(ahead.text, outcome.text);
    EXPECT_EQ(ahead.language, outcome.language);
    // Without hints the base model does not spell the name, which shows that the vocabulary in the
    // ahead run actually reached the model.
    const TranscriptionOutcome plain = test::run(engine.transcribeSamples(samples, std::nullopt, {}));
    EXPECT_FALSE(plain.text.contains(QStringLiteral("Zyntrax"))) << plain.text.toStdString();

    // English speech among languages that leave English out: one of them all the same.
    const std::optional<QString> heard = test::run(engine.detectLanguage(QUrl::fromLocalFile(sentence), among, {}));
    ASSERT_TRUE(heard.has_value());
    // Only fr or de is accepted, never ga, the same filtering the options test shows for languages
    // Whisper lacks.
    EXPECT_TRUE(*heard == QStringLiteral("fr") || *heard == QStringLiteral("de")) << heard->toStdString();
}
