#pragma once

#include "speech/Vocabulary.h"

#include <string_view>
#include <vector>

namespace tolvane::speech {

// Text to token ids as Whisper's tokenizer makes them: the text is cut into pieces by the GPT-2
// pattern (contractions, letters, digits, other symbols, white space; a piece may start with one
// space), and each piece is byte-pair encoded. Bytes the table lacks are left out.
std::vector<Token> encodeText(const Vocabulary& vocabulary, std::string_view text);

// The tokens of a user's initial prompt: its text without surrounding white space, after one
// space, as Whisper encodes it. Empty for a prompt of only white space.
std::vector<Token> encodeInitialPrompt(const Vocabulary& vocabulary, std::string_view prompt);

} // namespace tolvane::speech
