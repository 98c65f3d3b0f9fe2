#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace tolvane::test {

// What FFmpeg's own tools read back from an audio file.
struct AudioFileFacts {
    QString formatName;
    QString codecName;
    QString profile;
    int sampleRate = 0;
    int channels = 0;
    double bitRate = 0; // bits per second of the audio stream
    double duration = 0; // seconds
};

std::optional<AudioFileFacts> probeAudioFile(const QString& path);
// The file decoded to 16 kHz mono samples (-1...1).
std::vector<float> decodeAudioFile(const QString& path);

// Share of the window's energy at `hz` (about 1 for a pure tone, near 0 for anything else).
double toneShare(const std::vector<float>& samples, std::size_t start, std::size_t count, double hz,
                 int sampleRate = 16000);
// Root mean square of the window.
double rms(const std::vector<float>& samples, std::size_t start, std::size_t count);

} // namespace tolvane::test
