#include "speech/AudioDecoder.h"

#include "speech/SpeechError.h"

#include <algorithm>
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

} // namespace

// Decodes packet by packet: each read() converts just enough input to fill its buffer.
class AudioFileReader::Decoding {
public:
    explicit Decoding(const std::string& path) : m_path(path)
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
        m_packet.reset(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
        if (!m_packet || !m_frame)
            fail(m_path, "out of memory");
    }

    std::size_t read(std::span<float> out)
    {
        while (m_pending.size() - m_taken < out.size() && !m_finished)
            decodeMore();
        const std::size_t n = std::min(out.size(), m_pending.size() - m_taken);
        std::copy_n(m_pending.begin() + static_cast<long>(m_taken), n, out.begin());
        m_taken += n;
        return n;
    }

private:
    // One step: converts a slice of the current frame, or fetches the next frame, or ends.
    void decodeMore()
    {
        if (m_taken > 0) {
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(m_taken));
            m_taken = 0;
        }
        if (m_frameActive && m_frameOffset < m_frame->nb_samples) {
            convertSlice();
            return;
        }
        av_frame_unref(m_frame.get());
        m_frameActive = false;
        const int received = avcodec_receive_frame(m_codec.get(), m_frame.get());
        if (received >= 0) {
            if (m_frame->sample_rate <= 0)
                fail(m_path, "invalid sample rate");
            ensureResampler(m_frame.get());
            m_frameActive = true;
            m_frameOffset = 0;
            return;
        }
        if (received == AVERROR(EAGAIN) && !m_draining) {
            while (true) {
                if (av_read_frame(m_format.get(), m_packet.get()) < 0) {
                    avcodec_send_packet(m_codec.get(), nullptr);
                    m_draining = true;
                    return;
                }
                const bool ours = m_packet->stream_index == m_stream;
                const bool sent = ours && avcodec_send_packet(m_codec.get(), m_packet.get()) >= 0;
                av_packet_unref(m_packet.get());
                if (sent)
                    return;
            }
        }
        flushResampler();
        m_finished = true;
    }

    // A tiny declared sample rate turns each input sample into many output samples, so the input
    // is fed in slices whose output stays small; memory never depends on the claimed duration.
    void convertSlice()
    {
        const AVFrame* frame = m_frame.get();
        const int64_t perSlice = std::max<int64_t>(1, maxSliceOutput * m_inputRate / sampleRate);
        const int count = static_cast<int>(std::min<int64_t>(perSlice, frame->nb_samples - m_frameOffset));
        const auto format = static_cast<AVSampleFormat>(frame->format);
        const int bytes = av_get_bytes_per_sample(format);
        const int channels = frame->ch_layout.nb_channels;
        const bool planar = av_sample_fmt_is_planar(format);
        std::vector<const uint8_t*> input(static_cast<std::size_t>(planar ? channels : 1));
        for (std::size_t c = 0; c < input.size(); ++c)
            input[c] = frame->extended_data[c] + static_cast<std::size_t>(m_frameOffset) * bytes * (planar ? 1 : channels);
        const int64_t capacity = av_rescale_rnd(swr_get_delay(m_resampler.get(), m_inputRate) + count, sampleRate,
                                                m_inputRate, AV_ROUND_UP) + 32;
        const std::size_t offset = m_pending.size();
        m_pending.resize(offset + static_cast<std::size_t>(capacity));
        auto* out = reinterpret_cast<uint8_t*>(m_pending.data() + offset);
        const int produced = swr_convert(m_resampler.get(), &out, static_cast<int>(capacity), input.data(), count);
        if (produced < 0)
            fail(m_path, describe(produced));
        m_pending.resize(offset + static_cast<std::size_t>(produced));
        m_frameOffset += count;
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

    void flushResampler()
    {
        if (!m_resampler)
            return;
        const std::size_t offset = m_pending.size();
        m_pending.resize(offset + 4096);
        auto* out = reinterpret_cast<uint8_t*>(m_pending.data() + offset);
        const int produced = swr_convert(m_resampler.get(), &out, 4096, nullptr, 0);
        m_pending.resize(offset + static_cast<std::size_t>(std::max(produced, 0)));
    }

    static constexpr int64_t maxSliceOutput = 1 << 16;
    std::string m_path;
    std::unique_ptr<AVFormatContext, FormatCloser> m_format;
    std::unique_ptr<AVCodecContext, CodecFreer> m_codec;
    std::unique_ptr<SwrContext, ResamplerFreer> m_resampler;
    std::unique_ptr<AVPacket, PacketFreer> m_packet;
    std::unique_ptr<AVFrame, FrameFreer> m_frame;
    int m_stream = -1;
    int m_inputRate = 0;
    bool m_frameActive = false;
    int m_frameOffset = 0;
    bool m_draining = false;
    bool m_finished = false;
    std::vector<float> m_pending; // converted samples not yet read, from m_taken on
    std::size_t m_taken = 0;
};

AudioFileReader::AudioFileReader(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw SpeechError(SpeechError::Kind::fileNotFound, "audio file not found: " + path);
    if (!S_ISREG(status.st_mode))
        throw SpeechError(SpeechError::Kind::fileUnreadable, "audio path is not a regular file: " + path);
    m_decoding = std::make_unique<Decoding>(path);
}

AudioFileReader::~AudioFileReader() = default;

std::size_t AudioFileReader::read(std::span<float> out)
{
    return m_decoding->read(out);
}

std::vector<float> decodeAudioFile(const std::string& path, std::size_t maxSamples)
{
    AudioFileReader reader(path);
    std::vector<float> samples;
    std::size_t n = 0;
    do {
        const std::size_t offset = samples.size();
        samples.resize(offset + 65536);
        n = reader.read(std::span(samples).subspan(offset));
        samples.resize(offset + n);
    } while (n > 0 && samples.size() <= maxSamples);
    return samples;
}

void setAudioDecoderLogging(bool verbose)
{
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
}

} // namespace tolvane::speech
