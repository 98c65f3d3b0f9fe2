#include "SpeechService.h"

#include "WebForms.h"

#include "speech/AudioDecoder.h"
#include "speech/DictationDecoding.h"
#include "speech/SpeechError.h"
#include "speech/Transcriber.h"
#include "speech/WhisperModel.h"


namespace tolvane::server {

SpeechService::SpeechService(const std::string& modelPath, int inferenceThreads, int maxQueued, int maxAudioSeconds)
    : m_model(speech::WhisperModel::load(modelPath))
    , m_inferenceThreads(inferenceThreads)
    , m_maxAudioSeconds(maxAudioSeconds)
    , m_executor("transcription", 1, static_cast<std::size_t>(maxQueued))
{
}

SpeechService::~SpeechService() = default;

bool SpeechService::trySubmit(Job job)
{
    return m_executor.trySubmit([this, job = std::move(job)] { job.done(run(job)); });
}

SpeechOutcome SpeechService::run(const Job& job) const
{
    SpeechOutcome outcome;
    const auto abandoned = [gone = job.clientGone] { return gone && gone->load(); };
    if (abandoned()) { // waited in the queue for a client that left
        outcome.status = SpeechOutcome::Status::abandoned;
        return outcome;
    }
    if (job.language && !m_model->vocabulary().languageToken(*job.language)) {
        outcome.status = SpeechOutcome::Status::invalidLanguage;
        outcome.message = "unknown language code '" + *job.language + "'";
        return outcome;
    }
    try {
        const std::size_t maxSamples = static_cast<std::size_t>(m_maxAudioSeconds) * speech::sampleRate;
        const std::vector<float> samples = speech::decodeAudioFile(job.audioPath, maxSamples);
        outcome.durationSeconds = static_cast<double>(samples.size()) / speech::sampleRate;
        if (samples.size() > maxSamples) {
            outcome.status = SpeechOutcome::Status::tooLong;
            return outcome;
        }
        speech::DecodingOptions options = speech::dictationDecodingOptions(job.language, m_inferenceThreads);
        options.initialPrompt = job.prompt;
        options.isCancelled = abandoned;
        speech::Transcriber transcriber(m_model, options);
        const speech::TranscriptionResult result = transcriber.transcribe(samples);
        outcome.status = SpeechOutcome::Status::transcribed;
        outcome.text = std::string(trimmed(result.text));
        outcome.language = result.language;
    } catch (const speech::SpeechError& error) {
        outcome.message = error.message();
        if (error.kind() == speech::SpeechError::Kind::cancelled)
            outcome.status = SpeechOutcome::Status::abandoned;
        else if (error.kind() == speech::SpeechError::Kind::audioDecodeFailed
            || error.kind() == speech::SpeechError::Kind::fileNotFound)
            outcome.status = SpeechOutcome::Status::undecodableAudio;
        else
            outcome.status = SpeechOutcome::Status::failed;
    } catch (const std::exception& error) {
        outcome.status = SpeechOutcome::Status::failed;
        outcome.message = error.what();
    }
    return outcome;
}

} // namespace tolvane::server
