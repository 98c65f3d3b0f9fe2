#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane::speech {

using Token = int32_t;

// The token table of a model and the ids of Whisper's special tokens, which follow the
// text tokens in a fixed order: end of text, start of transcript, one token per language,
// translate, transcribe, start of LM, start of previous text, no speech, no timestamps,
// then 1501 timestamps (0.00 s to 30.00 s in steps of 0.02 s).
class Vocabulary {
public:
    static constexpr int timestampCount = 1501;
    // Smallest vocabulary that holds the text tokens of the English-only models plus the specials.
    static constexpr int minimumSize = 51864;

    Vocabulary() = default;
    Vocabulary(int32_t size, std::vector<std::string> textTokens);

    int32_t size() const { return m_size; }
    bool isMultilingual() const { return m_size >= 51865; }
    int languageCount() const { return m_languageCount; }

    Token endOfText() const { return m_eot; }
    Token startOfTranscript() const { return m_eot + 1; }
    Token firstLanguage() const { return m_eot + 2; }
    Token translate() const { return m_beg - 6; }
    Token transcribe() const { return m_beg - 5; }
    Token startOfLm() const { return m_beg - 4; }
    Token startOfPrevious() const { return m_beg - 3; }
    Token noSpeech() const { return m_beg - 2; }
    Token noTimestamps() const { return m_beg - 1; }
    Token timestampBegin() const { return m_beg; }

    bool isText(Token token) const { return token >= 0 && token < m_eot; }
    bool isTimestamp(Token token) const { return token >= m_beg && token < m_size; }

    // Raw bytes of a text token; empty for special tokens and ids out of range.
    const std::string& bytes(Token token) const;
    // Display form of any token: text bytes, or "<|name|>" for special ones.
    std::string tokenText(Token token) const;
    // The UTF-8 text of the text tokens in order (special tokens are skipped); bytes that do not
    // form valid UTF-8 become U+FFFD.
    std::string decodeText(const std::vector<Token>& tokens) const;

    std::optional<Token> languageToken(std::string_view code) const;

    // The text token whose bytes are exactly `text`, if any.
    std::optional<Token> find(std::string_view text) const;
    // The byte-pair encoding of one pre-tokenized piece (-1 for a byte the table lacks).
    std::vector<Token> encode(std::string_view piece) const;
    // Tokens of symbols and music notes that are not speech (the list Whisper suppresses by
    // default), each alone and after a space, in ascending order. Worked out once per table.
    const std::vector<Token>& nonSpeechTokens() const;
    std::optional<std::string> languageCode(Token token) const;

private:
    void restoreLostBytes();
    std::vector<Token> computeNonSpeechTokens() const;

    // Lists derived from the table on first use (every transcription asks again); copies of a
    // table share them, since a table does not change after construction.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using RankMap = std::unordered_map<std::string, Token, TextHash, std::equal_to<>>;
    struct Derived {
        std::once_flag nonSpeechOnce;
        std::vector<Token> nonSpeech;
        std::once_flag ranksOnce;
        RankMap ranks; // text of a token -> its id (the first, should the table repeat a text)
    };
    const RankMap& ranks() const;
    std::shared_ptr<Derived> m_derived = std::make_shared<Derived>();

    int32_t m_size = 0;
    Token m_eot = 0;
    Token m_beg = 0;
    int m_languageCount = 0;
    std::vector<std::string> m_text;
};

// Language codes in the order of their tokens (the 100th only exists in vocabularies of 51866).
const std::vector<std::string_view>& whisperLanguageCodes();

std::string sanitizeUtf8(std::string_view bytes);

} // namespace tolvane::speech
