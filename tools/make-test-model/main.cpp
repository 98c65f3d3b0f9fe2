// Writes a small random-weight Whisper model in the ggml format, for tests and experiments.
//   make-test-model OUT.bin [--type f32|f16|q4_0|q4_1|q5_0|q5_1|q8_0] [--vocab N] [--mels N]
//                   [--state N] [--heads N] [--layers N] [--text-state N] [--text-heads N]
//                   [--text-layers N] [--text-ctx N] [--seed N] [--scale X]
#include "TestModelWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tolvane::speech;

namespace {

// The match is exact and case-sensitive. When nothing matches, it returns false and leaves type
// unchanged.
bool parseType(const std::string& text, GgmlType& type)
{
    const std::pair<const char*, GgmlType> names[] = {{"f32", GgmlType::f32}, {"f16", GgmlType::f16},
        {"q4_0", GgmlType::q4_0}, {"q4_1", GgmlType::q4_1}, {"q5_0", GgmlType::q5_0}, {"q5_1", GgmlType::q5_1},
        {"q8_0", GgmlType::q8_0}};
    for (const auto& [name, value] : names)
        if (text == name) {
            type = value;
            return true;
        }
    return false;
}

// Returns 2 so that callers can write return usage().
int usage()
{
    std::fprintf(stderr,
                 "usage: make-test-model OUT.bin [--type f32|f16|q4_0|q4_1|q5_0|q5_1|q8_0] [--vocab N] [--mels N]\n"
                 "       [--state N] [--heads N] [--layers N] [--text-state N] [--text-heads N] [--text-layers N]\n"
                 "       [--text-ctx N] [--seed N] [--scale X]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // The output path must come first; a leading '-' means an option was given in its place.
    if (argc < 2 || argv[1][0] == '-')
        return usage();
    testmodel::TestModelSpec dims;
    const std::string out = argv[1];
    // Options come in pairs, and an option left without a value prints usage. A later repeat of an
    // option overrides an earlier one.
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage();
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        char* end = nullptr;
        const long number = std::strtol(value.c_str(), &end, 10);
        // Every value is parsed up front, and it counts as a number only if the whole text is
        // consumed and it lies between 1 and 16777215, so 0, -3 and 12x fail. --type and --scale
        // are handled before this check.
        const bool isNumber = end && *end == '\0' && number > 0 && number < (1L << 24);
        if (option == "--type") {
            if (!parseType(value, dims.weightType))
                return usage();
            continue;
        }
        if (option == "--scale") {
            // The scale is not range-checked like the sizes, and text that is not a number gives
            // 0.
            dims.weightScale = std::strtof(value.c_str(), nullptr);
            continue;
        }
        if (!isNumber)
            return usage();
        const auto n = static_cast<int32_t>(number);
        if (option == "--vocab") {
            dims.vocabularySize = n;
            // Keeps the listed tokens within the vocabulary: --vocab 100 lowers 50257 to 100,
            // while a larger --vocab leaves the listed count unchanged.
            dims.vocabularyListed = std::min(dims.vocabularyListed, n);
        } else if (option == "--mels") dims.melBins = n;
        else if (option == "--state") dims.audioState = n;
        else if (option == "--heads") dims.audioHeads = n;
        else if (option == "--layers") dims.audioLayers = n;
        else if (option == "--text-state") dims.textState = n;
        else if (option == "--text-heads") dims.textHeads = n;
        else if (option == "--text-layers") dims.textLayers = n;
        else if (option == "--text-ctx") dims.textContext = n;
        else if (option == "--seed") dims.seed = static_cast<uint32_t>(n);
        else return usage();
    }
    // A write failure exits with 1, which is distinct from the 2 that usage errors return.
    if (!testmodel::writeTestModel(dims, out)) {
        std::fprintf(stderr, "make-test-model: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
