#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tolvane {

namespace audio_level {
inline constexpr float floorDb = -40.0f;           // this power and below show as level 0
inline constexpr float speechThresholdDb = -35.0f; // average power above this is speech
inline constexpr float silenceDb = -160.0f;        // power reported for digital silence
} // namespace audio_level

// One level sample: the indicator level (0...1) and whether it counts as speech.
struct LevelReading {
    float level = 0;
    bool isSpeech = false;
};

// Maps an average power in dB (full scale = 0 dB) to the indicator level and the speech test.
LevelReading levelReadingForPower(float averagePowerDb);

// Average power of 16-bit samples, in dB relative to full scale, accumulated between readings.
class AudioPowerMeter {
public:
    void add(std::span<const std::int16_t> samples);
    // Average power of the samples added since the last call; none if nothing was added.
    std::optional<float> takeAveragePowerDb();
    void reset();

private:
    double m_sumOfSquares = 0;
    std::int64_t m_count = 0;
};

// Speech detection over a whole recording: the highest level seen while speech was detected.
struct SpeechActivity {
    bool speechDetected = false;
    float peakLevel = 0;

    void record(const LevelReading& reading)
    {
        if (!reading.isSpeech)
            return;
        speechDetected = true;
        if (reading.level > peakLevel)
            peakLevel = reading.level;
    }
};

} // namespace tolvane
