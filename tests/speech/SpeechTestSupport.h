#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace tolvane::speech::test {

// Speech made by espeak-ng with the given voice, as 16 kHz mono samples (empty on failure).
std::vector<float> speak(const std::string& voice, const std::string& text, const std::string& directory);

// Lower-case words without punctuation, for word error rates.
std::vector<std::string> normalizedWords(const std::string& text);

// Word-level edit distance between reference and hypothesis.
int wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);

// Path of the first of `files` (alternatives, for example a quantized model and its full-precision
// original) found in TOLVANE_TEST_MODELS, ../shared/models beside the source tree, or the user's
// managed model folder ($XDG_DATA_HOME/tolvane/models); empty when none is there.
std::string findModel(std::initializer_list<std::string> files);

// What a test says when a trained model is missing: a skip, or a failure where the models are
// required (TOLVANE_REQUIRE_TEST_MODELS=1, as in CI).
std::string missingModelMessage(std::initializer_list<std::string> files);
bool modelsRequired();

} // namespace tolvane::speech::test

// Resolves `var` to a trained model file or ends the test (skipped, or failed where required).
#define TOLVANE_FIND_MODEL(var, ...)                                                          \
    const std::string var = ::tolvane::speech::test::findModel({__VA_ARGS__});                \
    if (var.empty()) {                                                                        \
        if (::tolvane::speech::test::modelsRequired())                                        \
            FAIL() << ::tolvane::speech::test::missingModelMessage({__VA_ARGS__});            \
        GTEST_SKIP() << ::tolvane::speech::test::missingModelMessage({__VA_ARGS__});          \
    }

namespace tolvane::speech::test {

} // namespace tolvane::speech::test
