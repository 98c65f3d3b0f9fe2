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

struct Sentence {
    const char* voice;
    const char* language;
    const char* text; // numbers written as words, so that they compare with the transcript
};

// The project's own sentences for the real-speech tests, in English, Spanish, German and French.
const std::vector<Sentence>& heldOutSentences();

// Each of those sentences spoken by espeak-ng, in the same order (empty where that failed).
std::vector<std::vector<float>> speakHeldOutSentences(const std::string& directory);

struct NamesSentence {
    const char* text;                // English, spoken with the en-us voice
    std::vector<const char*> names; // as the vocabulary spells them; expected to come out so with it
};

// English sentences with people's and product names that the models misspell without help.
const std::vector<NamesSentence>& namesSentences();
// The "Words and names" list for them, as a user keeps one.
inline constexpr const char* namesVocabulary =
    "Siobhan Quigley, Zyntrax, Kubernetes, Dr. Nakashima, Chidi Okonkwo, Reykjavik, Tolvane, Brightwell & Fairclough";

} // namespace tolvane::speech::test
