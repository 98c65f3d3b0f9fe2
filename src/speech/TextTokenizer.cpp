#include "speech/TextTokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace tolvane::speech {

namespace {

// GPT-2's pre-tokenization pattern, with Unicode letter and number classes.
constexpr std::string_view piecePattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

const pcre2_code* compiledPattern()
{
    static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(piecePattern.data()), piecePattern.size(),
                                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
        if (!compiled)
            throw std::logic_error("the tokenizer's piece pattern does not compile");
        return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
    }();
    return code.get();
}

} // namespace

std::vector<Token> encodeText(const Vocabulary& vocabulary, std::string_view text)
{
    // Invalid UTF-8 would stop the matcher; the tokenizer sees text, so it gets valid text.
    const std::string valid = sanitizeUtf8(text);
    const pcre2_code* pattern = compiledPattern();
    const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(pattern, nullptr));
    std::vector<Token> tokens;
    PCRE2_SIZE start = 0;
    while (start < valid.size()) {
        const int found = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), start,
                                      PCRE2_NO_UTF_CHECK, match.get(), nullptr);
        if (found < 0)
            break;
        const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match.get());
        if (range[1] <= range[0]) // the pattern matches at least one character; never loop in place
            break;
        for (Token token : vocabulary.encode(std::string_view(valid).substr(range[0], range[1] - range[0])))
            if (token >= 0)
                tokens.push_back(token);
        start = range[1];
    }
    return tokens;
}

std::vector<Token> encodeInitialPrompt(const Vocabulary& vocabulary, std::string_view prompt)
{
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = prompt.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = prompt.find_last_not_of(blanks);
    std::string_view text = prompt.substr(first, last - first + 1);
    // The decoder keeps at most its last 223 prompt tokens, which never take this many bytes; the
    // cut spares the byte-pair merging (quadratic in a piece's length) of a huge prompt.
    constexpr std::size_t keptBytes = 4096;
    if (text.size() > keptBytes) {
        std::size_t cut = text.size() - keptBytes;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
            ++cut; // not inside a character
        text.remove_prefix(cut);
    }
    return encodeText(vocabulary, " " + std::string(text));
}

} // namespace tolvane::speech
