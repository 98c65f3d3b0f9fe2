#include "platform/AacFileWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <vector>

namespace tolvane {
namespace {

struct OutputContextDeleter {
    void operator()(AVFormatContext* context) const
    {
        if (context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};

[[noreturn]] void fail(const char* what, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    throw AudioEncodingError(QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromUtf8(text)));
}

void check(int code, const char* what)
{
    if (code < 0)
        fail(what, code);
}

// libavcodec's own AAC encoder wants planar float frames of exactly frame_size samples
// (a short frame mid-stream would be padded with silence), so input is re-chunked
// through an AVAudioFifo and only the very last frame may be short.
class FfmpegAacFileWriter final : public AacFileWriter {
public:
    void open(const QString& path, const AacFileFormat& format) override
    {
        if (m_open || m_output)
            throw AudioEncodingError(QStringLiteral("The audio file is already open"));
        const QByteArray file = path.toUtf8();
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec)
            throw AudioEncodingError(QStringLiteral("No AAC encoder available"));

        AVFormatContext* rawOutput = nullptr;
        check(avformat_alloc_output_context2(&rawOutput, nullptr, "ipod", file.constData()), "Cannot create the output");
        m_output.reset(rawOutput);

        m_stream = avformat_new_stream(m_output.get(), nullptr);
        m_codec.reset(avcodec_alloc_context3(codec));
        if (!m_stream || !m_codec)
            throw AudioEncodingError(QStringLiteral("Out of memory"));

        m_codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_codec->sample_rate = format.sampleRate;
        av_channel_layout_default(&m_codec->ch_layout, format.channels);
        m_codec->bit_rate = format.bitRate;
        m_codec->profile = FF_PROFILE_AAC_LOW;
        m_codec->time_base = AVRational{1, format.sampleRate};
        if (m_output->oformat->flags & AVFMT_GLOBALHEADER)
            m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The default (two-loop) coder holds the bit rate; the fast one costs a quarter of the
        // CPU time but overshoots 32 kb/s by about 12 % on speech.
        check(avcodec_open2(m_codec.get(), codec, nullptr), "Cannot open the AAC encoder");
        check(avcodec_parameters_from_context(m_stream->codecpar, m_codec.get()), "Cannot set the stream parameters");
        m_stream->time_base = m_codec->time_base;

        check(avio_open(&m_output->pb, file.constData(), AVIO_FLAG_WRITE), "Cannot create the audio file");
        check(avformat_write_header(m_output.get(), nullptr), "Cannot write the audio file header");

        m_channels = format.channels;
        m_frameSize = m_codec->frame_size > 0 ? m_codec->frame_size : 1024;
        m_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, m_channels, m_frameSize * 4));
        m_frame.reset(av_frame_alloc());
        m_packet.reset(av_packet_alloc());
        if (!m_fifo || !m_frame || !m_packet)
            throw AudioEncodingError(QStringLiteral("Out of memory"));
        m_planes.assign(m_channels, {});
        m_open = true;
    }

    void write(std::span<const std::int16_t> samples) override
    {
        requireOpen();
        const int frames = int(samples.size()) / m_channels;
        if (frames == 0)
            return;
        std::vector<void*> planePointers(m_channels);
        for (int channel = 0; channel < m_channels; ++channel) {
            auto& plane = m_planes[channel];
            plane.resize(frames);
            for (int i = 0; i < frames; ++i)
                plane[i] = float(samples[std::size_t(i) * m_channels + channel]) / 32768.0f;
            planePointers[channel] = plane.data();
        }
        if (av_audio_fifo_write(m_fifo.get(), planePointers.data(), frames) < frames)
            throw AudioEncodingError(QStringLiteral("Cannot buffer audio samples"));
        while (av_audio_fifo_size(m_fifo.get()) >= m_frameSize)
            encodeFromFifo(m_frameSize);
    }

    void finish() override
    {
        requireOpen();
        if (const int rest = av_audio_fifo_size(m_fifo.get()); rest > 0)
            encodeFromFifo(rest);
        encode(nullptr);
        check(av_write_trailer(m_output.get()), "Cannot finish the audio file");
        m_open = false;
        check(avio_closep(&m_output->pb), "Cannot close the audio file");
        m_output.reset();
    }

private:
    void requireOpen() const
    {
        if (!m_open)
            throw AudioEncodingError(QStringLiteral("The audio file is not open"));
    }

    void encodeFromFifo(int count)
    {
        AVFrame* frame = m_frame.get();
        av_frame_unref(frame);
        frame->nb_samples = count;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = m_codec->sample_rate;
        check(av_channel_layout_copy(&frame->ch_layout, &m_codec->ch_layout), "Cannot set the channel layout");
        check(av_frame_get_buffer(frame, 0), "Cannot allocate an audio frame");
        if (av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(frame->data), count) < count)
            throw AudioEncodingError(QStringLiteral("Cannot read buffered audio samples"));
        frame->pts = m_samplesEncoded;
        m_samplesEncoded += count;
        encode(frame);
    }

    // Sends one frame (or the end of the stream) and writes every packet that comes out.
    void encode(const AVFrame* frame)
    {
        check(avcodec_send_frame(m_codec.get(), frame), "Cannot encode audio");
        AVPacket* packet = m_packet.get();
        for (;;) {
            const int status = avcodec_receive_packet(m_codec.get(), packet);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return;
            check(status, "Cannot encode audio");
            av_packet_rescale_ts(packet, m_codec->time_base, m_stream->time_base);
            packet->stream_index = m_stream->index;
            check(av_interleaved_write_frame(m_output.get(), packet), "Cannot write the audio file");
        }
    }

    std::unique_ptr<AVFormatContext, OutputContextDeleter> m_output;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> m_codec;
    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
    std::unique_ptr<AVPacket, PacketDeleter> m_packet;
    std::unique_ptr<AVAudioFifo, FifoDeleter> m_fifo;
    AVStream* m_stream = nullptr; // owned by m_output
    std::vector<std::vector<float>> m_planes;
    bool m_open = false;
    int m_channels = 1;
    int m_frameSize = 1024;
    std::int64_t m_samplesEncoded = 0;
};

} // namespace

std::unique_ptr<AacFileWriter> AacFileWriter::create()
{
    return std::make_unique<FfmpegAacFileWriter>();
}

} // namespace tolvane
