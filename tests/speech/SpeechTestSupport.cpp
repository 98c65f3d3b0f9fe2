#include "SpeechTestSupport.h"

#include "speech/AudioDecoder.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tolvane::speech::test {

namespace {
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
} // namespace

std::vector<float> speak(const std::string& voice, const std::string& text, const std::string& directory)
{
    const std::string raw = directory + "/raw.wav";
    const std::string wav = directory + "/speech.wav";
    const std::string command = "espeak-ng -v " + voice + " -s 150 -w " + quoted(raw) + " " + quoted(text) + " && sox -R " + quoted(raw)
        + " -r 16000 -c 1 -b 16 " + quoted(wav);
    if (std::system(command.c_str()) != 0)
        return {};
    return decodeAudioFile(wav);
}

namespace {

// "20" -> "twenty", "34" -> "thirty four": the references spell numbers out.
std::vector<std::string> spelled(const std::string& word)
{
    static const char* ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                                 "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
    static const char* tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
    if (word.empty() || word.size() > 2 || !std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return {word};
    const int n = std::stoi(word);
    if (n < 20)
        return {ones[n]};
    if (n % 10 == 0)
        return {tens[n / 10]};
    return {tens[n / 10], ones[n % 10]};
}

} // namespace

std::vector<std::string> normalizedWords(const std::string& text)
{
    std::vector<std::string> words;
    std::string current;
    auto flush = [&] {
        for (auto& w : spelled(current))
            words.push_back(w);
        current.clear();
    };
    for (unsigned char c : text) {
        if (std::isalnum(c) || c >= 0x80 || c == '\'') {
            current += static_cast<char>(std::tolower(c));
        } else if (!current.empty()) {
            flush();
        }
    }
    if (!current.empty())
        flush();
    return words;
}

int wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis)
{
    std::vector<int> previous(hypothesis.size() + 1), current(hypothesis.size() + 1);
    for (std::size_t j = 0; j <= hypothesis.size(); ++j)
        previous[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        current[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= hypothesis.size(); ++j)
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                                   previous[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
        std::swap(previous, current);
    }
    return previous[hypothesis.size()];
}

const std::vector<Sentence>& heldOutSentences()
{
    static const std::vector<Sentence> sentences{
        {"en-us", "en", "Please schedule the quarterly review meeting for next Thursday afternoon and invite the whole design team."},
        {"en-us", "en", "The train to the airport leaves from platform four every twenty minutes."},
        {"en-us", "en", "Could you send me the updated report before the end of the day?"},
        {"en-us", "en", "My sister bought a small house near the river last summer."},
        {"en-us", "en", "Remember to water the plants and feed the cat while I am away."},
        {"en-us", "en", "The library will be closed on Monday for the public holiday."},
        {"en-us", "en", "We need three more chairs for the meeting room upstairs."},
        {"en-us", "en", "He forgot his umbrella and walked home in the rain."},
        {"es", "es", "El tren sale de la estación a las ocho de la mañana."},
        {"es", "es", "Me gustaría reservar una mesa para dos personas esta noche."},
        {"de", "de", "Ich möchte morgen früh mit dem Zug nach Berlin fahren."},
        {"de", "de", "Das Wetter ist heute sehr schön und warm."},
        {"fr", "fr", "Je voudrais réserver une chambre pour deux nuits."},
        {"fr", "fr", "Le musée est fermé le lundi matin."},
    };
    return sentences;
}

const std::vector<NamesSentence>& namesSentences()
{
    // espeak-ng says "Siobhan" and "Tolvane" so that base hears "Shimon" and "Tauman" even with
    // the names in the prompt: those sentences only must not get worse.
    static const std::vector<NamesSentence> sentences{
        {"Our new dashboard is called Zyntrax and it runs on Kubernetes.", {"Zyntrax", "Kubernetes"}},
        {"Doctor Nakashima will meet Chidi Okonkwo at the Reykjavik office.", {"Nakashima", "Chidi", "Okonkwo", "Reykjavik"}},
        {"The invoice from Brightwell and Fairclough arrived yesterday.", {"Brightwell", "Fairclough"}},
        {"Please forward the contract to Siobhan Quigley before Friday.", {}},
        {"I pushed the fix to the Tolvane repository this morning.", {}},
    };
    return sentences;
}

std::vector<std::vector<float>> speakHeldOutSentences(const std::string& directory)
{
    std::vector<std::vector<float>> audio;
    for (const Sentence& sentence : heldOutSentences())
        audio.push_back(speak(sentence.voice, sentence.text, directory));
    return audio;
}

} // namespace tolvane::speech::test
