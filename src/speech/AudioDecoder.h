#pragma once

#include <string>
#include <vector>

namespace tolvane::speech {

constexpr int sampleRate = 16000;

// Decodes any audio file FFmpeg reads (m4a, WAV, MP3, Opus, ...) to 16 kHz mono float samples
// in [-1, 1]. Throws SpeechError (fileNotFound, audioDecodeFailed).
std::vector<float> decodeAudioFile(const std::string& path);

} // namespace tolvane::speech
