#pragma once

#include <string>
#include <vector>

namespace tolvane::speech::test {

// Speech made by espeak-ng with the given voice, as 16 kHz mono samples (empty on failure).
std::vector<float> speak(const std::string& voice, const std::string& text, const std::string& directory);

// Lower-case words without punctuation, for word error rates.
std::vector<std::string> normalizedWords(const std::string& text);

// Word-level edit distance between reference and hypothesis.
int wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);

// The trained models' folder (../shared/models from the source tree).
std::string modelsDir();

} // namespace tolvane::speech::test
