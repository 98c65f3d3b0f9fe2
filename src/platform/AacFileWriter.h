#pragma once

#include "core/Error.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <span>

namespace tolvane {

// A failure of the audio encoder or of its output file, carrying the library's own message.
class AudioEncodingError : public Error {
public:
    explicit AudioEncodingError(QString message) : m_message(std::move(message)) {}
    QString localizedDescription() const override { return m_message; }

private:
    QString m_message;
};

struct AacFileFormat {
    int sampleRate = 16000;
    int channels = 1;
    int bitRate = 32000;
};

// Encodes 16-bit PCM into an AAC-LC .m4a file while it arrives, so the file is complete
// moments after the last samples. Used from one thread at a time. Failures throw
// AudioEncodingError; an unfinished file is closed (without its index) on destruction.
class AacFileWriter {
public:
    virtual ~AacFileWriter() = default;

    // Creates the file at `path` and writes its header.
    virtual void open(const QString& path, const AacFileFormat& format) = 0;
    // Encodes interleaved samples (any count; partial frames wait for more).
    virtual void write(std::span<const std::int16_t> samples) = 0;
    // Encodes what is left, writes the index and closes the file.
    virtual void finish() = 0;

    // The FFmpeg-based writer.
    static std::unique_ptr<AacFileWriter> create();
};

} // namespace tolvane
