#include "audio/BackgroundAudioEncoder.h"

#include <QFileInfo>

#include <span>

namespace tolvane {

BackgroundAudioEncoder::BackgroundAudioEncoder(std::unique_ptr<AacFileWriter> writer, QString filePath,
                                               AacFileFormat format, ErrorHandler onError)
    : m_writer(std::move(writer))
    , m_filePath(std::move(filePath))
    , m_format(format)
    , m_onError(std::move(onError))
    , m_opened(m_openedPromise.future())
    , m_finished(m_finishedPromise.future())
{
    m_openedPromise.start();
    m_finishedPromise.start();
    m_thread = std::thread([this] { run(); });
}

BackgroundAudioEncoder::~BackgroundAudioEncoder()
{
    {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void BackgroundAudioEncoder::append(QByteArray pcm)
{
    if (pcm.isEmpty())
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_finishing)
            return;
        m_queue.push_back(std::move(pcm));
    }
    m_wake.notify_one();
}

QFuture<std::optional<qint64>> BackgroundAudioEncoder::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_finishing = true;
    }
    m_wake.notify_one();
    return m_finished;
}

void BackgroundAudioEncoder::run()
{
    try {
        m_writer->open(m_filePath, m_format);
    } catch (...) {
        m_failed = true;
        m_openedPromise.setException(std::current_exception());
    }
    m_openedPromise.finish();

    std::deque<QByteArray> chunks;
    for (;;) {
        bool finishing = false;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_abandoned || m_finishing || !m_queue.empty(); });
            if (m_abandoned)
                break;
            chunks.swap(m_queue);
            finishing = m_finishing;
        }
        encodeQueue(chunks);
        if (!finishing)
            continue;

        // Nothing is queued after finish() was asked for, so the file is complete now.
        try {
            if (m_failed)
                throw AudioEncodingError(QStringLiteral("The audio file could not be written"));
            m_writer->finish();
            const QFileInfo info(m_filePath);
            m_finishedPromise.addResult(info.exists() ? std::optional<qint64>(info.size()) : std::nullopt);
        } catch (...) {
            m_finishedPromise.setException(std::current_exception());
        }
        break;
    }
    m_finishedPromise.finish();
}

void BackgroundAudioEncoder::encodeQueue(std::deque<QByteArray>& chunks)
{
    for (const QByteArray& chunk : chunks) {
        if (m_failed)
            break;
        try {
            const auto* samples = reinterpret_cast<const std::int16_t*>(chunk.constData());
            m_writer->write(std::span(samples, std::size_t(chunk.size()) / sizeof(std::int16_t)));
        } catch (const Error& error) {
            m_failed = true;
            if (m_onError)
                m_onError(error.localizedDescription());
        }
    }
    chunks.clear();
}

} // namespace tolvane
