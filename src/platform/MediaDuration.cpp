#include "platform/MediaDuration.h"

#include "core/Background.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <memory>

namespace tolvane {

namespace {

QString describe(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

} // namespace

double mediaDurationSeconds(const QString& path)
{
    AVFormatContext* raw = nullptr;
    const QByteArray encodedPath = path.toUtf8();
    if (const int result = avformat_open_input(&raw, encodedPath.constData(), nullptr, nullptr); result < 0)
        throw MediaError(describe(result));
    std::unique_ptr<AVFormatContext, InputCloser> context(raw);
    if (const int result = avformat_find_stream_info(context.get(), nullptr); result < 0)
        throw MediaError(describe(result));
    if (context->duration != AV_NOPTS_VALUE)
        return double(context->duration) / AV_TIME_BASE;
    // Some containers only know the duration of their streams.
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->duration != AV_NOPTS_VALUE)
            return double(stream->duration) * av_q2d(stream->time_base);
    }
    throw MediaError(QStringLiteral("unknown duration"));
}

QFuture<double> loadMediaDuration(const QString& path)
{
    return runInBackground([path] { return mediaDurationSeconds(path); });
}

} // namespace tolvane
