#pragma once

#include "core/Cancellation.h"
#include "dictation/DictationCollaborators.h"
#include "dictation/RecordingState.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <optional>

namespace tolvane {

class SpeculativeTranscription;

// The dictation controller: turns key gestures into a recording, the recording into text,
// and the text into an insertion or a web search. Lives on the main thread.
class RecordingViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isTranscribeOnlyMode READ isTranscribeOnlyMode NOTIFY modesChanged)
    Q_PROPERTY(bool isHandsFreeMode READ isHandsFreeMode NOTIFY modesChanged)
    Q_PROPERTY(bool isPerplexityMode READ isPerplexityMode NOTIFY modesChanged)
    Q_PROPERTY(QString processingMessage READ processingMessage NOTIFY processingMessageChanged)
public:
    struct Timings {
        std::chrono::milliseconds tokenMaintenance{180'000};
        std::chrono::milliseconds errorReset{5'000};
    };

    explicit RecordingViewModel(DictationCollaborators collaborators, Timings timings, QObject* parent = nullptr);
    explicit RecordingViewModel(DictationCollaborators collaborators, QObject* parent = nullptr)
        : RecordingViewModel(std::move(collaborators), Timings{}, parent)
    {
    }
    ~RecordingViewModel() override;

    const RecordingState& recordingState() const { return m_recordingState; }
    // Views may set the state directly (the indicator dismisses an error); every assignment is posted.
    void setRecordingState(RecordingState state);
    float audioLevel() const { return m_audioLevel; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    void setErrorMessage(std::optional<QString> message);
    bool isTranscribeOnlyMode() const { return m_isTranscribeOnlyMode; }
    bool isHandsFreeMode() const { return m_isHandsFreeMode; }
    bool isPerplexityMode() const { return m_isPerplexityMode; }

    // A desktop shortcut that only toggles (`tolvane --toggle`): starts a hands-free dictation
    // when idle, ends the recording when one runs, and leaves a transcription in progress alone.
    void toggleHandsFree();
    const QString& processingMessage() const { return m_processingMessage; }
    bool hasTokenMaintenanceTimer() const { return m_tokenMaintenanceTimer != nullptr; }

    // Removes the key monitor so that a later start installs a fresh one.
    void stopKeyboardMonitoring();

signals:
    void recordingStateChanged(const tolvane::RecordingState& state);
    void audioLevelChanged(float level);
    void errorMessageChanged();
    void modesChanged();
    void processingMessageChanged();

private:
    void installKeyHandlers();

    QCoro::Task<void> fnPressed(bool optionHeld, bool shiftHeld);
    void fnReleased();
    void commandChanged(bool pressed);
    void optionChanged(bool pressed);
    void shiftChanged(bool pressed);
    QCoro::Task<void> fnCtrlPressed();

    QCoro::Task<void> startRecording();
    QCoro::Task<void> stopRecording();
    QCoro::Task<void> cancel();
    QCoro::Task<void> processRecording(RecordingResult recording, bool shouldTranslate, bool isPerplexity,
                                       CancellationToken cancellation, quint64 dictation);
    QCoro::Task<QString> translate(QString transcript, QString target, std::optional<QString> context);
    void handleTranscriptionFailure(const RecordingResult& recording, bool shouldTranslate, const QString& description);
    bool keepFailedRecording(const RecordingResult& recording, bool shouldTranslate, const QString& description);
    void resetAfterCancellation(quint64 dictation);
    void showSignInRequired();
    // Why a dictation cannot start now (the model is not ready yet, or nothing local can
    // transcribe); none when it can.
    std::optional<QString> unavailableReason() const;
    void refuseDictation(const QString& reason);
    void scheduleErrorReset();
    void keepTokenFresh();

    void setModes(bool transcribeOnly, bool handsFree, bool perplexity);
    void setProcessingMessage(const QString& message);
    void finishProcessing();
    void invalidateTokenMaintenanceTimer();
    void deleteRecordingFile();

    DictationCollaborators m_services;
    const Timings m_timings;

    RecordingState m_recordingState;
    float m_audioLevel = 0;
    std::optional<QString> m_errorMessage;
    bool m_isTranscribeOnlyMode = false;
    bool m_isHandsFreeMode = false;
    bool m_isPerplexityMode = false;
    QString m_processingMessage;

    SpeculativeTranscription* m_speculation = nullptr; // child
    std::optional<QUrl> m_recordingFileURL;
    std::optional<CancellationSource> m_transcriptionTask;
    QPointer<QTimer> m_tokenMaintenanceTimer;
    // Counts recordings, so that a processing task cancelled long ago cannot reset a newer dictation.
    quint64 m_dictation = 0;
};

} // namespace tolvane
