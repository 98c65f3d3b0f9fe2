// No dictation is lost: the real program with the cloud engine on the loopback service, a
// failing or stalled transcription, and a crash in the middle of one.
#include "TolvaneProcess.h"

#include "history/UnsentRecordings.h"
#include "platform/XTestKeyboard.h"
#include "support/MicrophoneFeeder.h"
#include "support/TestModels.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>

#include <gtest/gtest.h>

#include <cstdio>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

const char* const dictationKey = "Control_R";
const QString sentence = QStringLiteral("Please send the report to the team tomorrow morning.");

class UnsentEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_speech = speechPcm(sentence) + silencePcm(0.4); }

    void SetUp() override
    {
        TOLVANE_FIND_MODEL(model, "ggml-tiny-q5_1.bin");
        m_model = QString::fromStdString(model);
        ASSERT_FALSE(s_speech.isEmpty()) << "espeak-ng and sox make the spoken sentence";
        ASSERT_TRUE(keyboard.connected());
        ASSERT_TRUE(feeder.isOpen());
        feeder.drain();
        app = std::make_unique<TolvaneProcess>(services, QString()); // the cloud engine
        startAndSignIn();
    }

    void TearDown() override
    {
        if (app) {
            EXPECT_EQ(app->terminate(), 0) << "SIGTERM quits cleanly";
            if (!qEnvironmentVariableIsEmpty("TOLVANE_E2E_SHOW_LOG"))
                std::fputs(qPrintable(app->log()), stderr);
        }
    }

    void start()
    {
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(app->waitForLog(QStringLiteral("✅ Tolvane ready"), 20s)) << app->log().toStdString();
    }

    void startAndSignIn()
    {
        start();
        ASSERT_TRUE(app->signIn([this] {
            keyboard.press(dictationKey);
            keyboard.release(dictationKey);
        })) << app->log().toStdString();
    }

    void dictate()
    {
        keyboard.press(dictationKey);
        processEventsFor(150ms);
        feeder.play(s_speech);
        waitUntil([&] { return !feeder.isPlaying(); }, 20s);
        keyboard.release(dictationKey);
    }

    UnsentRecordings unsent() const { return UnsentRecordings(app->dataDir() + QStringLiteral("/tolvane/unsent")); }
    QStringList leftInRecordings() const
    {
        QStringList files;
        QDirIterator it(app->dataDir() + QStringLiteral("/tolvane/recordings"), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }

    // `tolvane transcribe` on the kept file, on this machine: the words it hears.
    QString transcribeKept(const QString& path)
    {
        QByteArray output;
        EXPECT_EQ(app->runSecond({QStringLiteral("transcribe"), path, QStringLiteral("--model"), m_model,
                                  QStringLiteral("--language"), QStringLiteral("en")},
                                 &output),
                  0);
        return QString::fromUtf8(output);
    }

    static inline QByteArray s_speech;
    SubstituteServices services;
    XTestKeyboard keyboard;
    MicrophoneFeeder feeder;
    std::unique_ptr<TolvaneProcess> app;
    QString m_model;
};

TEST_F(UnsentEndToEnd, AFailedTranscriptionKeepsItsRecordingForARetry)
{
    services.enqueue("/api/transcribe",
                     StubReply::json(413, SubstituteServices::apiError(QStringLiteral("FILE_TOO_LARGE"),
                                                                        QStringLiteral("The recording is too long."))));
    app->markLog();
    dictate();
    ASSERT_TRUE(app->waitForLog(QStringLiteral("💾 Recording kept for a retry"), 20s)) << app->log().toStdString();

    const QList<UnsentRecording> kept = unsent().list();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].engine, QStringLiteral("Cloud"));
    EXPECT_EQ(kept[0].error, QStringLiteral("The recording is too long."));
    EXPECT_NEAR(kept[0].duration.value_or(0), double(s_speech.size()) / 2 / micSampleRate, 1.0);
    EXPECT_TRUE(leftInRecordings().isEmpty());
    EXPECT_LE(wordErrorRate(sentence, transcribeKept(kept[0].audioPath)), 0.25) << "the file works as it is";
}

// Killed while the service is still transcribing: the next start finds the audio and lists it.
TEST_F(UnsentEndToEnd, RecordingOfAProcessKilledMidTranscriptionIsListedAtTheNextStart)
{
    services.enqueue("/api/transcribe", StubReply::json(200, R"({"text":"too late"})").after(120s));
    dictate();
    ASSERT_TRUE(waitUntil([&] { return services.requestCount("/api/transcribe") == 1; }, 20s)) << app->log().toStdString();
    app->killHard();
    ASSERT_EQ(leftInRecordings().size(), 1) << "written under the data folder from the start";
    EXPECT_TRUE(unsent().list().isEmpty());

    app->markLog();
    start(); // still signed in: the tokens stay in the keyring
    EXPECT_TRUE(app->hasLogged(QStringLiteral("1 recording(s) left by an earlier run kept for a retry")))
        << app->log().toStdString();
    EXPECT_TRUE(leftInRecordings().isEmpty());
    const QList<UnsentRecording> kept = unsent().list();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].error, QStringLiteral("Tolvane stopped before the transcription finished"));
    EXPECT_LE(wordErrorRate(sentence, transcribeKept(kept[0].audioPath)), 0.25);
}

} // namespace
