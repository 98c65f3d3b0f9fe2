#pragma once

#include "support/TestModels.h"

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

} // namespace tolvane::speech::test


namespace tolvane::speech::test {

} // namespace tolvane::speech::test
