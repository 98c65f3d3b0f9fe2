#include "audio/AudioLevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tolvane;

namespace {

// A square wave of the given average power: every sample has the same magnitude.
std::vector<std::int16_t> samplesAtPower(double db)
{
    const auto amplitude = std::int16_t(std::lround(std::pow(10.0, db / 20.0) * 32768.0));
    std::vector<std::int16_t> samples(800);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = i % 2 ? amplitude : std::int16_t(-amplitude);
    return samples;
}

} // namespace

TEST(AudioLevel, MapsPowerToLevelAndSpeechAtTheEdges)
{
    struct Case {
        float db;
        float level;
        bool speech;
    };
    const Case cases[] = {
        {-50.0f, 0.0f, false}, {-40.0f, 0.0f, false}, {-35.0f, 0.125f, false}, {-34.9f, 0.1275f, true},
        {-20.0f, 0.5f, true},  {0.0f, 1.0f, true},    {1.0f, 1.0f, true},      {-160.0f, 0.0f, false},
    };
    for (const Case& c : cases) {
        const LevelReading reading = levelReadingForPower(c.db);
        EXPECT_NEAR(reading.level, c.level, 1e-4) << c.db << " dB";
        EXPECT_EQ(reading.isSpeech, c.speech) << c.db << " dB";
    }
}

// The same edges reached from captured samples (away from the exact threshold, which 16-bit
// samples cannot hit exactly).
TEST(AudioLevel, MeasuresAveragePowerOfCapturedSamples)
{
    struct Case {
        double db;
        float level;
        bool speech;
    };
    const Case cases[] = {{-50, 0.0f, false}, {-36, 0.1f, false}, {-34, 0.15f, true}, {-20, 0.5f, true}, {-0.001, 1.0f, true}};
    for (const Case& c : cases) {
        AudioPowerMeter meter;
        const auto samples = samplesAtPower(c.db);
        meter.add(samples);
        const auto power = meter.takeAveragePowerDb();
        ASSERT_TRUE(power);
        EXPECT_NEAR(*power, c.db, 0.05) << c.db << " dB";
        const LevelReading reading = levelReadingForPower(*power);
        EXPECT_NEAR(reading.level, c.level, 0.002) << c.db << " dB";
        EXPECT_EQ(reading.isSpeech, c.speech) << c.db << " dB";
    }
}

TEST(AudioLevel, MeterReadsOnlyWhatCameInSinceTheLastReading)
{
    AudioPowerMeter meter;
    EXPECT_FALSE(meter.takeAveragePowerDb());
    meter.add(std::vector<std::int16_t>(400, 0));
    EXPECT_EQ(meter.takeAveragePowerDb(), audio_level::silenceDb);
    meter.add(samplesAtPower(-20));
    EXPECT_NEAR(*meter.takeAveragePowerDb(), -20, 0.05);
    EXPECT_FALSE(meter.takeAveragePowerDb());
}

TEST(AudioLevel, SpeechActivityKeepsThePeakOfSpeechOnly)
{
    SpeechActivity activity;
    activity.record(levelReadingForPower(-35.0f)); // loudest non-speech sample does not count
    EXPECT_FALSE(activity.speechDetected);
    EXPECT_EQ(activity.peakLevel, 0.0f);
    activity.record(levelReadingForPower(-20.0f));
    activity.record(levelReadingForPower(-30.0f));
    EXPECT_TRUE(activity.speechDetected);
    EXPECT_FLOAT_EQ(activity.peakLevel, 0.5f);
}
