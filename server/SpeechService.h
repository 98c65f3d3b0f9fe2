#pragma once

#include "BoundedExecutor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvane::speech {
class WhisperModel;
}

namespace tolvane::server {

struct SpeechOutcome {
    enum class Status { transcribed, undecodableAudio, tooLong, invalidLanguage, abandoned, failed } status = Status::failed;
    std::string text;
    std::string language;
    double durationSeconds = 0;
    std::string message; // for the failures
};

// The recognizer behind /api/transcribe: one model in memory, one transcription at a time (the
// recognizer uses the machine's cores itself), and a bounded queue in front of it.
class SpeechService {
public:
    SpeechService(const std::string& modelPath, int inferenceThreads, int maxQueued, int maxAudioSeconds);
    ~SpeechService();

    struct Job {
        std::string audioPath;
        std::optional<std::string> language; // none: detected
        std::string prompt;                  // words and names to expect; empty: none
        std::function<void(SpeechOutcome)> done;
        std::shared_ptr<const std::atomic<bool>> clientGone; // set: the work stops, nobody waits for it
    };
    // False when the queue is full; `done` is then never called.
    bool trySubmit(Job job);
    void shutdown() { m_executor.shutdown(); }

private:
    SpeechOutcome run(const Job& job) const;

    std::shared_ptr<const speech::WhisperModel> m_model;
    const int m_inferenceThreads;
    const int m_maxAudioSeconds;
    BoundedExecutor m_executor; // last: its workers stop before the model goes
};

} // namespace tolvane::server
