#include "audio/SoundCueSynthesizer.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tolvane {
namespace {

constexpr int sampleRate = 44100;

// A tone whose pitch glides from `fromHz` to `toHz`, shaped by a short attack and a decay.
void appendTone(std::vector<float>& out, double fromHz, double toHz, double seconds, double decayPerSecond,
                double harmonics = 0)
{
    const int count = int(seconds * sampleRate);
    const int attack = sampleRate / 200; // 5 ms, so the tone starts without a click
    double phase = 0;
    for (int i = 0; i < count; ++i) {
        const double t = double(i) / sampleRate;
        const double hz = fromHz + (toHz - fromHz) * (double(i) / count);
        phase += 2 * std::numbers::pi * hz / sampleRate;
        double value = std::sin(phase) + harmonics * (std::sin(3 * phase) / 3 + std::sin(5 * phase) / 5);
        value /= 1 + harmonics * 0.5;
        const double envelope = std::min(1.0, double(i) / attack) * std::exp(-decayPerSecond * t)
            * std::min(1.0, double(count - i) / attack);
        out.push_back(float(value * envelope));
    }
}

void appendSilence(std::vector<float>& out, double seconds) { out.insert(out.end(), std::size_t(seconds * sampleRate), 0.0f); }

std::vector<float> cueSamples(SoundCue cue)
{
    std::vector<float> samples;
    switch (cue) {
    case SoundCue::start:
        appendTone(samples, 660, 660, 0.07, 8);
        appendTone(samples, 880, 880, 0.11, 14);
        break;
    case SoundCue::end:
        appendTone(samples, 1100, 620, 0.06, 35);
        break;
    case SoundCue::error:
        appendTone(samples, 196, 185, 0.12, 6, 1.0);
        appendSilence(samples, 0.05);
        appendTone(samples, 185, 175, 0.16, 6, 1.0);
        break;
    }
    return samples;
}

} // namespace

QByteArray synthesizeCueWav(SoundCue cue)
{
    const std::vector<float> samples = cueSamples(cue);
    const quint32 dataBytes = quint32(samples.size() * 2);
    QByteArray wav;
    QDataStream stream(&wav, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream.writeRawData("RIFF", 4);
    stream << quint32(36 + dataBytes);
    stream.writeRawData("WAVEfmt ", 8);
    stream << quint32(16) << quint16(1) << quint16(1) << quint32(sampleRate) << quint32(sampleRate * 2)
           << quint16(2) << quint16(16);
    stream.writeRawData("data", 4);
    stream << dataBytes;
    for (const float sample : samples)
        stream << qint16(std::lround(std::clamp(sample, -1.0f, 1.0f) * 0.8f * 32767));
    return wav;
}

} // namespace tolvane
