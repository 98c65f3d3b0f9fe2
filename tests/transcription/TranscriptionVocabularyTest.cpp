#include "transcription/TranscriptionEngine.h"
#include "transcription/TranscriptionError.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace tolvane;

TEST(TranscriptionEngineType, OnlyTheExactRawValuesNameAType)
{
    EXPECT_EQ(transcriptionEngineTypeFromRaw(QStringLiteral("onDevice")), TranscriptionEngineType::onDevice);
    EXPECT_EQ(transcriptionEngineTypeFromRaw(QStringLiteral("cloud")), TranscriptionEngineType::cloud);
    for (const char* stored : {"OnDevice", "ondevice", "Cloud", "CLOUD", " cloud", "cloud ", "", "on-device"})
        EXPECT_FALSE(transcriptionEngineTypeFromRaw(QString::fromLatin1(stored))) << stored;
}

TEST(TranscriptionEngineType, ListsEveryCaseInOrderWithItsNames)
{
    ASSERT_EQ(std::size(allTranscriptionEngineTypes), 2u);
    EXPECT_EQ(allTranscriptionEngineTypes[0], TranscriptionEngineType::onDevice);
    EXPECT_EQ(allTranscriptionEngineTypes[1], TranscriptionEngineType::cloud);
    EXPECT_EQ(displayName(TranscriptionEngineType::onDevice), QStringLiteral("On-Device"));
    EXPECT_EQ(displayName(TranscriptionEngineType::cloud), QStringLiteral("Cloud"));
    for (const TranscriptionEngineType type : allTranscriptionEngineTypes)
        EXPECT_EQ(transcriptionEngineTypeFromRaw(rawValue(type)), type);
    const std::unordered_set<TranscriptionEngineType> distinct(std::begin(allTranscriptionEngineTypes),
                                                               std::end(allTranscriptionEngineTypes));
    EXPECT_EQ(distinct.size(), 2u);
}

TEST(OnDeviceModelState, ErrorStatesDifferByTheirMessage)
{
    EXPECT_EQ(OnDeviceModelState::error(QStringLiteral("Disk full")), OnDeviceModelState::error(QStringLiteral("Disk full")));
    EXPECT_NE(OnDeviceModelState::error(QStringLiteral("Disk full")),
              OnDeviceModelState::error(QStringLiteral("Checksum mismatch")));
    EXPECT_NE(OnDeviceModelState::error(QString()), OnDeviceModelState::idle());
    EXPECT_EQ(OnDeviceModelState::ready(), OnDeviceModelState::ready());
    EXPECT_NE(OnDeviceModelState::idle(), OnDeviceModelState::downloading());
    EXPECT_NE(OnDeviceModelState::downloading(), OnDeviceModelState::ready());
}

TEST(TranscriptionError, DescribesEveryCaseExactly)
{
    const std::pair<TranscriptionError, const char*> cases[] = {
        {TranscriptionError::transcriptionFailed(QStringLiteral("timeout")), "Transcription failed: timeout"},
        {TranscriptionError::transcriptionFailed(QString()), "Transcription failed: "},
        {TranscriptionError::networkError(QStringLiteral("The request timed out.")), "Network error: The request timed out."},
        {TranscriptionError::noApiKey(), "OpenAI API key not configured. Please add your API key in Settings."},
        {TranscriptionError::recordingFailed(), "Failed to record audio. Please check microphone permissions."},
        {TranscriptionError::invalidResponse(), "Invalid response from transcription service."},
        {TranscriptionError::audioFileNotFound(), "Audio file not found."},
        {TranscriptionError::engineNotReady(),
         "Transcription engine is not ready. Please wait for the model to finish downloading in Settings."},
    };
    for (const auto& [error, description] : cases) {
        EXPECT_EQ(error.localizedDescription(), QString::fromUtf8(description));
        EXPECT_STREQ(error.what(), description);
    }
}
