// A short, deterministic run of the loader's fuzz target over damaged generated models, so the
// default test run catches a regression that the long libFuzzer run
// (tools/fuzz-model-loader/run-fuzzer.sh) would find.
#include "TestModelWriter.h"

#include <gtest/gtest.h>

#include <random>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(LoaderFuzzSmoke, damagedModelsNeverCrash)
{
    using namespace tolvane::speech;
    std::mt19937 random(2024);
    for (GgmlType type : {GgmlType::f16, GgmlType::q5_1, GgmlType::q4_0}) {
        testmodel::TestModelSpec dims;
        dims.weightType = type;
        dims.textState = 8;
        const auto good = testmodel::makeTestModel(dims);
        // Header, filter bank, vocabulary and the first tensors are where the structure is.
        const std::size_t structured = std::min<std::size_t>(good.size(), 4 + 44 + 8 + 80 * 201 * 4 + 60000);
        for (int run = 0; run < 120; ++run) {
            auto bytes = good;
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int f = 0; f < flips; ++f) {
                const std::size_t at = random() % (run % 4 == 0 ? bytes.size() : structured);
                switch (random() % 3) {
                case 0: bytes[at] = static_cast<std::byte>(random()); break;
                case 1: bytes[at] = std::byte{0xff}; break;
                default: bytes[at] = std::byte{0x7f}; break;
                }
            }
            if (run % 5 == 0)
                bytes.resize(random() % bytes.size());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
    }
}
