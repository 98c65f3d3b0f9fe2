#pragma once

#include "speech/GgmlTypes.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolvane::speech::testmodel {

// Dimensions and storage of a random-weight model in the ggml Whisper layout.
struct TestModelSpec {
    int32_t vocabularySize = 51865;
    int32_t vocabularyListed = 50257; // text tokens written into the vocabulary section
    int32_t audioContext = 1500;
    int32_t audioState = 32;
    int32_t audioHeads = 2;
    int32_t audioLayers = 1;
    int32_t textContext = 448;
    int32_t textState = 32;
    int32_t textHeads = 2;
    int32_t textLayers = 1;
    int32_t melBins = 80;
    GgmlType weightType = GgmlType::f16; // of the matrices; norms, biases and embeddings of positions stay f32
    uint32_t seed = 1;
    float weightScale = 1.0f; // multiplies the usual 1/sqrt(fan-in) spread

    // For tests of damaged files.
    std::map<std::string, std::vector<int64_t>> shapeOverrides;
    std::set<std::string> omittedTensors;
};

// The model file's bytes.
std::vector<std::byte> makeTestModel(const TestModelSpec& dims);
// Writes the model file; returns false when the file cannot be written.
bool writeTestModel(const TestModelSpec& dims, const std::string& path);

// Slaney-style mel filter bank for a 400-point FFT at 16 kHz (melBins x 201), as Whisper uses.
std::vector<float> melFilterBank(int melBins);

// Stores values as `type` (the bytes a ggml file holds); count must fit the block size.
std::vector<std::byte> quantize(GgmlType type, const std::vector<float>& values);

} // namespace tolvane::speech::testmodel
