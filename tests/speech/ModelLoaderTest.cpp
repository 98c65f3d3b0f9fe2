/*
 * Checks the model loader against synthetic files from makeTestModel. It verifies that the header,
 * vocabulary, mel filters and weights of every storage type load with the expected shapes and
 * values. It also verifies that damaged, truncated, out-of-range or missing files fail with a
 * SpeechError of a named kind whose message names the offending field. A replacement global
 * operator new counts requested bytes so that one test can show a bad header is refused before any
 * large allocation. Helpers load from an in-memory source, collect the error, and patch 32-bit
 * fields at byte offsets to build bad files.
 */
#include "TestModelWriter.h"
#include "speech/GgmlTypes.h"
#include "speech/Kernels.h"
#include "speech/SpeechError.h"
#include "speech/WhisperModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

using namespace tolvane::speech;
using testmodel::TestModelSpec;

// Every byte this executable allocates with new, so that a test can tell how much a call took.
namespace {
// Only ever grows, since delete does not subtract; tests read it before and after a call and
// compare the difference.
std::atomic<std::size_t> allocatedBytes{0};
}

// Counts every request, including zero-sized ones, and asks malloc for at least one byte so that
// each call returns a distinct non-null pointer.
void* operator new(std::size_t size)
{
    allocatedBytes += size;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Both delete forms must go to free, because this operator new hands out memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Any SpeechError from the loader propagates to the caller unchanged.
std::shared_ptr<const WhisperModel> loadBytes(const std::vector<std::byte>& bytes)
{
    MemoryByteSource source(bytes);
    return WhisperModel::load(source);
}

// Loads and returns the error kind and message, failing the test when loading succeeds.
std::pair<SpeechError::Kind, std::string> loadError(const std::vector<std::byte>& bytes)
{
    // Any exception other than SpeechError escapes and fails the test on its own.
    try {
        loadBytes(bytes);
    } catch (const SpeechError& error) {
        return {error.kind(), error.what()};
    }
    ADD_FAILURE() << "loading succeeded";
    // This pair only fills the return value, since the test has already been marked failed.
    return {SpeechError::Kind::invalidArgument, ""};
}

// Copies the value in the host's byte order with no bounds check, so the caller must keep offset +
// 4 within the vector.
void putI32(std::vector<std::byte>& bytes, std::size_t offset, int32_t value)
{
    std::memcpy(bytes.data() + offset, &value, 4);
}

} // namespace

TEST(ModelLoader, readsHeaderVocabularyAndFilters)
{
    TestModelSpec dims;
    dims.audioLayers = 2;
    dims.textLayers = 3;
    const auto model = loadBytes(makeTestModel(dims));
    // The synthetic file keeps the default vocabulary size and a state width of 32, while the
    // layer counts follow the spec set above.
    const auto& h = model->hyperparameters();
    EXPECT_EQ(h.vocabularySize, 51865);
    EXPECT_EQ(h.audioLayers, 2);
    EXPECT_EQ(h.textLayers, 3);
    EXPECT_EQ(model->encoder().layers.size(), 2u);
    EXPECT_EQ(model->decoder().layers.size(), 3u);
    // Filters are stored as 80 mel rows by 201 frequency bins.
    EXPECT_EQ(model->melFilters().size(), 80u * 201u);
    EXPECT_EQ(model->decoder().tokenEmbedding.rows, 51865);
    EXPECT_EQ(model->decoder().tokenEmbedding.cols, 32);
    EXPECT_EQ(model->encoder().conv1.rows, 32);
    EXPECT_EQ(model->encoder().conv1.cols, 80 * 3);
    EXPECT_EQ(model->encoder().conv1.type, GgmlType::f16);

    const auto& vocab = model->vocabulary();
    EXPECT_TRUE(vocab.isMultilingual());
    EXPECT_EQ(vocab.endOfText(), 50257);
    EXPECT_EQ(vocab.startOfTranscript(), 50258);
    EXPECT_EQ(vocab.translate(), 50358);
    EXPECT_EQ(vocab.transcribe(), 50359);
    EXPECT_EQ(vocab.noSpeech(), 50362);
    EXPECT_EQ(vocab.noTimestamps(), 50363);
    EXPECT_EQ(vocab.timestampBegin(), 50364);
    EXPECT_EQ(vocab.languageToken("en"), 50259);
    EXPECT_EQ(vocab.languageToken("es"), 50262);
    EXPECT_EQ(vocab.languageCode(50261), "de");
    EXPECT_FALSE(vocab.languageToken("yue")); // the 100th language needs the larger vocabulary
    EXPECT_EQ(vocab.bytes(0), "!");
    // End-of-text is dropped from the decoded text, and the test writer gives token n the text "
    // wn".
    EXPECT_EQ(vocab.decodeText({300, vocab.endOfText(), 301}), " w300 w301");
    // Timestamp tokens count in steps of 0.02 s from timestampBegin, so 150 steps read as 150 ×
    // 0.02 = 3.00 s.
    EXPECT_EQ(vocab.tokenText(vocab.timestampBegin() + 150), "<|3.00|>");
}

TEST(ModelLoader, specialTokensOfEnglishOnlyAndLargeVocabularies)
{
    // Special token ids are derived from the vocabulary size alone. At 51864, English-only, every
    // id sits one lower than in the multilingual table.
    const Vocabulary english(51864, {});
    EXPECT_FALSE(english.isMultilingual());
    EXPECT_EQ(english.endOfText(), 50256);
    EXPECT_EQ(english.startOfTranscript(), 50257);
    EXPECT_EQ(english.transcribe(), 50358);
    EXPECT_EQ(english.noTimestamps(), 50362);
    EXPECT_EQ(english.timestampBegin(), 50363);
    // At 51866 the table has a 100th language, so the ids after the language block shift up by
    // one: transcribe goes from 50359 to 50360 and timestampBegin from 50364 to 50365.
    const Vocabulary large(51866, {});
    EXPECT_EQ(large.endOfText(), 50257);
    EXPECT_EQ(large.languageCount(), 100);
    EXPECT_EQ(large.transcribe(), 50360);
    EXPECT_EQ(large.timestampBegin(), 50365);
    EXPECT_EQ(large.languageToken("yue"), 50358);
}

namespace {

std::vector<float> expanded(const Matrix& m)
{
    // Every row is decoded into a row-major float array through expandRows over [0, rows).
    std::vector<float> out(static_cast<std::size_t>(m.rows) * m.cols);
    kernels::expandRows(m, 0, m.rows, out.data());
    return out;
}

} // namespace

// Each storage type must decode to the same weights as the f32 file of the same seed, within
// that type's rounding step; a mis-ordered layout would be off by whole weights. The per-row dot
// products the decoder uses (vectorised per type) must agree with the expanded rows.
TEST(ModelLoader, loadsEveryTensorType)
{
    TestModelSpec dims;
    dims.weightType = GgmlType::f32;
    // This f32 file of the same seed is the exact reference that every other type is measured
    // against.
    const auto reference = loadBytes(makeTestModel(dims));
    const auto expected = expanded(reference->encoder().layers[0].mlpUp);
    const struct {
        GgmlType type;
        float maxError;
    } cases[] = {{GgmlType::f32, 0.0f}, {GgmlType::f16, 2e-3f}, {GgmlType::q8_0, 0.01f}, {GgmlType::q5_0, 0.04f},
                 {GgmlType::q5_1, 0.04f}, {GgmlType::q4_0, 0.08f}, {GgmlType::q4_1, 0.08f}};
    // Has 128 inputs to match the width of mlpDown, with values within ±2.
    std::vector<float> x(128);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
    for (const auto& c : cases) {
        SCOPED_TRACE(ggmlTypeInfo(static_cast<int32_t>(c.type))->name);
        dims.weightType = c.type;
        const auto model = loadBytes(makeTestModel(dims));
        EXPECT_EQ(model->weightTypeName(), ggmlTypeInfo(static_cast<int32_t>(c.type))->name);
        const Matrix& matrix = model->encoder().layers[0].mlpUp;
        EXPECT_EQ(matrix.type, c.type);
        const auto actual = expanded(matrix);
        ASSERT_EQ(actual.size(), expected.size());
        std::vector<float> portable(actual.size()); // the vectorised expansion matches the plain one exactly
        // Provides the portable decoder over the matrix's raw bytes, which the optimised
        // expandRows must match bit for bit.
        dequantize(matrix.type, std::span(matrix.bytes(), matrix.byteSize()), portable.data(), portable.size());
        EXPECT_EQ(actual, portable);
        double maxError = 0, sumError = 0;
        for (std::size_t i = 0; i < actual.size(); ++i) {
            const double e = std::fabs(actual[i] - expected[i]);
            maxError = std::max(maxError, e);
            sumError += e;
        }
        EXPECT_LE(maxError, c.maxError);
        // The mean error must stay within half the type's step; the 1e-9 lets the f32 case, whose
        // bound is zero, absorb the rounding of the sum.
        EXPECT_LE(sumError / actual.size(), c.maxError / 2 + 1e-9);

        const Matrix& wide = model->decoder().layers[0].mlpDown; // 128 columns: four blocks per row
        const auto rows = expanded(wide);
        // The decoder's path: one input row through the pool.
        ThreadPool pool(2);
        std::vector<float> products(static_cast<std::size_t>(wide.rows));
        WorkArea scratch;
        // One input row of wide.cols values gives one output per weight row.
        kernels::linear(pool, x.data(), 1, wide.cols, wide, nullptr, products.data(), wide.rows, scratch);
        for (int r = 0; r < wide.rows; ++r) {
            // Accumulated in double from the expanded rows, so dotRow and linear are both held to
            // the same reference within 1e-4.
            double reference = 0;
            for (int i = 0; i < wide.cols; ++i)
                reference += static_cast<double>(rows[static_cast<std::size_t>(r) * wide.cols + i]) * x[static_cast<std::size_t>(i)];
            ASSERT_NEAR(kernels::dotRow(wide, r, x.data()), reference, 1e-4) << "row " << r;
            ASSERT_NEAR(products[static_cast<std::size_t>(r)], reference, 1e-4) << "row " << r;
        }
        EXPECT_EQ(wide.type, c.type); // the decoder computes on the file's storage type
    }
}

// Hyperparameters outside the published Whisper models (tiny to large) are refused from the
// header alone: the file holds the header and nothing more, so any later check would have
// reported it as truncated, and loading allocates next to nothing, where the decoder would have
// sized its caches from the text context.
TEST(ModelLoader, headersOutsideThePublishedModelsAreRefusedBeforeAllocating)
{
    // The 48-byte header is a 4-byte magic followed by eleven 32-bit fields.
    const auto good = makeTestModel(TestModelSpec{});
    const std::vector<std::byte> header(good.begin(), good.begin() + 48);
    // Each enumerator is its field's index after the magic, so field × 4 is the byte offset: for
    // example textContext = 6 lands at offset 24.
    enum Field { vocabulary = 1, audioContext, audioState, audioHeads, audioLayers, textContext, textState, textHeads, textLayers, mels };
    const struct {
        Field field;
        int32_t value;
        const char* mentions;
    } cases[] = {
        {textContext, 449, "n_text_ctx is 449, expected 448"},
        {textContext, 1 << 30, "n_text_ctx"},
        {textContext, 8, "n_text_ctx"},
        {audioContext, 1501, "n_audio_ctx is 1501, expected 1500"},
        {audioContext, 750, "n_audio_ctx"},
        {audioState, 1281, "n_audio_state is 1281, expected 1 to 1280"},
        {textState, 1 << 24, "n_text_state"},
        {textState, 0, "n_text_state"},
        {audioHeads, 3, "does not divide the state width 32"},
        {textHeads, 64, "n_text_head is 64, expected 1 to 20"},
        {textHeads, 0, "n_text_head"},
        {audioLayers, 33, "n_audio_layer is 33, expected 1 to 32"},
        {textLayers, 100000, "n_text_layer"},
        {textLayers, -1, "n_text_layer"},
        {vocabulary, 51867, "n_vocab is 51867"},
        {vocabulary, 1 << 30, "n_vocab"},
        {mels, 81, "n_mels is 81, expected 80 or 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mentions);
        // Every case is tried on the bare header as well as the full file. With the header alone,
        // any check made later would report truncation instead of badHyperparameters.
        for (const auto* bytes : {&header, &good}) {
            auto crafted = *bytes;
            putI32(crafted, static_cast<std::size_t>(c.field) * 4, c.value);
            const MemoryByteSource source(crafted);
            // Read just before loading, so the difference counts only what the loader allocated.
            const std::size_t before = allocatedBytes;
            try {
                WhisperModel::load(source);
                ADD_FAILURE() << "loaded";
            } catch (const SpeechError& error) {
                EXPECT_EQ(kindName(error.kind()), std::string(kindName(SpeechError::Kind::badHyperparameters))) << error.what();
                EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
            }
            // The bound is 16 KiB, far below what caches sized from a corrupted context or state
            // would take.
            EXPECT_LT(allocatedBytes - before, 16u * 1024) << "bytes allocated before refusing";
        }
    }
}

TEST(ModelLoader, halfPrecisionConversionRoundTrips)
{
    // All these values are exact in half precision: 65504 is the largest finite value, 2^-14 the
    // smallest normal and 2^-24 the smallest subnormal.
    for (float v : {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f, 0.333251953125f})
        EXPECT_EQ(halfToFloat(floatToHalf(v)), v) << v;
    EXPECT_EQ(floatToHalf(1e6f), 0x7c00);          // overflow to infinity
    EXPECT_EQ(floatToHalf(1.0f + 1.0f / 4096), 0x3c00); // ties round to even
    // An all-ones exponent with a nonzero mantissa is a NaN pattern.
    EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));
}

TEST(ModelLoader, rejectsDamagedFilesWithNamedErrors)
{
    const auto good = makeTestModel(TestModelSpec{});
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        SpeechError::Kind kind;
        const char* mentions;
    };
    std::vector<Case> cases;

    auto badMagic = good;
    badMagic[0] = std::byte{'X'};
    cases.push_back({"bad magic", badMagic, SpeechError::Kind::badMagic, "magic"});

    // An empty file is reported as truncated, not as bad magic, because the magic cannot be read
    // at all.
    cases.push_back({"empty file", {}, SpeechError::Kind::truncated, "magic"});
    // Twenty bytes hold the magic and four fields, so reading stops at offset 20, the field for
    // the audio layer count.
    cases.push_back({"header cut", {good.begin(), good.begin() + 20}, SpeechError::Kind::truncated, "n_audio_layer"});
    // Cutting ten bytes from the end lands inside the last tensor the file writes.
    cases.push_back({"last tensor cut", {good.begin(), good.end() - 10}, SpeechError::Kind::truncated, "decoder.ln.bias"});

    auto heads = good;
    // Offset 16 is field 4, the audio head count.
    putI32(heads, 4 + 3 * 4, 5); // 32 is not a multiple of 5 heads
    cases.push_back({"heads", heads, SpeechError::Kind::badHyperparameters, "head"});

    auto hugeVocabulary = good;
    // Offset 4 holds the first header field, the vocabulary size.
    putI32(hugeVocabulary, 4, 2000000000);
    cases.push_back({"absurd vocabulary", hugeVocabulary, SpeechError::Kind::badHyperparameters, "n_vocab"});

    auto melCount = good;
    // Offset 48 is the first 32-bit field after the header; the loader refuses 81 there with a
    // message naming the mel filters.
    putI32(melCount, 4 + 11 * 4, 81);
    cases.push_back({"filter bank", melCount, SpeechError::Kind::badHyperparameters, "mel filter"});

    // The vocabulary count follows the 48-byte header, 8 more bytes and 80 × 201 four-byte filter
    // values: 48 + 8 + 64320 = 64376.
    const std::size_t vocabOffset = 4 + 11 * 4 + 8 + 80 * 201 * 4;
    auto listed = good;
    putI32(listed, vocabOffset, 60000);
    cases.push_back({"vocabulary count", listed, SpeechError::Kind::badVocabulary, "60000"});
    auto tokenLength = good;
    // Each token is a 32-bit length followed by that many bytes, so the first token's length sits
    // right after the count.
    putI32(tokenLength, vocabOffset + 4, -3);
    cases.push_back({"token length", tokenLength, SpeechError::Kind::badVocabulary, "token 0"});
    auto hugeToken = good;
    putI32(hugeToken, vocabOffset + 4, 1 << 30);
    cases.push_back({"absurd token", hugeToken, SpeechError::Kind::badVocabulary, "token 0"});

    TestModelSpec wrongShape;
    wrongShape.shapeOverrides["encoder.blocks.0.mlp.0.weight"] = {32, 96};
    cases.push_back({"wrong shape", makeTestModel(wrongShape), SpeechError::Kind::badTensor, "[32, 96], expected [32, 128]"});

    TestModelSpec absurd;
    absurd.shapeOverrides["decoder.ln.weight"] = {1 << 30, 1 << 30};
    cases.push_back({"absurd tensor", makeTestModel(absurd), SpeechError::Kind::badTensor, "absurd"});

    TestModelSpec missing;
    missing.omittedTensors.insert("decoder.blocks.0.cross_attn.key.weight");
    cases.push_back({"missing tensor", makeTestModel(missing), SpeechError::Kind::missingTensor, "cross_attn.key.weight"});

    // The first tensor's type field follows the vocabulary.
    std::size_t tensorOffset = vocabOffset + 4;
    // Skips 50257 entries of a four-byte length plus that many bytes, ending on the first tensor
    // record.
    for (int i = 0; i < 50257; ++i) {
        int32_t length;
        std::memcpy(&length, good.data() + tensorOffset, 4);
        tensorOffset += 4 + static_cast<std::size_t>(length);
    }
    auto unknownType = good;
    // The expected messages show the layout of a tensor record: a dimension count at +0, the type
    // at +8 and the first extent at +12.
    putI32(unknownType, tensorOffset + 8, 5);
    cases.push_back({"unknown type", unknownType, SpeechError::Kind::badTensor, "unsupported type 5"});
    auto dimensions = good;
    putI32(dimensions, tensorOffset, 9);
    cases.push_back({"dimensions", dimensions, SpeechError::Kind::badTensor, "9 dimensions"});
    auto negative = good;
    putI32(negative, tensorOffset + 12, -1);
    cases.push_back({"negative extent", negative, SpeechError::Kind::badTensor, "non-positive"});
    auto appended = good;
    // Repeats the first 200 bytes of the first tensor record at the end of the file, so its name
    // occurs a second time.
    appended.insert(appended.end(), good.begin() + static_cast<long>(tensorOffset), good.begin() + static_cast<long>(tensorOffset) + 200);
    cases.push_back({"duplicate tensor", appended, SpeechError::Kind::badTensor, "'encoder.positional_embedding' appears twice"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [kind, message] = loadError(c.bytes);
        EXPECT_EQ(kindName(kind), std::string(kindName(c.kind))) << message;
        EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
    }
}

// Whatever prefix of a file survives, loading fails with a SpeechError and nothing else.
TEST(ModelLoader, everyTruncationIsAnError)
{
    TestModelSpec dims;
    dims.weightType = GgmlType::q5_1;
    const auto good = makeTestModel(dims);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n < 200; ++n)
        lengths.push_back(n);
    // Every prefix under 200 bytes is tried, then about 400 more. The step of size / 400 + 7 is
    // never zero; for a 40,000-byte file it is 107.
    for (std::size_t n = 200; n < good.size(); n += good.size() / 400 + 7)
        lengths.push_back(n);
    for (std::size_t n : lengths) {
        // The cast to a signed type keeps the iterator arithmetic from mixing signed and unsigned
        // values.
        const std::vector<std::byte> prefix(good.begin(), good.begin() + static_cast<long>(n));
        try {
            loadBytes(prefix);
            ADD_FAILURE() << "prefix of " << n << " bytes loaded";
        } catch (const SpeechError&) {
        }
    }
}

TEST(ModelLoader, missingFileIsFileNotFound)
{
    try {
        // A path that does not exist must be reported as fileNotFound, and the message must carry
        // the path.
        WhisperModel::load(std::string("/nonexistent/ggml-tiny.bin"));
        FAIL() << "loaded";
    } catch (const SpeechError& error) {
        EXPECT_EQ(error.kind(), SpeechError::Kind::fileNotFound);
        EXPECT_NE(std::string(error.what()).find("/nonexistent/ggml-tiny.bin"), std::string::npos);
    }
    try {
        // The temporary directory exists but is not a regular file, so it is expected to fail as
        // fileUnreadable.
        WhisperModel::load(std::filesystem::temp_directory_path().string());
        FAIL() << "loaded a directory";
    } catch (const SpeechError& error) {
        EXPECT_EQ(error.kind(), SpeechError::Kind::fileUnreadable);
    }
}
