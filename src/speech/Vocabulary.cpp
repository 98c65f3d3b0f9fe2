#include "speech/Vocabulary.h"

#include <algorithm>
#include <unordered_map>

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
    restoreLostBytes();
}

namespace {

constexpr std::string_view replacementCharacter = "\xef\xbf\xbd";

// Byte-level BPE tables start with the 256 single bytes in this order: the printable ones, then the rest.
std::vector<unsigned char> byteTokenOrder()
{
    std::vector<unsigned char> order;
    auto printable = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff); };
    for (int b = 0; b < 256; ++b)
        if (printable(b))
            order.push_back(static_cast<unsigned char>(b));
    for (int b = 0; b < 256; ++b)
        if (!printable(b))
            order.push_back(static_cast<unsigned char>(b));
    return order;
}

} // namespace

void Vocabulary::restoreLostBytes()
{
    // The published ggml files store tokens that are not whole UTF-8 characters with U+FFFD in place
    // of their bytes. The single-byte tokens follow from the table's fixed order, and the two tokens
    // that begin the music notes are needed for the non-speech list; nothing else depends on them.
    if (m_text.size() < 256)
        return;
    const auto order = byteTokenOrder();
    for (std::size_t i = 0; i < order.size(); ++i)
        if (m_text[i] == replacementCharacter)
            m_text[i] = std::string(1, static_cast<char>(order[i]));
    if (isMultilingual() && m_text.size() > 3268 && m_text[931] == " \xe2\x99\xaa") {
        if (m_text[873] == " " + std::string(replacementCharacter))
            m_text[873] = " \xe2\x99";
        if (m_text[3268] == replacementCharacter)
            m_text[3268] = "\xe2\x99";
    }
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

const Vocabulary::RankMap& Vocabulary::ranks() const
{
    std::call_once(m_derived->ranksOnce, [this] {
        m_derived->ranks.reserve(m_text.size());
        for (std::size_t i = 0; i < m_text.size(); ++i)
            m_derived->ranks.emplace(m_text[i], static_cast<Token>(i));
    });
    return m_derived->ranks;
}

std::optional<Token> Vocabulary::find(std::string_view text) const
{
    const auto& table = ranks();
    if (const auto it = table.find(text); it != table.end())
        return it->second;
    return std::nullopt;
}

namespace {

// Byte-pair merging as the tokenizer does it: a token's id is its merge rank, and the adjacent
// pair whose union has the lowest rank merges first. `Ranks` maps a token's bytes to its id and
// is searched by string_view.
template <typename Ranks>
std::vector<Token> mergePairs(const Ranks& ranks, std::string_view piece)
{
    if (auto whole = ranks.find(piece); whole != ranks.end())
        return {whole->second};
    std::vector<std::string_view> parts;
    for (std::size_t i = 0; i < piece.size(); ++i)
        parts.push_back(piece.substr(i, 1));
    while (parts.size() > 1) {
        std::size_t best = parts.size();
        Token bestRank = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string_view joined(parts[i].data(), parts[i].size() + parts[i + 1].size());
            if (auto it = ranks.find(joined); it != ranks.end() && (best == parts.size() || it->second < bestRank)) {
                best = i;
                bestRank = it->second;
            }
        }
        if (best == parts.size())
            break;
        parts[best] = std::string_view(parts[best].data(), parts[best].size() + parts[best + 1].size());
        parts.erase(parts.begin() + static_cast<long>(best) + 1);
    }
    std::vector<Token> tokens;
    for (auto part : parts) {
        const auto it = ranks.find(part);
        tokens.push_back(it == ranks.end() ? -1 : it->second);
    }
    return tokens;
}

} // namespace

std::vector<Token> Vocabulary::encode(std::string_view piece) const { return mergePairs(ranks(), piece); }

const std::vector<Token>& Vocabulary::nonSpeechTokens() const
{
    std::call_once(m_derived->nonSpeechOnce, [this] { m_derived->nonSpeech = computeNonSpeechTokens(); });
    return m_derived->nonSpeech;
}

std::vector<Token> Vocabulary::computeNonSpeechTokens() const
{
    std::vector<std::string> symbols;
    for (char c : std::string_view("\"#()*+/:;<=>@[\\]^_`{|}~"))
        symbols.emplace_back(1, c);
    for (const char* s : {"「", "」", "『", "』", "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((",
                          "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪"})
        symbols.emplace_back(s);
    const std::vector<std::string> notes{"♩", "♪", "♫", "♬", "♭", "♮", "♯"};
    std::vector<Token> result;
    auto add = [&](Token t) {
        if (t >= 0 && std::find(result.begin(), result.end(), t) == result.end())
            result.push_back(t);
    };
    // Only these texts and their pieces are looked up: a table of just them, filled in one pass
    // over the vocabulary, gives the same ids as the whole one without the cost of building it
    // (a large share of a short transcription's start-up).
    std::vector<std::string> wanted{" -", " '"};
    for (const auto& text : symbols)
        wanted.insert(wanted.end(), {text, " " + text});
    for (const auto& text : notes)
        wanted.insert(wanted.end(), {text, " " + text});
    RankMap table;
    for (const auto& text : wanted)
        for (std::size_t begin = 0; begin < text.size(); ++begin)
            for (std::size_t length = 1; begin + length <= text.size(); ++length)
                table.emplace(text.substr(begin, length), -1);
    for (std::size_t i = 0; i < m_text.size(); ++i)
        if (const auto it = table.find(m_text[i]); it != table.end() && it->second < 0)
            it->second = static_cast<Token>(i);
    std::erase_if(table, [](const auto& entry) { return entry.second < 0; });
    add(mergePairs(table, " -").front());
    add(mergePairs(table, " '").front());
    // A symbol counts when it is one token; a note always, by the first token of its bytes.
    for (const auto& symbol : symbols)
        for (const std::string& text : {symbol, " " + symbol})
            if (auto t = table.find(text); t != table.end())
                add(t->second);
    for (const auto& note : notes)
        for (const std::string& text : {note, " " + note})
            add(mergePairs(table, text).front());
    std::sort(result.begin(), result.end());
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
