#include "speech/VoiceActivity.h"

#include <algorithm>
#include <vector>

namespace tolvane::speech {

std::optional<int> VoiceActivityGate::firstVoicedFrame(LogMelStream& stream, int begin, int end) const
{
    if (end <= begin)
        return std::nullopt;
    std::vector<float> levels;
    levels.reserve(static_cast<std::size_t>(end - begin));
    for (int f = begin; f < end; ++f)
        levels.push_back(stream.level(f));
    std::vector<float> sorted = levels;
    const auto quiet = sorted.begin() + static_cast<long>(sorted.size() / 10);
    std::nth_element(sorted.begin(), quiet, sorted.end());
    const float threshold = std::max(floorDbfs, *quiet + aboveBackground);
    int loud = 0;
    std::optional<int> first;
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i] > threshold) {
            ++loud;
            if (!first)
                first = begin + static_cast<int>(i);
        }
    if (loud < minimumFrames)
        return std::nullopt;
    return first;
}

} // namespace tolvane::speech
