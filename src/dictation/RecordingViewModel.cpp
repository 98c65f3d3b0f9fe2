/*
 * Drives one dictation at a time through idle, recording, processing and error. Keyboard callbacks
 * installed at construction call the gesture handlers, which start, stop or cancel the recorder.
 * Stopping hands the recording, a cancellation token and the current dictation number to
 * processRecording, which transcribes through the speculative transcriber, optionally translates,
 * and then inserts the text or runs a search. Each coroutine keeps a QPointer to itself and a
 * dictation number across every await, so a destroyed controller or a newer dictation makes a
 * resumed step return without touching state. State, modes, error and processing message are each
 * published through their own setter's signal.
 */
#include "dictation/RecordingViewModel.h"

#include "account/ServiceConfiguration.h"
#include "core/Error.h"
#include "core/LogText.h"
#include "core/Logger.h"
#include "core/NotificationHub.h"
#include "core/PreferencesStore.h"
#include "dictation/DictationSteps.h"
#include "dictation/KeyboardService.h"
#include "dictation/SpeculativeTranscription.h"
#include "dictation/TranscriptionSettings.h"
#include "history/UnsentRecordings.h"

namespace tolvane {
namespace {

// Default processing message; stop, cancel and the cancellation reset all restore it after
// translation may have changed it to "Translating…".
const QString kTranscribing = QStringLiteral("Transcribing...");

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

const LogHandle& generalLog() { return Logger::shared().generalLogger; }
const LogHandle& transcriptionLog() { return Logger::shared().transcriptionLogger; }

} // namespace

RecordingViewModel::RecordingViewModel(DictationCollaborators collaborators, Timings timings, QObject* parent)
    : QObject(parent), m_services(std::move(collaborators)), m_timings(timings), m_processingMessage(kTranscribing)
{
    installKeyHandlers();
    // The transcriber is a QObject child, so it is destroyed with the controller; it receives
    // every sample block the recorder captures.
    m_speculation = new SpeculativeTranscription(*m_services.engines, *m_services.preferences, this);
    connect(m_services.recorder.get(), &DictationRecorder::samplesCaptured, m_speculation,
            &SpeculativeTranscription::append);
    // The latest level is cached for the audioLevel property and then re-emitted for views.
    connect(m_services.recorder.get(), &DictationRecorder::audioLevelChanged, this, [this](float level) {
        m_audioLevel = level;
        emit audioLevelChanged(level);
    });
}

RecordingViewModel::~RecordingViewModel() = default;

void RecordingViewModel::installKeyHandlers()
{
    // Handlers hold the controller weakly: once it is gone they do nothing.
    QPointer<RecordingViewModel> self(this);
    KeyboardService& keyboard = *m_services.keyboard;
    keyboard.onFnKeyPressed = [self](bool option, bool shift) {
        if (self)
            self->fnPressed(option, shift);
    };
    keyboard.onFnKeyReleased = [self](bool) {
        if (self)
            self->fnReleased();
    };
    keyboard.onCommandKeyChanged = [self](bool pressed) {
        if (self)
            self->commandChanged(pressed);
    };
    keyboard.onOptionKeyChanged = [self](bool pressed) {
        if (self)
            self->optionChanged(pressed);
    };
    keyboard.onShiftKeyChanged = [self](bool pressed) {
        if (self)
            self->shiftChanged(pressed);
    };
    keyboard.onFnCtrlPressed = [self] {
        if (self)
            self->fnCtrlPressed();
    };
}

void RecordingViewModel::stopKeyboardMonitoring() { m_services.keyboard->removeMonitor(); }

// MARK: - Published state

void RecordingViewModel::setRecordingState(RecordingState state)
{
    // There is no equality check: assigning the current state again still emits the signal and
    // posts the notification.
    m_recordingState = std::move(state);
    emit recordingStateChanged(m_recordingState);
    // The notification carries only the kind word from notificationText, never the error message.
    NotificationHub::shared().post(Notifications::recordingStateChanged,
                                   {{QStringLiteral("state"), m_recordingState.notificationText()}});
}

void RecordingViewModel::setErrorMessage(std::optional<QString> message)
{
    m_errorMessage = std::move(message);
    emit errorMessageChanged();
}

void RecordingViewModel::setModes(bool transcribeOnly, bool handsFree, bool perplexity)
{
    // All three flags change together and emit a single modesChanged, so views never see a
    // half-updated combination.
    m_isTranscribeOnlyMode = transcribeOnly;
    m_isHandsFreeMode = handsFree;
    m_isPerplexityMode = perplexity;
    emit modesChanged();
}

void RecordingViewModel::setProcessingMessage(const QString& message)
{
    m_processingMessage = message;
    emit processingMessageChanged();
}

// MARK: - Key gestures

QCoro::Task<void> RecordingViewModel::fnPressed(bool optionHeld, bool shiftHeld)
{
    QPointer<RecordingViewModel> self(this);
    // Without a configured service the controller works locally and needs neither sign-in nor a
    // token.
    const bool local = !m_services.session->hasService();
    // This check runs before the state switch, so when signed out even a press that would stop or
    // cancel shows the sign-in prompt instead.
    if (!local && !m_services.session->isSignedIn()) {
        showSignInRequired();
        co_return;
    }

    // Only idle starts a dictation; a push-to-talk recording or the error state ignore the press,
    // since push-to-talk ends on release.
    if (m_recordingState.is(RecordingState::Kind::idle)) {
        if (const std::optional<QString> reason = unavailableReason()) {
            refuseDictation(*reason);
            co_return;
        }
        // Token errors are caught and judged after the await, because the controller may be
        // destroyed while the token is fetched.
        std::exception_ptr tokenError;
        if (!local) {
            try {
                co_await m_services.session->validAccessToken(false);
            } catch (...) {
                tokenError = std::current_exception();
            }
        }
        if (!self)
            co_return;
        // Only a missing or expired session blocks dictation; network or server trouble does not.
        if (tokenError && m_services.session->requiresSignIn(tokenError)) {
            showSignInRequired();
            co_return;
        }
        // Transcribe-only is kept from before; Option selects hands-free and Shift selects
        // perplexity mode, e.g. Fn+Option+Shift gives a hands-free search dictation.
        setModes(m_isTranscribeOnlyMode, optionHeld, shiftHeld);
        if (optionHeld && shiftHeld)
            generalLog().info(QStringLiteral("🔍🆓 Perplexity hands-free mode"));
        else if (optionHeld)
            generalLog().info(QStringLiteral("🆓 Hands-free mode"));
        else if (shiftHeld)
            generalLog().info(QStringLiteral("🔍 Perplexity mode started"));
        else
            generalLog().info(QStringLiteral("🎙️ Recording started"));
        co_await startRecording();
    } else if (m_recordingState.is(RecordingState::Kind::recording) && m_isHandsFreeMode) {
        generalLog().debug(QStringLiteral("🛑 Stopping hands-free"));
        // A hands-free recording has no key release to end it, so a second Fn press stops it.
        co_await stopRecording();
    } else if (m_recordingState.is(RecordingState::Kind::processing)) {
        generalLog().info(QStringLiteral("🚫 Cancelled"));
        // Pressing Fn while the recording is being processed throws the result away.
        co_await cancel();
    }
}

void RecordingViewModel::toggleHandsFree()
{
    // Processing and error states match neither branch and are left alone; a push-to-talk
    // recording is stopped here as well.
    if (m_recordingState.is(RecordingState::Kind::idle))
        fnPressed(/*optionHeld=*/true, /*shiftHeld=*/false);
    else if (m_recordingState.is(RecordingState::Kind::recording))
        stopRecording();
}

void RecordingViewModel::fnReleased()
{
    // Hands-free recordings ignore the release and wait for a second press or the toggle.
    if (m_recordingState.is(RecordingState::Kind::recording) && !m_isHandsFreeMode)
        stopRecording();
}

void RecordingViewModel::commandChanged(bool pressed)
{
    if (!pressed || !m_recordingState.is(RecordingState::Kind::recording))
        return;
    // Each Command press while recording flips transcribe-only, so two presses return to
    // translating.
    setModes(!m_isTranscribeOnlyMode, m_isHandsFreeMode, m_isPerplexityMode);
    generalLog().debug(m_isTranscribeOnlyMode ? QStringLiteral("⌘ Transcribe-only mode")
                                              : QStringLiteral("⌘ Translation enabled"));
}

void RecordingViewModel::optionChanged(bool pressed)
{
    // Option turns a push-to-talk recording into hands-free, never back; after that the Fn release
    // no longer stops the recording.
    if (!pressed || !m_recordingState.is(RecordingState::Kind::recording) || m_isHandsFreeMode)
        return;
    setModes(m_isTranscribeOnlyMode, true, m_isPerplexityMode);
    generalLog().debug(QStringLiteral("⌥ Hands-free mode activated"));
}

void RecordingViewModel::shiftChanged(bool pressed)
{
    // Shift only switches perplexity mode on; once set it stays until the recording ends.
    if (!pressed || !m_recordingState.is(RecordingState::Kind::recording) || m_isPerplexityMode)
        return;
    setModes(m_isTranscribeOnlyMode, m_isHandsFreeMode, true);
    generalLog().debug(QStringLiteral("⇧ Perplexity mode activated"));
}

QCoro::Task<void> RecordingViewModel::fnCtrlPressed()
{
    QPointer<RecordingViewModel> self(this);
    // The shortcut does nothing while text translation is turned off in preferences.
    if (m_services.preferences->boolValue(QStringLiteral("enableTextTranslation")) == false)
        co_return;
    // Without a service the popup needs a personal key; with a service it needs a signed-in
    // session.
    if (!m_services.session->hasService()) {
        // Locally the popup translates only with the user's own key.
        if (!m_services.personalKey->isPersonalKeyActive()) {
            postNotice(NoServiceError::message(), NoticeKind::information);
            co_return;
        }
    } else if (!m_services.session->isSignedIn()) {
        showSignInRequired();
        co_return;
    }
    // The frontmost application is read before any cancel; here it only names the target in the
    // log.
    const std::optional<QString> application =
        m_services.frontmostApplication ? m_services.frontmostApplication() : std::nullopt;

    // A recording in progress is discarded so the popup can open; cancel leaves the state idle,
    // which lets the next check pass.
    if (m_recordingState.is(RecordingState::Kind::recording)) {
        generalLog().debug(QStringLiteral("🌐 Cancelling recording, opening translation popup instead"));
        co_await cancel();
        if (!self)
            co_return;
    }
    // From processing or error nothing is cancelled and no popup opens; only idle shows it.
    if (m_recordingState.is(RecordingState::Kind::idle)) {
        generalLog().debug(QStringLiteral("🌐 Opening translation popup (target: ")
                           + application.value_or(QStringLiteral("unknown")) + QStringLiteral(")"));
        NotificationHub::shared().post(Notifications::showTranslationPopup);
    }
}

void RecordingViewModel::showSignInRequired()
{
    postNotice(QStringLiteral("Sign in to start using Tolvane"), NoticeKind::information);
    m_services.session->openSignInPage();
}

std::optional<QString> RecordingViewModel::unavailableReason() const
{
    // Model readiness is checked first, e.g. a download at 42 percent gives "The speech model is
    // still downloading (42 %)".
    switch (m_services.engines->modelReadiness()) {
    case DictationEngines::ModelReadiness::downloading:
        return QStringLiteral("The speech model is still downloading (%1 %)").arg(m_services.engines->modelDownloadPercent());
    case DictationEngines::ModelReadiness::loading:
        return QStringLiteral("The speech model is still loading");
    case DictationEngines::ModelReadiness::ready:
        break;
    }
    // Locally the cloud engine is the user's own OpenAI key; there is no service to fall back to.
    if (!m_services.session->hasService() && m_services.engines->engineType() == TranscriptionEngineType::cloud
        && !m_services.personalKey->isPersonalKeyActive())
        return NoServiceError::message();
    return std::nullopt;
}

void RecordingViewModel::refuseDictation(const QString& reason)
{
    generalLog().notice(QStringLiteral("⚠️ Dictation not started: ") + reason);
    // The reason goes to both the error state and errorMessage; the scheduled reset later returns
    // only the state to idle, and errorMessage stays until a start or cancel clears it.
    setRecordingState(RecordingState::error(reason));
    setErrorMessage(reason);
    m_services.sounds->playErrorSound();
    scheduleErrorReset();
}

void RecordingViewModel::scheduleErrorReset()
{
    // The check leaves alone any state that a newer dictation or a view set meanwhile; with this
    // controller as context the timer never fires after its destruction.
    QTimer::singleShot(m_timings.errorReset, Qt::PreciseTimer, this, [this] {
        if (m_recordingState.is(RecordingState::Kind::error))
            setRecordingState(RecordingState::idle());
    });
}

// MARK: - Recording

QCoro::Task<void> RecordingViewModel::startRecording()
{
    QPointer<RecordingViewModel> self(this);
    // Only idle starts; a start that arrives while already recording or processing is ignored.
    if (!m_recordingState.is(RecordingState::Kind::idle))
        co_return;
    NotificationHub::shared().post(Notifications::hideTranslationPopup);
    m_services.sounds->playStartSound();
    // The state becomes recording and the dictation number advances before the recorder is
    // awaited, so a stop or cancel during startup can see and end this dictation.
    setRecordingState(RecordingState::recording());
    setErrorMessage(std::nullopt);
    // Each start takes a new number, e.g. 3 becomes 4, which every later await compares with
    // m_dictation; a cancel followed by a new start then makes the old start's number stale.
    const quint64 dictation = ++m_dictation;
    m_speculation->begin();

    std::optional<QUrl> file;
    QString failure;
    try {
        file = co_await m_services.recorder->startRecording();
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (!self)
        co_return;
    if (!file) {
        setRecordingState(RecordingState::error(failure));
        setErrorMessage(failure);
        m_services.sounds->playErrorSound();
        co_return;
    }
    m_recordingFileURL = *file;
    // A stop or cancel that came while the recorder was starting has already ended this dictation.
    if (dictation != m_dictation || !m_recordingState.is(RecordingState::Kind::recording))
        co_return;
    // Any timer left from an earlier dictation is dropped before a new one is made, so at most one
    // keeps the token fresh.
    invalidateTokenMaintenanceTimer();
    if (!m_services.session->hasService())
        co_return; // no token to keep fresh
    // The timer fires every tokenMaintenance interval, 180 000 ms by default, while the recording
    // lasts, keeping the access token valid for the transcription that follows.
    m_tokenMaintenanceTimer = new QTimer(this);
    connect(m_tokenMaintenanceTimer, &QTimer::timeout, this, &RecordingViewModel::keepTokenFresh);
    m_tokenMaintenanceTimer->start(m_timings.tokenMaintenance);
}

void RecordingViewModel::keepTokenFresh()
{
    // The lambda captures nothing and takes the session as a parameter, because a coroutine copies
    // its parameters into its frame but would not keep a temporary lambda's captures alive across
    // the await.
    [](DictationSession* session) -> QCoro::Task<void> {
        try {
            co_await session->validAccessToken(false);
        } catch (...) {
            // Only keeps the token warm; the next dictation reports real problems.
        }
    }(m_services.session);
}

void RecordingViewModel::invalidateTokenMaintenanceTimer()
{
    // Stopping first ensures no further timeout fires before the deferred deletion.
    if (m_tokenMaintenanceTimer) {
        m_tokenMaintenanceTimer->stop();
        m_tokenMaintenanceTimer->deleteLater();
    }
    // Nulling at once makes hasTokenMaintenanceTimer report false immediately, before deleteLater
    // would clear the QPointer.
    m_tokenMaintenanceTimer = nullptr;
}

void RecordingViewModel::deleteRecordingFile()
{
    m_services.recorder->deleteRecordingFile();
    m_recordingFileURL.reset();
}

QCoro::Task<void> RecordingViewModel::stopRecording()
{
    QPointer<RecordingViewModel> self(this);
    // Only a recording can be stopped; the state stays recording until the recorder's stop
    // returns.
    if (!m_recordingState.is(RecordingState::Kind::recording))
        co_return;
    invalidateTokenMaintenanceTimer();
    // A transcription task still registered is cancelled, since m_transcriptionTask is about to be
    // replaced.
    if (m_transcriptionTask)
        m_transcriptionTask->cancel();
    // Unlike startRecording the number is not advanced: a stop continues the current dictation and
    // passes its number on to processing.
    const quint64 dictation = m_dictation;
    m_speculation->keyReleased();

    std::optional<RecordingResult> result;
    try {
        result = co_await m_services.recorder->stopRecording();
    } catch (...) {
        // A failed stop leaves result empty, and the dictation then returns quietly to idle below.
        generalLog().error(QStringLiteral("❌ Stopping the recorder failed: ") + describeException(std::current_exception()));
    }
    if (!self)
        co_return;
    // A cancel during the stop (Fn+Control) already ended this dictation.
    if (dictation != m_dictation || !m_recordingState.is(RecordingState::Kind::recording))
        co_return;

    // With nothing to process the speculation is ended and the modes cleared, and no error is
    // shown.
    if (!result) {
        m_speculation->end();
        setRecordingState(RecordingState::idle());
        setModes(false, false, false);
        co_return;
    }
    // The modes are read before being cleared, e.g. perplexity mode gives shouldTranslate false
    // and isPerplexity true, so the transcript is searched untranslated.
    const bool transcribeOnly = m_isTranscribeOnlyMode;
    const bool perplexity = m_isPerplexityMode;
    setModes(false, false, false);
    setProcessingMessage(kTranscribing);
    setRecordingState(RecordingState::processing());

    // The stored source lets cancel and a later stopRecording cancel this processing through the
    // token it hands down.
    CancellationSource task;
    m_transcriptionTask = task;
    co_await processRecording(*result, !(transcribeOnly || perplexity), perplexity, task.token(), dictation);
}

QCoro::Task<void> RecordingViewModel::cancel()
{
    QPointer<RecordingViewModel> self(this);
    invalidateTokenMaintenanceTimer();
    generalLog().debug(QStringLiteral("🚫 Cancelling..."));
    // The state is remembered before any await, since the recorder needs stopping only when cancel
    // began during a recording.
    const RecordingState remembered = m_recordingState;
    m_speculation->end();
    if (m_transcriptionTask) {
        // A running processRecording sees its token cancelled at its next check and calls
        // resetAfterCancellation.
        m_transcriptionTask->cancel();
        m_transcriptionTask.reset();
    }
    if (remembered.is(RecordingState::Kind::recording)) {
        try {
            co_await m_services.recorder->stopRecording();
        } catch (...) {
            // The recording is being thrown away; a failed stop changes nothing.
        }
        if (!self)
            co_return;
    }
    // m_dictation is not advanced here; startRecording and stopRecording detect this cancel by the
    // state no longer being recording.
    deleteRecordingFile();
    setRecordingState(RecordingState::idle());
    setErrorMessage(std::nullopt);
    setModes(false, false, false);
    setProcessingMessage(kTranscribing);
}

void RecordingViewModel::resetAfterCancellation(quint64 dictation)
{
    // A task cancelled before a newer dictation began must leave that dictation alone.
    if (dictation != m_dictation)
        return;
    // E.g. a task for dictation 2 that notices its cancellation after dictation 3 began returns
    // early above, keeping dictation 3's file and state.
    invalidateTokenMaintenanceTimer();
    deleteRecordingFile();
    setModes(false, false, false);
    setProcessingMessage(kTranscribing);
    setRecordingState(RecordingState::idle());
    m_transcriptionTask.reset();
}

void RecordingViewModel::finishProcessing()
{
    // Modes were already cleared in stopRecording, so finishing only removes the file, returns to
    // idle and drops the task.
    deleteRecordingFile();
    setRecordingState(RecordingState::idle());
    m_transcriptionTask.reset();
}

// MARK: - Processing

QCoro::Task<void> RecordingViewModel::processRecording(RecordingResult recording, bool shouldTranslate,
                                                       bool isPerplexity, CancellationToken cancellation,
                                                       quint64 dictation)
{
    QPointer<RecordingViewModel> self(this);
    // Cancellation is checked before each visible step; co_return with the void reset call runs
    // the reset and then ends the coroutine.
    if (cancellation.isCancelled())
        co_return resetAfterCancellation(dictation);
    // Settings are read when processing starts, so preference changes made during the recording
    // apply to it.
    const TranscriptionSettings settings = TranscriptionSettings::read(*m_services.preferences);
    const QString engineName = displayName(m_services.engines->engineType());
    transcriptionLog().info(QStringLiteral("⚙️ Settings: translate=") + boolText(settings.enableTranslation)
                            + QStringLiteral(", lang=") + settings.targetLanguage + QStringLiteral(", srcLang=")
                            + settings.transcriptionLanguage.value_or(QStringLiteral("auto"))
                            + QStringLiteral(", engine=") + engineName);

    if (cancellation.isCancelled())
        co_return resetAfterCancellation(dictation);
    transcriptionLog().info(QStringLiteral("🎤 Transcribing via ") + engineName + QStringLiteral("…"));

    std::optional<TranscriptionOutcome> outcome;
    QString failure;
    try {
        outcome = co_await m_speculation->transcribe(recording, settings.transcriptionLanguage, settings.hints,
                                                     cancellation);
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (!self)
        co_return;
    // An empty outcome counts as a cancellation only when the token says so; otherwise it becomes
    // a failure carrying any caught exception's description.
    if (!outcome) {
        if (cancellation.isCancelled())
            co_return resetAfterCancellation(dictation);
        co_return handleTranscriptionFailure(recording, shouldTranslate, failure);
    }

    if (cancellation.isCancelled())
        co_return resetAfterCancellation(dictation);
    transcriptionLog().info(QStringLiteral("✅ Transcribed: ") + logExcerpt(outcome->text));
    // The user's own spellings come first: translation and case formatting work on them.
    const QString transcript = applyReplacements(outcome->text, settings.replacements);

    const QString target = settings.targetLanguage;
    const bool srcMatchesTarget = sourceMatchesTarget(settings.transcriptionLanguage, target);
    // Translation needs all three conditions, e.g. a transcribe-only or perplexity dictation has
    // shouldTranslate false and skips it whatever the settings say.
    const bool perform = shouldTranslate && settings.enableTranslation && !srcMatchesTarget;
    transcriptionLog().debug(QStringLiteral("🔀 Translation decision: enableTranslation=")
                             + boolText(settings.enableTranslation) + QStringLiteral(", shouldTranslate=")
                             + boolText(shouldTranslate) + QStringLiteral(", srcMatchesTarget=")
                             + boolText(srcMatchesTarget) + QStringLiteral(", perform=") + boolText(perform)
                             + QStringLiteral(", targetLang=") + target);

    QString text = transcript;
    if (perform) {
        if (cancellation.isCancelled())
            co_return resetAfterCancellation(dictation);
        // The personalization context is sent only when personalization is enabled.
        const std::optional<QString> context =
            settings.enablePersonalization ? settings.personalizationContext : std::nullopt;
        // The processing message may change to "Translating…" while this runs; the reset paths
        // restore the default afterwards.
        text = co_await translate(transcript, target, context);
        if (!self)
            co_return;
    }

    if (cancellation.isCancelled())
        co_return resetAfterCancellation(dictation);
    // The search path sends the transcript untranslated and without case formatting, and history
    // gets only the original text.
    if (isPerplexity) {
        transcriptionLog().info(QStringLiteral("🔍 Opening Perplexity with query"));
        HistoryItem item;
        item.originalText = transcript;
        m_services.output->addHistoryItem(item);
        m_services.output->search(transcript);
        finishProcessing();
        m_services.sounds->playEndSound();
        co_return;
    }

    // Case formatting applies only to the inserted text; the history item keeps the unformatted
    // transcript and text, with the translation flag and target.
    const QString finalText = applyTextCase(text, settings.textCaseFormat);
    m_services.output->addHistoryItem(dictationHistoryItem(transcript, text, perform, target));
    // An insertion failure is only logged; the end sound still plays and the dictation finishes as
    // usual.
    try {
        co_await m_services.output->insertText(finalText);
    } catch (...) {
        generalLog().error(QStringLiteral("❌ Text insertion failed: ") + describeException(std::current_exception()));
    }
    if (!self)
        co_return;
    m_services.sounds->playEndSound();
    finishProcessing();
}

// The translated text, or the transcript when there is no route or the translation fails.
QCoro::Task<QString> RecordingViewModel::translate(QString original, QString targetLanguage,
                                                   std::optional<QString> context)
{
    // Translation needs a personal key or a service; either one alone lets the routes below run.
    if (!m_services.personalKey->isPersonalKeyActive() && !m_services.session->hasService()) {
        // Nothing is sent anywhere: the transcript is pasted, and the user learns what translation needs.
        transcriptionLog().notice(QStringLiteral("⚠️ No translation without a service or a personal key, using transcribed text"));
        postNotice(NoServiceError::message(), NoticeKind::information);
        co_return original;
    }
    const TranslationRoutes routes{m_services.session, m_services.personalKey, m_services.openAI.get(),
                                   m_services.serviceTranslator};
    // The callback sets the processing message to "Translating…" whenever translateTranscript
    // calls it.
    auto translation = translateTranscript(routes, std::move(original), std::move(targetLanguage), std::move(context),
                                           [this] { setProcessingMessage(QStringLiteral("Translating…")); });
    co_return co_await std::move(translation);
}

void RecordingViewModel::handleTranscriptionFailure(const RecordingResult& recording, bool shouldTranslate,
                                                    const QString& description)
{
    // E.g. a description "timeout" becomes "Transcription failed: timeout", with the saved note
    // added when the recording was kept.
    QString message = QStringLiteral("Transcription failed: ") + description;
    generalLog().error(QStringLiteral("❌ ") + message);
    // Keeping runs before deleteRecordingFile, while the audio can still be saved for a retry.
    if (keepFailedRecording(recording, shouldTranslate, description))
        message += QStringLiteral("\nSaved — retry from History");
    setRecordingState(RecordingState::error(message));
    setErrorMessage(message);
    m_services.sounds->playErrorSound();
    deleteRecordingFile();
    scheduleErrorReset();
    // The task is dropped here because neither resetAfterCancellation nor finishProcessing follows
    // a failure.
    m_transcriptionTask.reset();
}

// The user's words are not lost to a failure: the recording moves to the unsent list, from
// where History retries it.
bool RecordingViewModel::keepFailedRecording(const RecordingResult& recording, bool shouldTranslate,
                                             const QString& description)
{
    // Nothing is kept without an unsent store or for a recording that is not a local file.
    if (!m_services.unsent || !recording.fileURL.isLocalFile())
        return false;
    UnsentRecordings::Failure failure;
    // The failure records the engine, error, translation choice and duration, so that History can
    // retry with the same choice.
    failure.engine = displayName(m_services.engines->engineType());
    failure.error = description;
    failure.translate = shouldTranslate;
    failure.duration = recording.duration;
    // True only when the store reports that it kept the file.
    return m_services.unsent->keep(recording.fileURL.toLocalFile(), failure).has_value();
}

} // namespace tolvane
