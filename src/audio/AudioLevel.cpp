#include "audio/AudioLevel.h"

#include <algorithm>
#include <cmath>

namespace tolvane {

LevelReading levelReadingForPower(float averagePowerDb)
{
    using namespace audio_level;
    LevelReading reading;
    reading.level = averagePowerDb < 0 ? (std::max(averagePowerDb, floorDb) - floorDb) / -floorDb : 1.0f;
    reading.isSpeech = averagePowerDb > speechThresholdDb;
    return reading;
}

void AudioPowerMeter::add(std::span<const std::int16_t> samples)
{
    for (const std::int16_t sample : samples) {
        const double value = sample / 32768.0;
        m_sumOfSquares += value * value;
    }
    m_count += std::int64_t(samples.size());
}

std::optional<float> AudioPowerMeter::takeAveragePowerDb()
{
    if (m_count == 0)
        return std::nullopt;
    const double meanSquare = m_sumOfSquares / double(m_count);
    reset();
    if (meanSquare <= 0)
        return audio_level::silenceDb;
    return float(std::max(10.0 * std::log10(meanSquare), double(audio_level::silenceDb)));
}

void AudioPowerMeter::reset()
{
    m_sumOfSquares = 0;
    m_count = 0;
}

} // namespace tolvane
