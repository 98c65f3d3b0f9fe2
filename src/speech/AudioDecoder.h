#pragma once

#include "speech/SampleSource.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::speech {

constexpr int sampleRate = 16000;

// Decodes any audio file FFmpeg reads (m4a, WAV, MP3, Opus, ...) to 16 kHz mono float samples
// in [-1, 1], a piece at a time. The constructor throws SpeechError (fileNotFound, fileUnreadable,
// audioDecodeFailed); so does read() when a decoded frame cannot be converted. As in FFmpeg's own
// tools, a packet that fails to decode is skipped and a read error ends the stream, so a damaged
// tail gives the audio before it.
class AudioFileReader : public SampleSource {
public:
    explicit AudioFileReader(const std::string& path);
    ~AudioFileReader() override;
    std::size_t read(std::span<float> out) override;

private:
    class Decoding;
    std::unique_ptr<Decoding> m_decoding;
};

// The whole file at once (short clips, tests, tools). Decoding stops once more than maxSamples
// are in hand, so a caller with a length limit learns that a file is longer without holding all of
// it (a small file can claim hours of audio).
std::vector<float> decodeAudioFile(const std::string& path, std::size_t maxSamples = SIZE_MAX);

// FFmpeg's own messages on stderr: informational with `verbose`, none otherwise.
void setAudioDecoderLogging(bool verbose);

} // namespace tolvane::speech
