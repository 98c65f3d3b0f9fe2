#pragma once

#include <QByteArray>

namespace tolvane {

enum class SoundCue { start, end, error };

// The application's own cue sounds, synthesized as 16-bit mono WAV data:
// start is a soft rising two-note chime, end a short falling pop, error a low double buzz.
QByteArray synthesizeCueWav(SoundCue cue);

} // namespace tolvane
