#include "speech/Transcriber.h"

#include "speech/AudioDecoder.h"
#include "speech/MelSpectrogram.h"
#include "speech/SpeechEndpoint.h"
#include "speech/SpeechError.h"
#include "speech/TextTokenizer.h"
#include "speech/VoiceActivity.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tolvane::speech {

namespace {
constexpr int silenceSkipFrames = 300;   // 3 s
constexpr int silenceMarginFrames = 100; // 1 s
} // namespace

Transcriber::Transcriber(std::shared_ptr<const WhisperModel> model, DecodingOptions options)
    : m_model(std::move(model))
    , m_options(std::move(options))
    , m_pool(std::max(1, m_options.threads))
    , m_encoder(*m_model, m_pool)
    , m_decoder(*m_model, m_pool)
    , m_random(m_options.seed)
{
    if (m_options.sampleLength < 1 || m_options.topK < 1 || m_options.maxFallbacks < 0 || m_options.beamSize < 1)
        throw SpeechError(SpeechError::Kind::invalidArgument, "invalid decoding options");
    if (m_options.language && !m_options.language->empty() && !m_model->vocabulary().languageToken(*m_options.language))
        throw SpeechError(SpeechError::Kind::invalidArgument, "unknown language code '" + *m_options.language + "'");
    const auto& v = m_model->vocabulary();
    for (const auto& code : m_options.languageCandidates) {
        const auto token = v.languageToken(code);
        if (!token)
            throw SpeechError(SpeechError::Kind::invalidArgument, "unknown language code '" + code + "'");
        m_candidateLanguages.push_back(*token);
    }
    if (m_candidateLanguages.empty())
        for (int i = 0; i < v.languageCount(); ++i)
            m_candidateLanguages.push_back(v.firstLanguage() + i);
    m_initialPrompt = m_options.promptTokens;
    const auto prompt = encodeInitialPrompt(v, m_options.initialPrompt);
    m_initialPrompt.insert(m_initialPrompt.end(), prompt.begin(), prompt.end());
    m_suppressed = m_options.suppressTokens;
    if (m_options.suppressNonSpeech)
        for (Token t : m_model->vocabulary().nonSpeechTokens())
            m_suppressed.push_back(t);
    if (m_options.suppressBlank)
        m_blank = m_model->vocabulary().find(" ");
    m_encoder.setCancellationCheck(m_options.isCancelled);
}

void Transcriber::checkCancelled() const
{
    if (m_options.isCancelled && m_options.isCancelled())
        throw SpeechError(SpeechError::Kind::cancelled, "transcription cancelled");
}

namespace {
// Audio up to this length is kept from the first pass instead of being decoded a second time.
constexpr std::size_t keptSamplesLimit = 60 * sampleRate;
} // namespace

namespace {
// Feeds the samples read through it to an endpoint detector.
class EndpointingSource : public SampleSource {
public:
    EndpointingSource(SampleSource& source, SpeechEndpoint& endpoint) : m_source(source), m_endpoint(endpoint) {}
    std::size_t read(std::span<float> out) override
    {
        const std::size_t n = m_source.read(out);
        m_endpoint.append(out.first(n));
        return n;
    }

private:
    SampleSource& m_source;
    SpeechEndpoint& m_endpoint;
};
} // namespace

TranscriptionResult Transcriber::transcribeFile(const std::string& path)
{
    const auto& h = m_model->hyperparameters();
    std::vector<float> kept;
    AudioScan scan;
    SpeechEndpoint endpoint;
    {
        AudioFileReader reader(path);
        EndpointingSource source(reader, endpoint);
        scan = scanAudio(source, m_model->melFilters(), h.melBins, &kept, keptSamplesLimit);
    }
    if (scan.samples == 0)
        throw SpeechError(SpeechError::Kind::audioDecodeFailed, "the audio file " + path + " holds no audio");
    const std::size_t length = m_options.trimTrailingNonSpeech ? endpoint.speechLength() : scan.samples;
    if (kept.size() == scan.samples) {
        const auto audio = std::span<const float>(kept).first(length);
        if (length < scan.samples) {
            SpanSampleSource trimmed(audio);
            scan = scanAudio(trimmed, m_model->melFilters(), h.melBins);
        }
        SpanSampleSource source(audio);
        return transcribeSource(source, scan);
    }
    if (length < scan.samples) {
        AudioFileReader reader(path);
        LimitedSampleSource trimmed(reader, length);
        scan = scanAudio(trimmed, m_model->melFilters(), h.melBins);
    }
    AudioFileReader reader(path);
    LimitedSampleSource source(reader, length);
    return transcribeSource(source, scan);
}

TranscriptionResult Transcriber::transcribe(std::span<const float> samples)
{
    if (m_options.trimTrailingNonSpeech)
        samples = samples.first(speechLength(samples));
    SpanSampleSource source(samples);
    if (samples.size() > keptSamplesLimit) {
        SpanSampleSource first(samples);
        return transcribeSource(source, scanAudio(first, m_model->melFilters(), m_model->hyperparameters().melBins));
    }
    // Short audio: the frames of the scan are kept for the windows.
    LogMelStream mel(source, m_model->melFilters(), m_model->hyperparameters().melBins);
    const AudioScan scan = scanAudio(mel, false);
    return transcribeMel(mel, scan);
}

std::vector<Token> Transcriber::initialTokens(const std::vector<Token>& previous, Token language, int& sotIndex) const
{
    const auto& v = m_model->vocabulary();
    std::vector<Token> tokens;
    if (!previous.empty()) {
        tokens.push_back(v.startOfPrevious());
        const std::size_t keep = std::min(previous.size(), static_cast<std::size_t>(m_decoder.capacity() / 2 - 1));
        tokens.insert(tokens.end(), previous.end() - static_cast<long>(keep), previous.end());
    }
    sotIndex = static_cast<int>(tokens.size());
    tokens.push_back(v.startOfTranscript());
    if (v.isMultilingual()) {
        tokens.push_back(language);
        tokens.push_back(m_options.task == Task::translate ? v.translate() : v.transcribe());
    }
    if (!m_options.timestamps)
        tokens.push_back(v.noTimestamps());
    return tokens;
}

LanguageGuess Transcriber::detectLanguageOfWindow()
{
    const auto& v = m_model->vocabulary();
    if (!v.isMultilingual())
        return {"en", 1.0f};
    m_decoder.reset();
    const Token sot = v.startOfTranscript();
    const int row = 0;
    std::vector<std::vector<float>> logits;
    m_decoder.forward(std::span(&sot, 1), std::span(&row, 1), logits);
    const auto& l = logits[0];
    float maximum = -INFINITY;
    Token best = m_candidateLanguages.front();
    for (Token language : m_candidateLanguages)
        if (l[static_cast<std::size_t>(language)] > maximum) {
            maximum = l[static_cast<std::size_t>(language)];
            best = language;
        }
    double sum = 0;
    for (Token language : m_candidateLanguages)
        sum += std::exp(static_cast<double>(l[static_cast<std::size_t>(language)]) - maximum);
    return {*v.languageCode(best), static_cast<float>(1.0 / sum)};
}

LanguageGuess Transcriber::detectLanguage(std::span<const float> samples)
{
    const int melBins = m_model->hyperparameters().melBins;
    SpanSampleSource first(samples);
    const AudioScan scan = scanAudio(first, m_model->melFilters(), melBins);
    SpanSampleSource source(samples);
    LogMelStream stream(source, m_model->melFilters(), melBins);
    m_decoder.setAudio(m_encoder.encode(stream.window(0, windowFrames, scan.maximum)));
    return detectLanguageOfWindow();
}

Token Transcriber::sample(std::span<const float> logits, float temperature)
{
    if (temperature <= 0.0f)
        return static_cast<Token>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // Top-k sampling from softmax(logits / T).
    const int k = std::min(m_options.topK, static_cast<int>(logits.size()));
    std::vector<Token> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + k, order.end(),
                      [&](Token a, Token b) { return logits[static_cast<std::size_t>(a)] > logits[static_cast<std::size_t>(b)]; });
    const float top = logits[static_cast<std::size_t>(order[0])];
    std::vector<double> weights(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) {
        const float l = logits[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])];
        weights[static_cast<std::size_t>(i)] = std::isinf(l) ? 0.0 : std::exp((static_cast<double>(l) - top) / temperature);
    }
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    return order[static_cast<std::size_t>(pick(m_random))];
}

void Transcriber::applyRules(std::vector<float>& logits, const std::vector<Token>& sampled, int step, int audioEndIndex) const
{
    const auto& v = m_model->vocabulary();
    if (step == 0 && m_options.suppressBlank) {
        if (m_blank)
            logits[static_cast<std::size_t>(*m_blank)] = -INFINITY;
        logits[static_cast<std::size_t>(v.endOfText())] = -INFINITY;
    }
    rules::suppressTokens(logits, v, m_suppressed);
    if (m_options.timestamps) {
        const int maxInitialIndex = static_cast<int>(std::lround(m_options.maxInitialTimestamp / rules::secondsPerTimestamp));
        rules::applyTimestampRules(logits, sampled, v, maxInitialIndex, audioEndIndex);
    }
}

rules::Attempt Transcriber::decodeWindow(const std::vector<Token>& prompt, int sotIndex, float temperature, int audioEndIndex,
                                         WindowTrace& trace)
{
    const auto& v = m_model->vocabulary();
    rules::Attempt attempt;
    attempt.temperature = temperature;
    m_decoder.reset();
    std::vector<std::vector<float>> logits;
    const int rows[2] = {sotIndex, static_cast<int>(prompt.size()) - 1};
    m_decoder.forward(prompt, rows, logits);
    {
        const auto probabilities = rules::logSoftmax(logits[0]);
        attempt.noSpeechProb = std::exp(probabilities[static_cast<std::size_t>(v.noSpeech())]);
    }
    std::vector<float> current = std::move(logits[1]);
    if (temperature <= 0.0f && m_options.beamSize > 1) {
        beamSearch(std::move(current), audioEndIndex, attempt);
    } else {
        double sumLogProb = 0;
        std::vector<Token> sampled;
        for (int i = 0; i < m_options.sampleLength; ++i) {
            checkCancelled();
            applyRules(current, sampled, i, audioEndIndex);
            const auto logProbs = rules::logSoftmax(current);
            const Token next = sample(current, temperature);
            const float logProb = logProbs[static_cast<std::size_t>(next)];
            sumLogProb += logProb;
            if (i == 0)
                attempt.firstTokenLogProb = logProb;
            if (next == v.endOfText())
                break;
            sampled.push_back(next);
            if (m_decoder.length() + 1 > m_decoder.capacity())
                break;
            const int row = 0;
            m_decoder.forward(std::span(&next, 1), std::span(&row, 1), logits);
            current = std::move(logits[0]);
        }
        attempt.tokens = std::move(sampled);
        attempt.avgLogProb = static_cast<float>(sumLogProb / static_cast<double>(attempt.tokens.size() + 1));
    }
    attempt.compressionRatio = rules::compressionRatio(v.decodeText(attempt.tokens));
    trace.temperatures.push_back(temperature);
    trace.attempts.push_back(attempt.tokens);
    return attempt;
}

// Whisper's beam search with patience 1: every live beam proposes its beamSize + 1 most likely next
// tokens, the best beamSize continuations that do not end live on, and the search stops once
// beamSize sequences have ended (or at the length limit, when the best live ones make up the
// number). The winner has the highest log-probability per token.
void Transcriber::beamSearch(std::vector<float> firstLogits, int audioEndIndex, rules::Attempt& attempt)
{
    const auto& v = m_model->vocabulary();
    const auto beamSize = static_cast<std::size_t>(m_options.beamSize);
    struct Beam {
        std::vector<Token> tokens;
        double logProb = 0;
        float firstLogProb = 0;
        Decoder::Cache cache;
        std::vector<float> logits;
    };
    struct Ended {
        std::vector<Token> tokens;
        double logProb = 0;
        float firstLogProb = 0;
    };
    std::vector<Beam> beams(1);
    m_decoder.saveCache(beams[0].cache);
    beams[0].logits = std::move(firstLogits);
    std::vector<Ended> ended;
    std::vector<std::vector<float>> logits;
    for (int step = 0; step < m_options.sampleLength && !beams.empty(); ++step) {
        checkCancelled();
        struct Candidate {
            std::size_t source;
            Token token;
            double logProb;
            float tokenLogProb;
        };
        std::vector<Candidate> candidates;
        for (std::size_t j = 0; j < beams.size(); ++j) {
            applyRules(beams[j].logits, beams[j].tokens, step, audioEndIndex);
            const auto logProbs = rules::logSoftmax(beams[j].logits);
            std::vector<Token> order(logProbs.size());
            std::iota(order.begin(), order.end(), 0);
            const auto top = std::min(beamSize + 1, order.size());
            std::partial_sort(order.begin(), order.begin() + static_cast<long>(top), order.end(), [&](Token a, Token b) {
                return logProbs[static_cast<std::size_t>(a)] > logProbs[static_cast<std::size_t>(b)];
            });
            for (std::size_t k = 0; k < top; ++k) {
                const float lp = logProbs[static_cast<std::size_t>(order[k])];
                if (std::isinf(lp))
                    break;
                candidates.push_back({j, order[k], beams[j].logProb + lp, lp});
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.logProb > b.logProb; });
        std::vector<Beam> next;
        std::vector<Ended> newlyEnded;
        for (const auto& c : candidates) {
            const Beam& source = beams[c.source];
            const float first = step == 0 ? c.tokenLogProb : source.firstLogProb;
            if (c.token == v.endOfText()) {
                newlyEnded.push_back({source.tokens, c.logProb, first});
                continue;
            }
            Beam beam;
            beam.tokens = source.tokens;
            beam.tokens.push_back(c.token);
            beam.logProb = c.logProb;
            beam.firstLogProb = first;
            beam.cache = source.cache;
            next.push_back(std::move(beam));
            if (next.size() == beamSize)
                break;
        }
        for (auto& e : newlyEnded)
            if (ended.size() < beamSize)
                ended.push_back(std::move(e));
        if (ended.size() >= beamSize)
            break;
        if (!next.empty() && next.front().cache.length + 1 > m_decoder.capacity()) {
            beams = std::move(next);
            break;
        }
        for (auto& beam : next) {
            m_decoder.restoreCache(beam.cache);
            const int row = 0;
            m_decoder.forward(std::span(&beam.tokens.back(), 1), std::span(&row, 1), logits);
            beam.logits = std::move(logits[0]);
            m_decoder.saveCache(beam.cache);
        }
        beams = std::move(next);
    }
    if (ended.size() < beamSize) {
        std::stable_sort(beams.begin(), beams.end(), [](const Beam& a, const Beam& b) { return a.logProb > b.logProb; });
        for (auto& beam : beams) {
            if (ended.size() >= beamSize)
                break;
            ended.push_back({std::move(beam.tokens), beam.logProb, beam.firstLogProb});
        }
    }
    const Ended* best = nullptr;
    double bestScore = -INFINITY;
    for (const auto& e : ended) {
        const double score = e.logProb / static_cast<double>(std::max<std::size_t>(e.tokens.size(), 1));
        if (!best || score > bestScore) {
            best = &e;
            bestScore = score;
        }
    }
    if (!best)
        return;
    attempt.tokens = best->tokens;
    attempt.avgLogProb = static_cast<float>(best->logProb / static_cast<double>(best->tokens.size() + 1));
    attempt.firstTokenLogProb = best->firstLogProb;
}

TranscriptionResult Transcriber::transcribeSource(SampleSource& source, const AudioScan& scan)
{
    // Frames are computed as the windows move on and dropped behind them, so memory stays the same
    // for any length of audio.
    LogMelStream mel(source, m_model->melFilters(), m_model->hyperparameters().melBins);
    return transcribeMel(mel, scan);
}

TranscriptionResult Transcriber::transcribeMel(LogMelStream& mel, const AudioScan& scan)
{
    const auto& v = m_model->vocabulary();
    m_random.seed(m_options.seed);
    TranscriptionResult result;

    const int contentFrames = static_cast<int>(scan.samples / hopLength);
    const VoiceActivityGate gate;

    Token language = v.languageToken("en").value_or(v.firstLanguage());
    bool detect = v.isMultilingual() && (!m_options.language || m_options.language->empty());
    if (!detect && m_options.language && !m_options.language->empty())
        language = *v.languageToken(*m_options.language);
    result.language = v.isMultilingual() ? *v.languageCode(language) : "en";

    std::vector<Token> allTokens(m_initialPrompt);
    std::size_t promptResetSince = 0;
    int seek = 0;
    std::string text;
    while (seek < contentFrames) {
        checkCancelled();
        mel.discardBefore(seek);
        int segmentFrames = std::min(windowFrames, contentFrames - seek);
        if (m_options.skipSilence) {
            const auto voiced = gate.firstVoicedFrame(mel, seek, seek + segmentFrames);
            if (!voiced) {
                WindowTrace trace;
                trace.seek = seek;
                trace.skipped = true;
                result.windows.push_back(std::move(trace));
                seek += segmentFrames;
                if (m_options.progress)
                    m_options.progress(static_cast<double>(seek) / std::max(contentFrames, 1));
                continue;
            }
            // A long silence before the speech: start the window shortly before the speech instead.
            if (*voiced - seek > silenceSkipFrames) {
                seek = *voiced - silenceMarginFrames;
                continue;
            }
        }
        auto detectNow = [&] {
            const auto guess = detectLanguageOfWindow();
            language = *v.languageToken(guess.code);
            result.language = guess.code;
            result.languageProbability = guess.probability;
            detect = false;
        };
        // The first 30 s of the padded audio, as long as they are at hand; later the window's own.
        if (detect && m_options.detectLanguageOnPaddedAudio && seek == 0) {
            m_decoder.setAudio(m_encoder.encode(mel.window(0, windowFrames, scan.maximum)));
            detectNow();
            checkCancelled(); // an encoder pass is long: do not start the window's own after a cancel
        }
        m_decoder.setAudio(m_encoder.encode(mel.window(seek, segmentFrames, scan.maximum)));
        if (detect)
            detectNow();

        WindowTrace trace;
        trace.seek = seek;
        const std::vector<Token> previous(allTokens.begin() + static_cast<long>(promptResetSince), allTokens.end());
        int sotIndex = 0;
        trace.prompt = initialTokens(previous, language, sotIndex);

        const bool holdsTheEnd = seek + segmentFrames >= contentFrames;
        const int audioEndIndex = holdsTheEnd ? segmentFrames / rules::framesPerTimestamp : -1;
        rules::Attempt attempt;
        const int attempts = m_options.fallback ? m_options.maxFallbacks + 1 : 1;
        for (int a = 0; a < attempts; ++a) {
            const float temperature = m_options.temperature + static_cast<float>(a) * m_options.temperatureIncrement;
            attempt = decodeWindow(trace.prompt, sotIndex, temperature, audioEndIndex, trace);
            if (!rules::needsFallback(attempt, m_options))
                break;
        }
        trace.noSpeechProb = attempt.noSpeechProb;
        trace.avgLogProb = attempt.avgLogProb;
        trace.firstTokenLogProb = attempt.firstTokenLogProb;
        trace.compressionRatio = attempt.compressionRatio;

        if (rules::isNoSpeech(attempt, m_options)) {
            trace.skipped = true;
            result.windows.push_back(std::move(trace));
            seek += segmentFrames;
            continue;
        }

        auto split = rules::splitWindow(attempt.tokens, v, seek, segmentFrames);
        for (auto& segment : split.segments) {
            // An instant or textless segment carries nothing; Whisper keeps it with its text cleared,
            // but nothing here counts segments, and the JSON output is cleaner without it.
            const bool blank = segment.text.find_first_not_of(" \t\n\r") == std::string::npos;
            if (segment.start == segment.end || blank)
                continue;
            segment.avgLogProb = attempt.avgLogProb;
            segment.noSpeechProb = attempt.noSpeechProb;
            segment.compressionRatio = attempt.compressionRatio;
            segment.temperature = attempt.temperature;
            allTokens.insert(allTokens.end(), segment.tokens.begin(), segment.tokens.end());
            text += segment.text;
            result.segments.push_back(std::move(segment));
        }
        if (!m_options.conditionOnPreviousText || attempt.temperature > 0.5f)
            promptResetSince = allTokens.size();
        // A window always moves forward, even if its timestamps say otherwise.
        seek += split.seekAdvance > 0 ? split.seekAdvance : segmentFrames;
        result.windows.push_back(std::move(trace));
        if (m_options.progress)
            m_options.progress(std::min(1.0, static_cast<double>(seek) / std::max(contentFrames, 1)));
    }
    result.text = text;
    return result;
}

} // namespace tolvane::speech
