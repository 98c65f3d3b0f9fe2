#include "speech/Vocabulary.h"

#include <algorithm>

namespace tolvane::speech {

const std::vector<std::string_view>& whisperLanguageCodes()
{
    static const std::vector<std::string_view> codes{
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return codes;
}

Vocabulary::Vocabulary(int32_t size, std::vector<std::string> textTokens) : m_size(size), m_text(std::move(textTokens))
{
    // Anchored at the end: the timestamps close the table, the fixed specials precede them,
    // the language tokens precede those.
    m_languageCount = size >= 51866 ? 100 : 99;
    m_beg = size - timestampCount;
    m_eot = translate() - m_languageCount - 2;
    if (static_cast<int32_t>(m_text.size()) > m_eot)
        m_text.resize(static_cast<std::size_t>(m_eot));
}

const std::string& Vocabulary::bytes(Token token) const
{
    static const std::string empty;
    if (token < 0 || static_cast<std::size_t>(token) >= m_text.size())
        return empty;
    return m_text[static_cast<std::size_t>(token)];
}

std::string Vocabulary::tokenText(Token token) const
{
    if (isText(token))
        return bytes(token);
    if (token == m_eot)
        return "<|endoftext|>";
    if (token == startOfTranscript())
        return "<|startoftranscript|>";
    if (auto code = languageCode(token))
        return "<|" + *code + "|>";
    if (token == translate())
        return "<|translate|>";
    if (token == transcribe())
        return "<|transcribe|>";
    if (token == startOfLm())
        return "<|startoflm|>";
    if (token == startOfPrevious())
        return "<|startofprev|>";
    if (token == noSpeech())
        return "<|nospeech|>";
    if (token == noTimestamps())
        return "<|notimestamps|>";
    if (isTimestamp(token)) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "<|%.2f|>", (token - m_beg) * 0.02);
        return buffer;
    }
    return "<|" + std::to_string(token) + "|>";
}

std::string Vocabulary::decodeText(const std::vector<Token>& tokens) const
{
    std::string raw;
    for (Token token : tokens)
        if (isText(token))
            raw += bytes(token);
    return sanitizeUtf8(raw);
}

std::optional<Token> Vocabulary::languageToken(std::string_view code) const
{
    const auto& codes = whisperLanguageCodes();
    for (int i = 0; i < m_languageCount && i < static_cast<int>(codes.size()); ++i)
        if (codes[static_cast<std::size_t>(i)] == code)
            return firstLanguage() + i;
    return std::nullopt;
}

std::optional<std::string> Vocabulary::languageCode(Token token) const
{
    const int index = token - firstLanguage();
    if (index < 0 || index >= m_languageCount || index >= static_cast<int>(whisperLanguageCodes().size()))
        return std::nullopt;
    return std::string(whisperLanguageCodes()[static_cast<std::size_t>(index)]);
}

std::optional<Token> Vocabulary::find(std::string_view text) const
{
    for (std::size_t i = 0; i < m_text.size(); ++i)
        if (m_text[i] == text)
            return static_cast<Token>(i);
    return std::nullopt;
}

std::vector<Token> Vocabulary::nonSpeechTokens() const
{
    std::vector<std::string> symbols;
    for (char c : std::string_view("\"#()*+/:;<=>@[\\]^_`{|}~"))
        symbols.emplace_back(1, c);
    for (const char* s : {"「", "」", "『", "』", "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((",
                          "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪"})
        symbols.emplace_back(s);
    const std::vector<std::string> notes{"♩", "♪", "♫", "♬", "♭", "♮", "♯"};
    std::vector<Token> result;
    auto add = [&](std::optional<Token> t) {
        if (t && std::find(result.begin(), result.end(), *t) == result.end())
            result.push_back(*t);
    };
    add(find(" -"));
    add(find(" '"));
    for (const auto& symbol : symbols) {
        add(find(symbol));
        add(find(" " + symbol));
    }
    // A note spans several tokens; its first token goes (the longest known prefix stands in for it).
    for (const auto& note : notes)
        for (const std::string& text : {note, " " + note})
            for (std::size_t length = text.size(); length > 0; --length)
                if (auto t = find(std::string_view(text).substr(0, length))) {
                    add(t);
                    break;
                }
    return result;
}

std::string sanitizeUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        int length = 0;
        uint32_t minimum = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            length = 2;
            minimum = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            minimum = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            minimum = 0x10000;
        }
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= n;
        uint32_t codePoint = length > 0 ? (c & (0x7f >> length)) : 0;
        for (int k = 1; valid && k < length; ++k) {
            if ((p[i + static_cast<std::size_t>(k)] & 0xc0) != 0x80)
                valid = false;
            else
                codePoint = (codePoint << 6) | (p[i + static_cast<std::size_t>(k)] & 0x3f);
        }
        if (valid && (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)))
            valid = false;
        if (valid) {
            out.append(bytes.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

} // namespace tolvane::speech
