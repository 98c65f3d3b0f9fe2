#include "AudioFileInspection.h"

#include "platform/AacFileWriter.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace tolvane;
using tolvane::test::decodeAudioFile;
using tolvane::test::probeAudioFile;
using tolvane::test::toneShare;

namespace {

std::vector<std::int16_t> tone(double hz, int count)
{
    std::vector<std::int16_t> samples(count);
    for (int i = 0; i < count; ++i)
        samples[i] = std::int16_t(std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * hz * i / 16000)));
    return samples;
}

} // namespace

// Captured buffers come in sizes unrelated to the encoder's frame size; uneven chunks must
// neither be padded with silence mid-stream nor lose samples at the end.
TEST(AacFileWriter, WritesUnevenChunksAsOneGaplessAacStream)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone.m4a"));
    std::vector<std::int16_t> input = tone(440, 16000);
    const std::vector<std::int16_t> ending = tone(2500, 8000);
    input.insert(input.end(), ending.begin(), ending.end());

    auto writer = AacFileWriter::create();
    writer->open(path, AacFileFormat{});
    const std::size_t chunkSizes[] = {1, 333, 1023, 1024, 1025, 17, 4000};
    std::size_t offset = 0;
    for (int i = 0; offset < input.size(); ++i) {
        const std::size_t size = std::min(chunkSizes[i % std::size(chunkSizes)], input.size() - offset);
        writer->write(std::span(input.data() + offset, size));
        offset += size;
    }
    writer->finish();

    const auto facts = probeAudioFile(path);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->formatName.contains(QLatin1String("mp4")));
    EXPECT_EQ(facts->codecName, QStringLiteral("aac"));
    EXPECT_EQ(facts->profile, QStringLiteral("LC"));
    EXPECT_EQ(facts->sampleRate, 16000);
    EXPECT_EQ(facts->channels, 1);
    EXPECT_NEAR(facts->duration, 1.5, 0.01);

    const std::vector<float> decoded = decodeAudioFile(path);
    // Only the last frame may be padded out; silence padded into the middle would lengthen
    // the stream by up to a frame per short chunk.
    EXPECT_GE(decoded.size(), input.size());
    EXPECT_LT(decoded.size(), input.size() + 1024);
    // A silent gap anywhere would show as a window without the tone.
    for (std::size_t start = 0; start + 400 <= 15600; start += 400)
        EXPECT_GT(toneShare(decoded, start, 400, 440), 0.8) << "at sample " << start;
    EXPECT_GT(toneShare(decoded, input.size() - 1200, 800, 2500), 0.8);
}

TEST(AacFileWriter, ReportsAFileThatCannotBeCreated)
{
    auto writer = AacFileWriter::create();
    EXPECT_THROW(writer->open(QStringLiteral("/nonexistent-folder/recording.m4a"), AacFileFormat{}), AudioEncodingError);
    EXPECT_THROW(writer->write(std::vector<std::int16_t>(10)), AudioEncodingError);
}
