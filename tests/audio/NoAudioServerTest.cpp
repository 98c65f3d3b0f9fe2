// Runs with PULSE_SERVER pointing nowhere: a desktop without any sound server.
#include "audio/AudioRecordingService.h"
#include "audio/SoundService.h"
#include "core/PreferencesStore.h"
#include "support/TestSupport.h"
#include "transcription/TranscriptionError.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvane;
namespace t = tolvane::test;

TEST(NoAudioServer, RecordingFailsWithRecordingFailed)
{
    QTemporaryDir dir;
    PreferencesStore preferences(dir.filePath(QStringLiteral("defaults.json")));
    AudioRecordingService service(preferences);
    EXPECT_TRUE(service.availableDevices().isEmpty());
    try {
        t::run(service.startRecording());
        FAIL() << "recording started without an input";
    } catch (const TranscriptionError& error) {
        EXPECT_EQ(error.kind(), TranscriptionError::Kind::recordingFailed);
    }
    EXPECT_FALSE(service.isRecording());
    EXPECT_FALSE(t::run(service.stopRecording()));
}

TEST(NoAudioServer, SoundCuesAreSilentAndSaySo)
{
    QTemporaryDir dir;
    PreferencesStore preferences(dir.filePath(QStringLiteral("defaults.json")));
    t::LogCapture capture;
    SoundService service(preferences);
    service.playStart();
    service.playEnd();
    service.playError();
    t::processEventsFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(capture.contains(QStringLiteral("🔇 No audio output found; sound cues stay silent")));
}
