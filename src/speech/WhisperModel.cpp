/*
 * Loads a Whisper model from the bytes of a ggml file into a WhisperModel, and lets callers drop
 * resident pages of mapped weights. ModelLoader reads the file in a fixed order through one
 * BoundedReader. First come the header hyperparameters, checked against the published ranges, then
 * the mel filter bank and the vocabulary. Next it builds a table of expected tensors keyed by
 * name, then reads tensor records until the bytes end. Each record is matched to its slot,
 * shape-checked, and either bound to the file bytes or converted. Weights that point into the file
 * share ownership of the source's buffer, so it lives as long as any of them. Anything malformed,
 * unexpected, duplicated or missing throws SpeechError.
 */
#include "speech/WhisperModel.h"

#include "speech/GgmlTypes.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <map>
#include <variant>

namespace tolvane::speech {

namespace {

constexpr uint32_t ggmlMagic = 0x67676d6c; // "ggml"
// Width every mel filter row must have; readMelFilters refuses any other width.
constexpr int32_t fftBins = 201;
// Upper bound on the byte length of one vocabulary token (65536), checked before the reader is
// asked for the bytes.
constexpr int32_t maxTokenBytes = 1 << 16;
// Limits on a tensor record's name length and dimension count, checked in readTensors before any
// extent or name is read.
constexpr int32_t maxNameLength = 255;
constexpr int32_t maxDimensions = 4;

// The published Whisper models, tiny to large: anything outside is refused before a buffer is
// sized from it, so that a crafted header cannot make the decoder allocate gigabytes.
constexpr int32_t audioContextOfModels = 1500; // 30 s of audio: 3000 mel frames halved by the second convolution
constexpr int32_t textContextOfModels = 448;
constexpr int32_t largestState = 1280;
constexpr int32_t largestHeadCount = 20;
constexpr int32_t largestLayerCount = 32;
constexpr int32_t largestVocabulary = 51866;

// Formats a shape for error messages: {3, 80, 384} becomes "[3, 80, 384]" and an empty shape
// becomes "[]".
std::string shapeText(const std::vector<int64_t>& shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Maps a base ftype (ftype modulo 1000) to a type name. readHeader uses the nullptr result both as
// its rejection test and, otherwise, as the model's weight type name.
const char* fileTypeName(int32_t baseType)
{
    switch (baseType) {
    case 0: return "f32";
    case 1: return "f16";
    case 2: return "q4_0";
    case 3: return "q4_1";
    case 7: return "q8_0";
    case 8: return "q5_0";
    case 9: return "q5_1";
    default: return nullptr;
    }
}

// Inclusive range check. When low equals high, the message names the single accepted value, as it
// does for the fixed context lengths.
void requireRange(int32_t value, int32_t low, int32_t high, const char* name)
{
    if (value < low || value > high)
        throw SpeechError(SpeechError::Kind::badHyperparameters,
                          std::string("model hyperparameter ") + name + " is " + std::to_string(value) + ", expected "
                              + (low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high))
                              + " (as in the published Whisper models)");
}

// The head count must be in range and must split the state evenly: state 384 with 6 heads gives 64
// per head, while 5 heads is refused.
void requireHeads(int32_t state, int32_t heads, const char* name)
{
    requireRange(heads, 1, largestHeadCount, name);
    if (state % heads != 0)
        throw SpeechError(SpeechError::Kind::badHyperparameters, std::string("model hyperparameter ") + name + " is "
                              + std::to_string(heads) + ", which does not divide the state width " + std::to_string(state)
                              + " into equal heads");
}

// True when the address is a multiple of the alignment, e.g. of 4 for alignof(float).
bool aligned(const std::byte* p, std::size_t alignment) { return reinterpret_cast<std::uintptr_t>(p) % alignment == 0; }

} // namespace

// One-shot reader filling a freshly made WhisperModel through friendship. Its steps depend on
// order: declareTensors sizes everything from the hyperparameters, and readMelFilters compares
// against melBins.
class ModelLoader {
public:
    // m_reader is built from m_bytes.get(), which is valid only because m_bytes is declared, and
    // so initialized, before m_reader.
    ModelLoader(const ByteSource& source, WhisperModel& model)
        : m_bytes(source.bytes()), m_mapsFile(source.mapsFile()), m_reader(m_bytes.get(), source.size()), m_model(model)
    {
    }

    // Each step reads from where the previous one stopped in the byte stream, so this order is the
    // file's layout.
    void run()
    {
        readHeader();
        readMelFilters();
        readVocabulary();
        declareTensors();
        readTensors();
    }

private:
    using Destination = std::variant<FloatArray*, MatrixF32*, Matrix*>;
    // Holds the expected shape and the destination of one tensor. The variant chooses how readInto
    // stores it: Matrix keeps the file's type, while MatrixF32 and FloatArray hold f32. loaded
    // catches both duplicate records and absent ones.
    struct Slot {
        std::vector<int64_t> shape; // ggml order: innermost first
        Destination destination;
        bool loaded = false;
    };

    // Reads the eleven 32-bit fields in file order, then validates them all before any buffer is
    // sized from them.
    void readHeader()
    {
        const uint32_t magic = m_reader.readU32("magic number");
        if (magic != ggmlMagic) {
            char buffer[128];
            std::snprintf(buffer, sizeof buffer, "not a ggml Whisper model (magic 0x%08x, expected 0x67676d6c)", magic);
            throw SpeechError(SpeechError::Kind::badMagic, buffer);
        }
        auto& h = m_model.m_hparams;
        h.vocabularySize = m_reader.readI32("hyperparameter n_vocab");
        h.audioContext = m_reader.readI32("hyperparameter n_audio_ctx");
        h.audioState = m_reader.readI32("hyperparameter n_audio_state");
        h.audioHeads = m_reader.readI32("hyperparameter n_audio_head");
        h.audioLayers = m_reader.readI32("hyperparameter n_audio_layer");
        h.textContext = m_reader.readI32("hyperparameter n_text_ctx");
        h.textState = m_reader.readI32("hyperparameter n_text_state");
        h.textHeads = m_reader.readI32("hyperparameter n_text_head");
        h.textLayers = m_reader.readI32("hyperparameter n_text_layer");
        h.melBins = m_reader.readI32("hyperparameter n_mels");
        h.fileType = m_reader.readI32("hyperparameter ftype");

        // Vocabulary::minimumSize is the floor, so the Vocabulary built later always gets at least
        // that many ids.
        requireRange(h.vocabularySize, Vocabulary::minimumSize, largestVocabulary, "n_vocab");
        // The context lengths must equal those of the published models exactly, not merely fall
        // below them.
        requireRange(h.audioContext, audioContextOfModels, audioContextOfModels, "n_audio_ctx");
        requireRange(h.audioState, 1, largestState, "n_audio_state");
        requireHeads(h.audioState, h.audioHeads, "n_audio_head");
        requireRange(h.audioLayers, 1, largestLayerCount, "n_audio_layer");
        requireRange(h.textContext, textContextOfModels, textContextOfModels, "n_text_ctx");
        requireRange(h.textState, 1, largestState, "n_text_state");
        requireHeads(h.textState, h.textHeads, "n_text_head");
        requireRange(h.textLayers, 1, largestLayerCount, "n_text_layer");
        if (h.melBins != 80 && h.melBins != 128)
            throw SpeechError(SpeechError::Kind::badHyperparameters,
                              "model hyperparameter n_mels is " + std::to_string(h.melBins) + ", expected 80 or 128 (as in the published Whisper models)");
        // ftype is the base type plus 1000 times the quantization version. 2008 is q5_0 with
        // version 2 and is accepted, while 3001 has version 3 and is refused. Negative values are
        // refused first, because their C++ remainder would be negative.
        if (h.fileType < 0 || !fileTypeName(h.fileType % 1000) || h.fileType / 1000 > 2)
            throw SpeechError(SpeechError::Kind::badHyperparameters, "unknown model file type " + std::to_string(h.fileType));
        m_model.m_weightTypeName = fileTypeName(h.fileType % 1000);
    }

    // The bank must be melBins x fftBins; for 80 bins that is 16080 floats, or 64320 bytes.
    void readMelFilters()
    {
        const int32_t bins = m_reader.readI32("mel filter count");
        const int32_t fft = m_reader.readI32("mel filter width");
        if (bins != m_model.m_hparams.melBins || fft != fftBins)
            throw SpeechError(SpeechError::Kind::badHyperparameters,
                              "mel filter bank is " + std::to_string(bins) + " x " + std::to_string(fft) + ", expected "
                                  + std::to_string(m_model.m_hparams.melBins) + " x " + std::to_string(fftBins));
        const std::size_t count = static_cast<std::size_t>(bins) * fft;
        const std::byte* filters = m_reader.take(count * 4, "mel filter bank");
        m_model.m_melFilters.resize(count);
        // memcpy copies bytes into the vector's own storage, so the bank's position in the file
        // needs no float alignment.
        std::memcpy(m_model.m_melFilters.data(), filters, count * 4);
    }

    // The file may list fewer tokens than n_vocab. Vocabulary receives the model's size together
    // with whatever tokens are listed.
    void readVocabulary()
    {
        const int32_t count = m_reader.readI32("vocabulary size");
        const int32_t size = m_model.m_hparams.vocabularySize;
        if (count < 0 || count > size)
            throw SpeechError(SpeechError::Kind::badVocabulary,
                              "vocabulary lists " + std::to_string(count) + " tokens, more than the model's " + std::to_string(size));
        // Each entry needs at least its 4-byte length, so the file must hold that much.
        m_reader.require(static_cast<uint64_t>(count) * 4, "vocabulary");
        std::vector<std::string> tokens;
        tokens.reserve(static_cast<std::size_t>(count));
        // Messages are built only on failure: this loop runs for every one of ~51865 tokens.
        auto what = [](int32_t i) { return "vocabulary token " + std::to_string(i); };
        for (int32_t i = 0; i < count; ++i) {
            // require is called only when a read would fail, so the error names the failing
            // token's index.
            if (m_reader.remaining() < 4)
                m_reader.require(4, what(i));
            const int32_t length = m_reader.readI32("vocabulary token length");
            // The length bound is checked before it is compared with the remaining bytes, so a
            // huge length gives a clearer error.
            if (length < 0 || length > maxTokenBytes)
                throw SpeechError(SpeechError::Kind::badVocabulary, what(i) + " has an invalid length " + std::to_string(length));
            if (static_cast<uint64_t>(length) > m_reader.remaining())
                m_reader.require(static_cast<uint64_t>(length), what(i));
            const auto* text = reinterpret_cast<const char*>(m_reader.take(static_cast<uint64_t>(length), "vocabulary token"));
            // Token text is copied into std::string, so the vocabulary does not depend on the file
            // bytes.
            tokens.emplace_back(text, static_cast<std::size_t>(length));
        }
        m_model.m_vocabulary = Vocabulary(size, std::move(tokens));
    }

    // emplace keeps the first declaration if a name repeats. Every name built in declareTensors is
    // unique, since layer names carry their index.
    void add(const std::string& name, std::vector<int64_t> shape, Destination destination)
    {
        m_slots.emplace(name, Slot{std::move(shape), destination});
    }

    void addNorm(const std::string& prefix, LayerNormWeights& norm, int64_t width)
    {
        add(prefix + ".weight", {width}, &norm.weight);
        add(prefix + ".bias", {width}, &norm.bias);
    }

    // Shapes are in ggml order, innermost first, and readInto takes the last extent as rows. For
    // state 384, mlp.0.weight {384, 1536} means 1536 rows of 384 values. No bias slot is declared
    // for the self- or cross-attention key projections.
    void declareTensors()
    {
        const auto& h = m_model.m_hparams;
        const int64_t as = h.audioState;
        const int64_t ts = h.textState;
        auto& enc = m_model.m_encoder;
        auto& dec = m_model.m_decoder;
        // audioContext rows of audioState values, for a MatrixF32.
        add("encoder.positional_embedding", {as, h.audioContext}, &enc.positional);
        // audioState rows of melBins*3 values, with the kernel tap innermost.
        add("encoder.conv1.weight", {3, h.melBins, as}, &enc.conv1);
        add("encoder.conv1.bias", {1, as}, &enc.conv1Bias);
        add("encoder.conv2.weight", {3, as, as}, &enc.conv2);
        add("encoder.conv2.bias", {1, as}, &enc.conv2Bias);
        addNorm("encoder.ln_post", enc.postNorm, as);
        enc.layers.resize(static_cast<std::size_t>(h.audioLayers));
        for (int i = 0; i < h.audioLayers; ++i) {
            auto& l = enc.layers[static_cast<std::size_t>(i)];
            const std::string p = "encoder.blocks." + std::to_string(i) + ".";
            add(p + "attn.query.weight", {as, as}, &l.query);
            add(p + "attn.query.bias", {as}, &l.queryBias);
            add(p + "attn.key.weight", {as, as}, &l.key);
            add(p + "attn.value.weight", {as, as}, &l.value);
            add(p + "attn.value.bias", {as}, &l.valueBias);
            add(p + "attn.out.weight", {as, as}, &l.out);
            add(p + "attn.out.bias", {as}, &l.outBias);
            addNorm(p + "attn_ln", l.attentionNorm, as);
            add(p + "mlp.0.weight", {as, 4 * as}, &l.mlpUp);
            add(p + "mlp.0.bias", {4 * as}, &l.mlpUpBias);
            add(p + "mlp.2.weight", {4 * as, as}, &l.mlpDown);
            add(p + "mlp.2.bias", {as}, &l.mlpDownBias);
            addNorm(p + "mlp_ln", l.mlpNorm, as);
        }
        add("decoder.positional_embedding", {ts, h.textContext}, &dec.positional);
        // One row per vocabulary id, sized from n_vocab and not from the number of tokens listed.
        add("decoder.token_embedding.weight", {ts, h.vocabularySize}, &dec.tokenEmbedding);
        addNorm("decoder.ln", dec.norm, ts);
        dec.layers.resize(static_cast<std::size_t>(h.textLayers));
        for (int i = 0; i < h.textLayers; ++i) {
            auto& l = dec.layers[static_cast<std::size_t>(i)];
            const std::string p = "decoder.blocks." + std::to_string(i) + ".";
            add(p + "attn.query.weight", {ts, ts}, &l.query);
            add(p + "attn.query.bias", {ts}, &l.queryBias);
            add(p + "attn.key.weight", {ts, ts}, &l.key);
            add(p + "attn.value.weight", {ts, ts}, &l.value);
            add(p + "attn.value.bias", {ts}, &l.valueBias);
            add(p + "attn.out.weight", {ts, ts}, &l.out);
            add(p + "attn.out.bias", {ts}, &l.outBias);
            addNorm(p + "attn_ln", l.attentionNorm, ts);
            add(p + "cross_attn.query.weight", {ts, ts}, &l.crossQuery);
            add(p + "cross_attn.query.bias", {ts}, &l.crossQueryBias);
            // The inner extent is the audio state, since these project the encoder's output.
            add(p + "cross_attn.key.weight", {as, ts}, &l.crossKey);
            add(p + "cross_attn.value.weight", {as, ts}, &l.crossValue);
            add(p + "cross_attn.value.bias", {ts}, &l.crossValueBias);
            add(p + "cross_attn.out.weight", {ts, ts}, &l.crossOut);
            add(p + "cross_attn.out.bias", {ts}, &l.crossOutBias);
            addNorm(p + "cross_attn_ln", l.crossNorm, ts);
            add(p + "mlp.0.weight", {ts, 4 * ts}, &l.mlpUp);
            add(p + "mlp.0.bias", {4 * ts}, &l.mlpUpBias);
            add(p + "mlp.2.weight", {4 * ts, ts}, &l.mlpDown);
            add(p + "mlp.2.bias", {ts}, &l.mlpDownBias);
            addNorm(p + "mlp_ln", l.mlpNorm, ts);
        }
    }

    // Shapes match exactly, or after dropping leading unit extents: expected {1, 384} matches a
    // stored {384} and the reverse. {384, 1} still differs from {384}, because trailing ones are
    // kept.
    static bool sameShape(const std::vector<int64_t>& expected, const std::vector<int64_t>& actual)
    {
        if (expected == actual)
            return true;
        // A vector may be stored with leading unit dimensions (the convolution biases are [1, n]).
        auto strip = [](std::vector<int64_t> s) {
            // Stops at one dimension, so {1} stays {1} and never becomes empty.
            while (s.size() > 1 && s.front() == 1)
                s.erase(s.begin());
            return s;
        };
        return strip(expected) == strip(actual);
    }

    // Each record is made of its dimension count, name length and type, then the extents, the name
    // and the data. Records come in any order and stop only at the end of the bytes.
    void readTensors()
    {
        const int32_t quantizationVersion = m_model.m_hparams.fileType / 1000;
        while (!m_reader.atEnd()) {
            // The offset of the header start is recorded so that every error about this record can
            // point to it.
            const std::string at = "tensor header at offset " + std::to_string(m_reader.position());
            const int32_t dimensions = m_reader.readI32(at.c_str());
            const int32_t nameLength = m_reader.readI32(at.c_str());
            const int32_t type = m_reader.readI32(at.c_str());
            if (dimensions < 1 || dimensions > maxDimensions)
                throw SpeechError(SpeechError::Kind::badTensor, at + " has " + std::to_string(dimensions) + " dimensions");
            if (nameLength < 1 || nameLength > maxNameLength)
                throw SpeechError(SpeechError::Kind::badTensor, at + " has a name of invalid length " + std::to_string(nameLength));
            std::vector<int64_t> shape;
            uint64_t elements = 1;
            for (int32_t d = 0; d < dimensions; ++d) {
                const int32_t extent = m_reader.readI32(at.c_str());
                if (extent < 1)
                    throw SpeechError(SpeechError::Kind::badTensor, at + " has a non-positive dimension " + std::to_string(extent));
                shape.push_back(extent);
                // Dividing before multiplying keeps the element count at or below 2^40, so the
                // product can never overflow uint64_t.
                if (elements > (uint64_t{1} << 40) / static_cast<uint64_t>(extent))
                    throw SpeechError(SpeechError::Kind::badTensor, at + " declares an absurd size " + shapeText(shape));
                elements *= static_cast<uint64_t>(extent);
            }
            const std::string name(reinterpret_cast<const char*>(m_reader.take(static_cast<uint64_t>(nameLength), at.c_str())),
                                   static_cast<std::size_t>(nameLength));
            const std::string what = "tensor '" + sanitizeUtf8(name) + "'";

            const auto info = ggmlTypeInfo(type);
            if (!info)
                throw SpeechError(SpeechError::Kind::badTensor, what + " has unsupported type " + std::to_string(type));
            // Only quantized types depend on the format version, so f32 or f16 tensors load
            // whatever version the ftype carries.
            if (info->quantized && quantizationVersion != 2)
                throw SpeechError(SpeechError::Kind::badTensor,
                                  what + " is quantized with format version " + std::to_string(quantizationVersion) + ", only version 2 is supported");
            // Rows must hold whole blocks: with 32-element blocks, a row of 384 is 12 blocks,
            // while a row of 100 is refused.
            if (shape[0] % info->blockElements != 0)
                throw SpeechError(SpeechError::Kind::badTensor,
                                  what + " rows of " + std::to_string(shape[0]) + " elements do not fit " + info->name + " blocks");
            // With blockElements 32 and blockBytes 34, a 384 x 384 tensor of 147456 elements is
            // 4608 blocks, or 156672 bytes.
            const uint64_t bytes = elements / static_cast<uint64_t>(info->blockElements) * static_cast<uint64_t>(info->blockBytes);

            // A name from the file must match a declared slot exactly, or the model is refused.
            auto slot = m_slots.find(name);
            if (slot == m_slots.end())
                throw SpeechError(SpeechError::Kind::badTensor, "unexpected " + what + " in model file");
            if (slot->second.loaded)
                throw SpeechError(SpeechError::Kind::badTensor, what + " appears twice");
            if (!sameShape(slot->second.shape, shape))
                throw SpeechError(SpeechError::Kind::badTensor,
                                  what + " has shape " + shapeText(shape) + ", expected " + shapeText(slot->second.shape));
            // require runs first so a short file is reported with this tensor's name, not the
            // generic label passed to take.
            m_reader.require(bytes, what + " data");
            readInto(slot->second, static_cast<GgmlType>(type), *info, elements, m_reader.take(bytes, "tensor data"));
            slot->second.loaded = true;
        }
        // After the last record, every declared slot must have been filled. The map's order makes
        // the first missing name, alphabetically, the one reported.
        for (const auto& [name, slot] : m_slots)
            if (!slot.loaded)
                throw SpeechError(SpeechError::Kind::missingTensor, "model file lacks tensor '" + name + "'");
    }

    // Points weights at their bytes in the file. Where an f32 tensor happens to lie at an address
    // floats cannot be read from, or a vector is stored in another type, the values are copied
    // or converted instead.
    void readInto(Slot& slot, GgmlType type, const GgmlTypeInfo& info, uint64_t elements, const std::byte* raw)
    {
        // Recomputes the same byte count as readTensors, from the same element count and type
        // info.
        const std::size_t count = static_cast<std::size_t>(elements);
        const std::size_t bytes = count / static_cast<std::size_t>(info.blockElements) * static_cast<std::size_t>(info.blockBytes);
        // The outermost dimension is the row (output feature); the others form one row.
        const int32_t rows = static_cast<int32_t>(slot.shape.back());
        // cols is the product of the inner extents: conv1 {3, 80, 384} gives 384 rows of 240
        // values.
        const int32_t cols = static_cast<int32_t>(count / static_cast<std::size_t>(rows));
        if (auto* matrix = std::get_if<Matrix*>(&slot.destination)) {
            Matrix& m = **matrix;
            m.rows = rows;
            m.cols = cols;
            m.type = type;
            // cols is a multiple of blockElements, because the innermost extent was checked to be,
            // so each row is a whole number of blocks.
            m.rowBytes = static_cast<std::size_t>(cols / info.blockElements) * static_cast<std::size_t>(info.blockBytes);
            // The products read f16 and quantized rows at any address; f32 rows go to sgemm as floats.
            if (type != GgmlType::f32 || aligned(raw, alignof(float))) {
                // The aliasing constructor shares ownership of the whole file buffer while
                // pointing at this tensor, keeping the buffer alive for the matrix.
                m.data = std::shared_ptr<const std::byte>(m_bytes, raw);
                m.inMappedFile = m_mapsFile;
            } else {
                // The copy leaves inMappedFile at its default false on the freshly made model, so
                // releasePages skips this matrix.
                auto copy = std::make_shared_for_overwrite<std::byte[]>(bytes);
                std::memcpy(copy.get(), raw, bytes);
                m.data = std::shared_ptr<const std::byte>(copy, copy.get());
            }
            return;
        }
        FloatArray values;
        // Vectors and f32 matrices borrow aligned f32 bytes directly. Any other case goes through
        // dequantize into a float array the FloatArray owns.
        if (type == GgmlType::f32 && aligned(raw, alignof(float))) {
            values = FloatArray(std::shared_ptr<const float>(m_bytes, reinterpret_cast<const float*>(raw)), count);
        } else {
            auto converted = std::make_shared_for_overwrite<float[]>(count);
            dequantize(type, std::span(raw, bytes), converted.get(), count);
            values = FloatArray(std::shared_ptr<const float>(converted, converted.get()), count);
        }
        if (auto* vector = std::get_if<FloatArray*>(&slot.destination)) {
            **vector = std::move(values);
        } else {
            // std::get cannot fail here, since FloatArray* was handled above and Matrix* returned
            // earlier.
            auto* matrix = std::get<MatrixF32*>(slot.destination);
            matrix->rows = rows;
            matrix->cols = cols;
            matrix->data = std::move(values);
        }
    }

    std::shared_ptr<const std::byte> m_bytes; // kept by every weight that lies in it
    // Whether the source's bytes are a file mapping; copied into each borrowing Matrix for
    // releasePages.
    bool m_mapsFile;
    BoundedReader m_reader;
    WhisperModel& m_model;
    std::map<std::string, Slot> m_slots;
};

// The FileByteSource is local, so loaded weights outlive it only through the shared ownership of
// its bytes that the loader takes.
std::shared_ptr<const WhisperModel> WhisperModel::load(const std::string& path)
{
    const FileByteSource source(path);
    return load(source);
}

std::shared_ptr<const WhisperModel> WhisperModel::load(const ByteSource& source)
{
    // Built mutable so the friend loader can fill private fields, then handed out as const.
    auto model = std::make_shared<WhisperModel>();
    ModelLoader(source, *model).run();
    return model;
}

namespace {

// The whole pages inside the matrix's bytes: clean pages of a read-only file mapping, so dropping
// them loses nothing, and the next read faults them in from the page cache.
void releasePages(const Matrix& m)
{
    // Copied or converted matrices are owned heap memory, and dropping their pages would lose
    // data.
    if (!m.inMappedFile)
        return;
    // The page size is queried once, on first use.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // begin rounds the start up and end rounds the finish down to page boundaries, so only pages
    // wholly inside the matrix are dropped. With 4096-byte pages, bytes at 5000 and a size of
    // 10000 give begin 8192 and end 12288, which is one page.
    const auto begin = (reinterpret_cast<std::uintptr_t>(m.bytes()) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(m.bytes()) + m.byteSize()) / page * page;
    // A matrix spanning less than one whole page gives end <= begin, and nothing is released.
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

} // namespace

// Only the convolution and per-layer matrices are released; biases, norms and positional
// embeddings stay resident.
void WhisperModel::releaseEncoderPages() const
{
    releasePages(m_encoder.conv1);
    releasePages(m_encoder.conv2);
    for (const auto& l : m_encoder.layers)
        for (const auto* m : {&l.query, &l.key, &l.value, &l.out, &l.mlpUp, &l.mlpDown})
            releasePages(*m);
}

void WhisperModel::releaseCrossAttentionPages() const
{
    for (const auto& l : m_decoder.layers) {
        releasePages(l.crossKey);
        releasePages(l.crossValue);
    }
}

// Counts 4 bytes per float for the mel bank, positional embeddings and encoder biases, and
// byteSize for the listed matrices; norms and the decoder's float vectors are not added.
std::size_t WhisperModel::memoryBytes() const
{
    std::size_t total = m_melFilters.size() * 4;
    auto matrix = [&](const Matrix& m) { total += m.byteSize(); };
    auto vec = [&](const FloatArray& v) { total += v.size() * 4; };
    vec(m_encoder.positional.data);
    vec(m_decoder.positional.data);
    matrix(m_encoder.conv1);
    matrix(m_encoder.conv2);
    for (const auto& l : m_encoder.layers) {
        for (const auto* m : {&l.query, &l.key, &l.value, &l.out, &l.mlpUp, &l.mlpDown})
            matrix(*m);
        for (const auto* v : {&l.queryBias, &l.valueBias, &l.outBias, &l.mlpUpBias, &l.mlpDownBias})
            vec(*v);
    }
    matrix(m_decoder.tokenEmbedding);
    for (const auto& l : m_decoder.layers)
        for (const auto* m : {&l.query, &l.key, &l.value, &l.out, &l.crossQuery, &l.crossKey, &l.crossValue, &l.crossOut, &l.mlpUp, &l.mlpDown})
            matrix(*m);
    return total;
}

} // namespace tolvane::speech
