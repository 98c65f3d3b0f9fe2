#pragma once

#include <QUrl>

namespace tolvane {

// A finished recording: the audio file and its duration in seconds.
struct RecordingResult {
    QUrl fileURL;
    double duration = 0;
};

} // namespace tolvane
