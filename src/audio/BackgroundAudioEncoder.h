#pragma once

#include "platform/AacFileWriter.h"

#include <QByteArray>
#include <QFuture>
#include <QPromise>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tolvane {

// Encodes captured PCM into the recording file on a thread of its own, so neither encoding
// nor file I/O runs on the main thread and the file is complete moments after the stop.
// Chunks appended before the file is open wait in the queue, so nothing captured is lost.
class BackgroundAudioEncoder {
public:
    // Called on the encoding thread, once, when encoding fails after the file was opened.
    using ErrorHandler = std::function<void(const QString& description)>;

    BackgroundAudioEncoder(std::unique_ptr<AacFileWriter> writer, QString filePath, AacFileFormat format,
                           ErrorHandler onError);
    ~BackgroundAudioEncoder(); // abandons the queue, leaves the file unfinished

    // Finishes when the file is created; fails with AudioEncodingError.
    QFuture<void> opened() const { return m_opened; }
    // Queues interleaved 16-bit samples; cheap, any thread.
    void append(QByteArray pcm);
    // Encodes the rest and closes the file. Gives the file's size, or none when it cannot be
    // read; fails with AudioEncodingError when the file could not be written. Call once.
    QFuture<std::optional<qint64>> finish();

    BackgroundAudioEncoder(const BackgroundAudioEncoder&) = delete;
    BackgroundAudioEncoder& operator=(const BackgroundAudioEncoder&) = delete;

private:
    void run();
    void encodeQueue(std::deque<QByteArray>& chunks);

    std::unique_ptr<AacFileWriter> m_writer;
    const QString m_filePath;
    const AacFileFormat m_format;
    const ErrorHandler m_onError;

    QPromise<void> m_openedPromise;
    QFuture<void> m_opened;
    QPromise<std::optional<qint64>> m_finishedPromise;
    QFuture<std::optional<qint64>> m_finished;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_queue;
    bool m_finishing = false;
    bool m_abandoned = false;
    bool m_failed = false; // encoding thread only
    std::thread m_thread;
};

} // namespace tolvane
