#include "AudioFileInspection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cmath>
#include <numbers>

namespace tolvane::test {
namespace {

std::optional<QByteArray> runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

} // namespace

std::optional<AudioFileFacts> probeAudioFile(const QString& path)
{
    const auto output = runTool(QStringLiteral("ffprobe"),
                                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"),
                                 QStringLiteral("-show_streams"), QStringLiteral("-of"), QStringLiteral("json"), path});
    if (!output)
        return std::nullopt;
    const QJsonObject root = QJsonDocument::fromJson(*output).object();
    const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
    if (streams.size() != 1)
        return std::nullopt;
    const QJsonObject stream = streams.first().toObject();
    const QJsonObject format = root.value(QStringLiteral("format")).toObject();
    AudioFileFacts facts;
    facts.formatName = format.value(QStringLiteral("format_name")).toString();
    facts.codecName = stream.value(QStringLiteral("codec_name")).toString();
    facts.profile = stream.value(QStringLiteral("profile")).toString();
    facts.sampleRate = stream.value(QStringLiteral("sample_rate")).toString().toInt();
    facts.channels = stream.value(QStringLiteral("channels")).toInt();
    facts.bitRate = stream.value(QStringLiteral("bit_rate")).toString().toDouble();
    facts.duration = stream.value(QStringLiteral("duration")).toString().toDouble();
    return facts;
}

std::vector<float> decodeAudioFile(const QString& path)
{
    const auto output = runTool(QStringLiteral("ffmpeg"),
                                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                 QStringLiteral("-f"), QStringLiteral("s16le"), QStringLiteral("-ac"), QStringLiteral("1"),
                                 QStringLiteral("-ar"), QStringLiteral("16000"), QStringLiteral("-")});
    std::vector<float> samples;
    if (!output)
        return samples;
    const auto* pcm = reinterpret_cast<const qint16*>(output->constData());
    samples.reserve(std::size_t(output->size()) / 2);
    for (qsizetype i = 0; i < output->size() / 2; ++i)
        samples.push_back(float(pcm[i]) / 32768.0f);
    return samples;
}

double toneShare(const std::vector<float>& samples, std::size_t start, std::size_t count, double hz, int sampleRate)
{
    if (start + count > samples.size() || count == 0)
        return 0;
    double re = 0, im = 0, energy = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double value = samples[start + i];
        const double angle = 2 * std::numbers::pi * hz * double(i) / sampleRate;
        re += value * std::cos(angle);
        im -= value * std::sin(angle);
        energy += value * value;
    }
    if (energy <= 0)
        return 0;
    return 2 * (re * re + im * im) / (double(count) * energy);
}

double rms(const std::vector<float>& samples, std::size_t start, std::size_t count)
{
    if (start + count > samples.size() || count == 0)
        return 0;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[start + i]) * samples[start + i];
    return std::sqrt(sum / double(count));
}

} // namespace tolvane::test
