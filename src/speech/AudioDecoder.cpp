#include "speech/AudioDecoder.h"

#include "speech/SpeechError.h"

#include <memory>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tolvane::speech {

namespace {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

std::string describe(int code)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

[[noreturn]] void fail(const std::string& path, const std::string& what)
{
    throw SpeechError(SpeechError::Kind::audioDecodeFailed, "cannot decode audio file " + path + ": " + what);
}

class Decoding {
public:
    explicit Decoding(const std::string& path) : m_path(path) {}

    std::vector<float> run()
    {
        AVFormatContext* rawFormat = nullptr;
        if (int error = avformat_open_input(&rawFormat, m_path.c_str(), nullptr, nullptr); error < 0)
            fail(m_path, describe(error));
        m_format.reset(rawFormat);
        if (int error = avformat_find_stream_info(m_format.get(), nullptr); error < 0)
            fail(m_path, describe(error));
        const AVCodec* codec = nullptr;
        m_stream = av_find_best_stream(m_format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (m_stream < 0 || !codec)
            fail(m_path, "no audio stream");
        m_codec.reset(avcodec_alloc_context3(codec));
        if (!m_codec)
            fail(m_path, "out of memory");
        avcodec_parameters_to_context(m_codec.get(), m_format->streams[m_stream]->codecpar);
        if (int error = avcodec_open2(m_codec.get(), codec, nullptr); error < 0)
            fail(m_path, describe(error));

        std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
        std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
        while (av_read_frame(m_format.get(), packet.get()) >= 0) {
            if (packet->stream_index == m_stream && avcodec_send_packet(m_codec.get(), packet.get()) >= 0)
                receive(frame.get());
            av_packet_unref(packet.get());
        }
        avcodec_send_packet(m_codec.get(), nullptr);
        receive(frame.get());
        flushResampler();
        return std::move(m_samples);
    }

private:
    void receive(AVFrame* frame)
    {
        while (avcodec_receive_frame(m_codec.get(), frame) >= 0) {
            convert(frame);
            av_frame_unref(frame);
        }
    }

    void ensureResampler(const AVFrame* frame)
    {
        if (m_resampler)
            return;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        AVChannelLayout input{};
        av_channel_layout_copy(&input, frame->ch_layout.nb_channels > 0 ? &frame->ch_layout : &m_codec->ch_layout);
        if (input.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&input, input.nb_channels);
        if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, sampleRate, &input,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0
            || !raw) {
            av_channel_layout_uninit(&input);
            fail(m_path, "cannot set up resampling");
        }
        av_channel_layout_uninit(&input);
        m_resampler.reset(raw);
        if (int error = swr_init(m_resampler.get()); error < 0)
            fail(m_path, describe(error));
        m_inputRate = frame->sample_rate;
    }

    void convert(const AVFrame* frame)
    {
        if (frame->sample_rate <= 0)
            fail(m_path, "invalid sample rate");
        ensureResampler(frame);
        const int64_t capacity = av_rescale_rnd(swr_get_delay(m_resampler.get(), m_inputRate) + frame->nb_samples,
                                                sampleRate, m_inputRate, AV_ROUND_UP) + 32;
        const std::size_t offset = m_samples.size();
        m_samples.resize(offset + static_cast<std::size_t>(capacity));
        auto* out = reinterpret_cast<uint8_t*>(m_samples.data() + offset);
        const int produced = swr_convert(m_resampler.get(), &out, static_cast<int>(capacity),
                                         const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (produced < 0)
            fail(m_path, describe(produced));
        m_samples.resize(offset + static_cast<std::size_t>(produced));
    }

    void flushResampler()
    {
        if (!m_resampler)
            return;
        const std::size_t offset = m_samples.size();
        m_samples.resize(offset + 4096);
        auto* out = reinterpret_cast<uint8_t*>(m_samples.data() + offset);
        const int produced = swr_convert(m_resampler.get(), &out, 4096, nullptr, 0);
        m_samples.resize(offset + static_cast<std::size_t>(std::max(produced, 0)));
    }

    std::string m_path;
    std::unique_ptr<AVFormatContext, FormatCloser> m_format;
    std::unique_ptr<AVCodecContext, CodecFreer> m_codec;
    std::unique_ptr<SwrContext, ResamplerFreer> m_resampler;
    int m_stream = -1;
    int m_inputRate = 0;
    std::vector<float> m_samples;
};

} // namespace

std::vector<float> decodeAudioFile(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw SpeechError(SpeechError::Kind::fileNotFound, "audio file not found: " + path);
    if (!S_ISREG(status.st_mode))
        throw SpeechError(SpeechError::Kind::fileUnreadable, "audio path is not a regular file: " + path);
    return Decoding(path).run();
}

} // namespace tolvane::speech
