#pragma once

#include "speech/MelSpectrogram.h"

#include <optional>

namespace tolvane::speech {

// A gate in front of the recognizer: the models invent words ("you", "Thank you.") for windows
// without speech, and their no-speech probability does not reliably catch it. Speech rises well
// above the window's own background and above a floor of audibility; silence, steady noise and
// steady tones do not.
struct VoiceActivityGate {
    float floorDbfs = -50.0f;   // quieter frames are never speech
    float aboveBackground = 10.0f; // dB over the window's quiet frames (its 10th percentile)
    int minimumFrames = 10;     // 100 ms of loud frames in the window

    // The first frame of [begin, end) where speech may begin, or none.
    std::optional<int> firstVoicedFrame(LogMelStream& stream, int begin, int end) const;
};

} // namespace tolvane::speech
