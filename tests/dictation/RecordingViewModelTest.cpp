/*
 * Tests drive a RecordingViewModel through scripted collaborators by feeding flags-changed events
 * into a real KeyboardService. After each event the fixture lets queued work run briefly. It then
 * checks the posted state names and notifications, played sounds, inserted text, searches, history
 * entries, unsent recordings and captured log lines. Each test first adjusts preferences or the
 * doubles' scripted answers, then presses keys. Gates hold an engine, translator or token check
 * open so that presses can land mid-task.
 */
#include "DictationDoubles.h"

#include "core/NotificationHub.h"
#include "core/PreferencesStore.h"
#include "dictation/KeyboardService.h"
#include "dictation/RecordingViewModel.h"
#include "dictation/TranscriptionSettings.h"
#include "history/UnsentRecordings.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// Returns only the permission bits of the file at path, masked with 07777 so the file-type bits
// drop out, or 0 when stat fails. A private regular file with st_mode 0100600 gives 0600, which
// the unsent-recordings test compares against.
unsigned fileMode(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The modifier flags as plain 64-bit words, so a test can OR them into the single flags value that
// handleFlagsChanged receives; Fn | Option means both keys are down.
constexpr quint64 Fn = ModifierFlag::fn;
constexpr quint64 Option = ModifierFlag::option;
constexpr quint64 Shift = ModifierFlag::shift;
constexpr quint64 Command = ModifierFlag::command;
constexpr quint64 Control = ModifierFlag::control;

// The doubles used below without qualification (engines, recorder, session, output, sounds,
// personalKey and both translators) come from ScriptedCollaborators. The controller reaches them
// through what wire() returns, so a test changes their answers between presses.
class Dictation : public ::testing::Test, protected ScriptedCollaborators {
protected:
    // dir must stay declared before preferences and unsent, because members are built in
    // declaration order and both take paths inside it.
    Dictation() : keyboard(std::make_unique<NoDesktop>()), preferences(dir.filePath(QStringLiteral("defaults.json")))
    {
        // wire() supplies the scripted services, and the fixture then swaps in its own unsent
        // store and a frontmost-application callback. The lambda reads the member on every call,
        // so a test that resets frontmost changes what the next popup request sees.
        DictationCollaborators services = wire(keyboard, preferences);
        services.unsent = &unsent;
        services.frontmostApplication = [this] { return frontmost; };
        // The controller is built only once its services are complete. The first timing, 150 ms,
        // is the token maintenance interval that TokenIsKeptFreshWhileRecording counts against.
        controller = std::make_unique<RecordingViewModel>(std::move(services),
                                                          RecordingViewModel::Timings{150ms, 200ms});
        // Each recordingStateChanged post becomes a bare state name in states. Every other post
        // becomes one string in notifications: the name, then ": message" when the info map is
        // non-empty, then " (i)" for information notices, e.g. "showTranslationNotification: Sign
        // in to start using Tolvane (i)". observer is the connection's context object.
        QObject::connect(&NotificationHub::shared(), &NotificationHub::posted, &observer,
                         [this](const QString& name, const QVariantMap& info) {
                             // A non-empty info map without a message key still yields "name: ",
                             // so a bare name in an expectation means the post carried no info at
                             // all.
                             if (name == Notifications::recordingStateChanged)
                                 states << info.value(QStringLiteral("state")).toString();
                             else
                                 notifications << name + (info.isEmpty() ? QString() : QStringLiteral(": ")
                                                                                  + info.value(QStringLiteral("message")).toString())
                                                      + (info.value(noticeKindKey) == informationNoticeKind
                                                             ? QStringLiteral(" (i)")
                                                             : QString());
                         });
    }

    // One flags-changed event of the desktop, then let the started tasks run.
    void keys(quint64 flags)
    {
        keyboard.handleFlagsChanged(flags);
        // Gives the tasks started by the event 20 ms of event processing, so checks right after
        // keys() see their immediate effects, while work held behind a Gate stays pending.
        settle();
    }
    void settle() { processEventsFor(20ms); }
    // Hold Fn with `modifiers`, speak, let go of everything.
    void dictate(quint64 modifiers = 0)
    {
        // With the scripted recorder and engine, the release runs the whole stop, transcribe and
        // insert path within settle() unless a Gate holds it.
        keys(Fn | modifiers);
        keys(0);
    }
    RecordingState::Kind state() const { return controller->recordingState().kind; }
    void enableTranslationTo(const QString& target)
    {
        // Both preferences are needed: TargetNoneSwitchesTranslationOff shows that
        // enableTranslation alone does not translate when the target is "None".
        preferences.setBool(QStringLiteral("enableTranslation"), true);
        preferences.setString(QStringLiteral("targetLanguage"), target);
    }

    // Holds the preferences file and the unsent-recordings folder, so each test starts with empty
    // stores.
    QTemporaryDir dir;
    KeyboardService keyboard;
    PreferencesStore preferences;
    UnsentRecordings unsent{dir.filePath(QStringLiteral("unsent"))};
    // Reported as the frontmost application; the popup log names it as the target.
    std::optional<QString> frontmost = QStringLiteral("org.kde.kate");
    std::unique_ptr<RecordingViewModel> controller;

    // Declared after controller, so it is destroyed first and its connection is gone before the
    // controller is torn down.
    QObject observer;
    QStringList states;
    QStringList notifications;
    LogCapture log;
};

TEST_F(Dictation, OrdinaryDictationIsFormattedInsertedAndRecorded)
{
    // UPPERCASE applies only to the inserted text. "straße" becomes "STRASSE" because Qt's
    // upper-casing maps ß to SS, while history keeps the engine's text.
    preferences.setString(QStringLiteral("textCaseFormat"), QStringLiteral("UPPERCASE"));
    engines.engine.text = QStringLiteral("straße ist lang");

    keys(Fn);
    EXPECT_EQ(state(), RecordingState::Kind::recording);
    EXPECT_TRUE(controller->hasTokenMaintenanceTimer());
    // Read while recording, because after the release the recorder is expected to have deleted
    // this file.
    const QString file = recorder->currentFile();
    keys(0);

    // processing sits between recording and idle, and hideTranslationPopup is the only other post
    // of an ordinary dictation.
    EXPECT_EQ(states, (QStringList{"recording", "processing", "idle"}));
    EXPECT_EQ(notifications, QStringList{"hideTranslationPopup"});
    EXPECT_EQ(sounds.played, (QStringList{"start", "end"}));
    ASSERT_EQ(output.inserted, std::vector<QString>{QStringLiteral("STRASSE IST LANG")});
    ASSERT_EQ(output.history.size(), 1u);
    EXPECT_EQ(output.history[0].originalText, QStringLiteral("straße ist lang")); // unformatted
    EXPECT_FALSE(output.history[0].wasTranslated);
    EXPECT_EQ(recorder->deletedFiles, std::vector<QString>{file});
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(controller->hasTokenMaintenanceTimer());
    // One transcription with no language passed, matching srcLang=auto in the logged settings.
    EXPECT_EQ(engines.engine.languages, std::vector<std::optional<QString>>{std::nullopt});
    EXPECT_TRUE(log.contains(QStringLiteral("🎙️ Recording started")));
    EXPECT_TRUE(log.contains(QStringLiteral("⚙️ Settings: translate=false, lang=English, srcLang=auto, engine=On-Device")));
    EXPECT_TRUE(log.contains(QStringLiteral("🎤 Transcribing via On-Device…")));
    EXPECT_TRUE(log.contains(QStringLiteral("✅ Transcribed: straße ist lang")));
}

TEST_F(Dictation, SignInIsRequiredWhenSignedOutOrTheTokenIsRefused)
{
    // Cases share one fixture, so notifications are cleared and the sign-in page count is read
    // before each press. Only the unblocked case starts the recorder, hence one start at the end.
    struct Case {
        const char* name;
        bool signedIn;
        // What the session double answers to a token request; nullopt means the token is granted.
        std::optional<TestError> tokenError;
        bool blocked;
    } cases[] = {
        {"signed out", false, std::nullopt, true},
        {"session expired", true, TestError(QStringLiteral("Session expired. Please sign in again."), true), true},
        {"network trouble does not block", true, TestError(QStringLiteral("offline")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.clear();
        session.signedIn = c.signedIn;
        session.tokenError = c.tokenError;
        const int pagesBefore = session.signInPagesOpened;
        keys(Fn);
        if (c.blocked) {
            EXPECT_EQ(state(), RecordingState::Kind::idle);
            EXPECT_EQ(notifications, QStringList{"showTranslationNotification: Sign in to start using Tolvane (i)"});
            EXPECT_EQ(session.signInPagesOpened, pagesBefore + 1);
        } else {
            EXPECT_EQ(state(), RecordingState::Kind::recording);
        }
        // The release ends each case, so the next one begins from idle.
        keys(0);
    }
    EXPECT_EQ(recorder->starts, 1);
}

TEST_F(Dictation, HandsFreeSurvivesTheReleaseAndEndsWithTheNextPress)
{
    keys(Option);         // Option already held...
    keys(Fn | Option);    // ...when Fn goes down
    EXPECT_TRUE(controller->isHandsFreeMode());
    keys(0);              // releasing everything keeps recording
    EXPECT_EQ(state(), RecordingState::Kind::recording);
    keys(Fn);             // the next press stops
    EXPECT_EQ(state(), RecordingState::Kind::idle);
    keys(0);
    EXPECT_EQ(output.inserted.size(), 1u);
    EXPECT_FALSE(controller->isHandsFreeMode());
    EXPECT_TRUE(log.contains(QStringLiteral("🆓 Hands-free mode")));
    EXPECT_TRUE(log.contains(QStringLiteral("🛑 Stopping hands-free")));

    // Option during an ordinary hold switches to hands-free once.
    keys(Fn);
    // A second Option press in the same hold must not log the switch again, so the mode changes
    // once per hold.
    keys(Fn | Option);
    keys(Fn);
    keys(Fn | Option);
    EXPECT_EQ(log.count(QStringLiteral("⌥ Hands-free mode activated")), 1);
    keys(0);
    // Once switched, releasing keeps recording just as when Option came first, and a fresh Fn
    // press stops it.
    EXPECT_EQ(state(), RecordingState::Kind::recording);
    keys(Fn);
    keys(0);
    EXPECT_EQ(output.inserted.size(), 2u);
}

TEST_F(Dictation, ToggleStartsAHandsFreeDictationAndEndsItButNeverCancelsOne)
{
    // The Gate holds the engine, keeping the controller in processing until open() so the toggles
    // can be tried there.
    auto gate = std::make_shared<Gate>();
    engines.engine.gate = gate;
    controller->toggleHandsFree();
    settle();
    EXPECT_EQ(state(), RecordingState::Kind::recording);
    EXPECT_TRUE(controller->isHandsFreeMode());
    controller->toggleHandsFree();
    // The second toggle stops the hands-free recording, so the state moves to processing.
    EXPECT_EQ(state(), RecordingState::Kind::processing);
    controller->toggleHandsFree(); // a second toggle while transcribing changes nothing
    EXPECT_EQ(state(), RecordingState::Kind::processing);
    gate->open();
    settle();
    EXPECT_EQ(state(), RecordingState::Kind::idle);
    EXPECT_EQ(output.inserted.size(), 1u);
}

TEST_F(Dictation, CommandTogglesTranscribeOnly)
{
    enableTranslationTo(QStringLiteral("German"));
    // One Command press turns transcribe-only on and two turn it back off, so only the second run
    // translates. The translator double answers with "[German] " before the text, giving the
    // second inserted entry.
    for (int presses : {1, 2}) {
        SCOPED_TRACE(presses);
        serviceTranslator.calls.clear();
        keys(Fn);
        for (int i = 0; i < presses; ++i) {
            keys(Fn | Command);
            keys(Fn);
        }
        keys(0);
        EXPECT_EQ(serviceTranslator.calls.size(), presses == 1 ? 0u : 1u);
    }
    EXPECT_EQ(output.inserted, (std::vector<QString>{"hello world", "[German] hello world"}));
    // Transcribe-only is logged on the first press of each run and "Translation enabled" only on
    // the second press of the second run. The mode resets after each dictation.
    EXPECT_EQ(log.count(QStringLiteral("⌘ Transcribe-only mode")), 2);
    EXPECT_EQ(log.count(QStringLiteral("⌘ Translation enabled")), 1);
    EXPECT_FALSE(controller->isTranscribeOnlyMode());
}

TEST_F(Dictation, ShiftTurnsTheDictationIntoAWebSearchWithTheRawTranscript)
{
    enableTranslationTo(QStringLiteral("German"));
    preferences.setString(QStringLiteral("textCaseFormat"), QStringLiteral("UPPERCASE"));
    engines.engine.text = QStringLiteral("weather in Oslo");

    // Both routes search with the raw transcript: neither UPPERCASE nor the German translation is
    // applied, and nothing is inserted.
    dictate(Shift);   // Shift at press time
    keys(Fn);         // Shift pressed during the recording
    keys(Fn | Shift);
    keys(0);

    EXPECT_EQ(output.searches, (std::vector<QString>{"weather in Oslo", "weather in Oslo"}));
    EXPECT_TRUE(output.inserted.empty());
    EXPECT_TRUE(serviceTranslator.calls.empty());
    ASSERT_EQ(output.history.size(), 2u);
    EXPECT_EQ(output.history[0].originalText, QStringLiteral("weather in Oslo"));
    EXPECT_FALSE(output.history[0].translatedText.has_value());
    EXPECT_EQ(sounds.played, (QStringList{"start", "end", "start", "end"}));
    EXPECT_TRUE(log.contains(QStringLiteral("🔍 Perplexity mode started")));
    EXPECT_TRUE(log.contains(QStringLiteral("⇧ Perplexity mode activated")));
    EXPECT_FALSE(controller->isPerplexityMode());
}

TEST_F(Dictation, DiscardedRecordingReturnsQuietlyToIdle)
{
    // The recorder double reports the take as discarded. The controller skips processing, plays no
    // end sound and keeps nothing.
    recorder->discard = true;
    dictate();
    EXPECT_EQ(states, (QStringList{"recording", "idle"}));
    EXPECT_EQ(sounds.played, QStringList{"start"});
    EXPECT_TRUE(output.history.empty());
    EXPECT_TRUE(output.inserted.empty());
    EXPECT_TRUE(unsent.list().isEmpty()) << "nothing worth a retry was recorded";
}

TEST_F(Dictation, RecorderThatCannotStartLeavesAnErrorUntilDismissed)
{
    recorder->startError = TestError(QStringLiteral("Failed to record audio. Please check microphone permissions."));
    // Option held at the press makes this a hands-free attempt, which is why the flag is still set
    // after the failure.
    dictate(Option);
    EXPECT_EQ(controller->recordingState(),
              RecordingState::error(QStringLiteral("Failed to record audio. Please check microphone permissions.")));
    EXPECT_EQ(controller->errorMessage(), QStringLiteral("Failed to record audio. Please check microphone permissions."));
    EXPECT_EQ(sounds.played, (QStringList{"start", "error"}));
    EXPECT_FALSE(controller->hasTokenMaintenanceTimer());
    EXPECT_TRUE(controller->isHandsFreeMode()); // not reset by a failed start
    // 300 ms pass without leaving error. Leaving it takes both calls below: clearing the message
    // and setting idle.
    processEventsFor(300ms);
    EXPECT_EQ(state(), RecordingState::Kind::error); // no automatic reset for this one

    controller->setErrorMessage(std::nullopt);
    controller->setRecordingState(RecordingState::idle());
    EXPECT_EQ(states.last(), QStringLiteral("idle"));
}

// The failed recording is not lost: it moves to the unsent list with its record, and the card
// says where to find it.
TEST_F(Dictation, TranscriptionFailureKeepsTheRecordingShowsTheErrorThenResets)
{
    engines.engine.error = TestError(QStringLiteral("Audio file not found."));
    // The card text is the engine's error after "Transcription failed: ", with a second line
    // pointing to History.
    const QString message = QStringLiteral("Transcription failed: Audio file not found.\nSaved — retry from History");
    dictate(Command); // transcribe-only: a retry does not translate either
    // The path handed to the engine, read before the controller moves that file into the unsent
    // store.
    const QString recorded = engines.engine.files.back().toLocalFile();
    EXPECT_EQ(controller->recordingState(), RecordingState::error(message));
    EXPECT_EQ(controller->errorMessage(), message);
    EXPECT_EQ(sounds.played, (QStringList{"start", "error"}));
    EXPECT_TRUE(log.contains(QStringLiteral("❌ Transcription failed: Audio file not found.")));

    const QList<UnsentRecording> kept = unsent.list();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].error, QStringLiteral("Audio file not found."));
    EXPECT_EQ(kept[0].engine, QStringLiteral("On-Device"));
    // The 2.5 s duration and the 4096 bytes of 'a' are what the recorder double produced. The
    // checks prove they arrive unchanged, with the kept file readable only by its owner.
    EXPECT_EQ(kept[0].duration, 2.5);
    EXPECT_FALSE(kept[0].translate);
    EXPECT_LE(qAbs(kept[0].recordedAt.secsTo(QDateTime::currentDateTimeUtc())), 5);
    EXPECT_FALSE(QFile::exists(recorded)) << "moved, not copied";
    QFile audio(kept[0].audioPath);
    ASSERT_TRUE(audio.open(QIODevice::ReadOnly));
    EXPECT_EQ(audio.readAll(), QByteArray(4096, 'a'));
    EXPECT_EQ(fileMode(kept[0].audioPath), 0600);
    keys(Fn); // presses in the error state do nothing
    keys(0);
    // starts staying 1 shows that no new recording began from the error state.
    EXPECT_EQ(recorder->starts, 1);
    // Unlike a failed start, a failed transcription returns to idle by itself, within 2 s here.
    ASSERT_TRUE(waitUntil([&] { return state() == RecordingState::Kind::idle; }, 2s));
    EXPECT_EQ(states, (QStringList{"recording", "processing", "error", "idle"}));

    // Dismissed early: the delayed reset finds idle and posts nothing more.
    engines.engine.error = TestError(QStringLiteral("boom"));
    dictate();
    controller->setRecordingState(RecordingState::idle());
    // Counts the states posted so far. After the wait none are added, so the delayed reset checks
    // the current state before posting.
    const qsizetype posted = states.size();
    processEventsFor(300ms);
    EXPECT_EQ(states.size(), posted);
}

TEST_F(Dictation, FnPressDuringProcessingCancels)
{
    enableTranslationTo(QStringLiteral("German"));
    // Each case gates either the engine or the service translator, and optionally scripts an
    // engine error that surfaces only after the cancel.
    struct Case {
        const char* name;
        bool holdTranscription;
        bool failAfterCancel;
    } cases[] = {
        {"while transcribing", true, false},
        {"while translating", false, false},
        {"transcription fails after the cancel", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        engines.engine.gate = c.holdTranscription ? gate : nullptr;
        engines.engine.error = c.failAfterCancel ? std::optional(TestError(QStringLiteral("boom"))) : std::nullopt;
        serviceTranslator.gate = c.holdTranscription ? nullptr : gate;
        sounds.played.clear();

        // In the translating case the engine isn't gated, so this transcribe-only dictation
        // completes at once without reaching the translator's gate.
        dictate(Command); // transcribe-only is toggled off again below when translating
        if (!c.holdTranscription) {
            // translation needs a dictation without transcribe-only: start over
            gate->open();
            settle();
            gate = std::make_shared<Gate>();
            serviceTranslator.gate = gate;
            dictate();
        }
        ASSERT_EQ(state(), RecordingState::Kind::processing);
        if (!c.holdTranscription) {
            EXPECT_EQ(controller->processingMessage(), QStringLiteral("Translating…"));
        }
        const size_t insertedBefore = output.inserted.size();
        const size_t historyBefore = output.history.size();
        // Fn during processing cancels at once: the state goes idle, all three modes clear and the
        // processing message falls back to "Transcribing...".
        keys(Fn);
        EXPECT_EQ(state(), RecordingState::Kind::idle);
        EXPECT_FALSE(controller->isHandsFreeMode() || controller->isPerplexityMode() || controller->isTranscribeOnlyMode());
        EXPECT_EQ(controller->processingMessage(), QStringLiteral("Transcribing..."));
        keys(0);
        // Opening the gate lets the abandoned task finish. Its result, or its error in the third
        // case, must not insert text, add history, play the error sound or keep an unsent
        // recording.
        gate->open();
        settle();
        EXPECT_EQ(state(), RecordingState::Kind::idle);
        EXPECT_EQ(output.inserted.size(), insertedBefore);
        EXPECT_EQ(output.history.size(), historyBefore);
        EXPECT_FALSE(sounds.played.contains(QStringLiteral("error")));
        EXPECT_TRUE(unsent.list().isEmpty()) << "a cancelled dictation keeps nothing";
    }
    EXPECT_TRUE(log.contains(QStringLiteral("🚫 Cancelled")));
}

TEST_F(Dictation, CancelledTaskLeavesANewerDictationAlone)
{
    auto gate = std::make_shared<Gate>();
    engines.engine.gate = gate;
    dictate();
    keys(Fn); // cancel while transcribing
    keys(0);
    engines.engine.gate = nullptr;
    // With the gate cleared, this recording's own transcription runs unheld when it ends.
    keys(Fn); // a new recording starts while the old transcription still runs
    ASSERT_EQ(state(), RecordingState::Kind::recording);
    const QString newFile = recorder->currentFile();
    // The old task finishing late must not touch the newer recording: the state stays recording,
    // its file still exists, and only the new dictation gets inserted.
    gate->open();
    settle();
    EXPECT_EQ(state(), RecordingState::Kind::recording);
    EXPECT_TRUE(QFile::exists(newFile));
    keys(0);
    EXPECT_EQ(output.inserted.size(), 1u);
}

TEST_F(Dictation, FnControlOpensThePopupAndCancelsARecording)
{
    // From idle, Fn+Control opens the popup targeting the frontmost application.
    keys(Fn | Control);
    EXPECT_EQ(notifications, QStringList{"showTranslationPopup"});
    EXPECT_TRUE(log.contains(QStringLiteral("🌐 Opening translation popup (target: org.kde.kate)")));
    keys(0);

    notifications.clear();
    keys(Fn);
    // While recording, the same keys delete the recording's file and insert nothing; the hide post
    // comes before the show.
    keys(Fn | Control); // while recording
    EXPECT_EQ(notifications, (QStringList{"hideTranslationPopup", "showTranslationPopup"}));
    EXPECT_EQ(state(), RecordingState::Kind::idle);
    EXPECT_EQ(recorder->deletedFiles.size(), 1u);
    EXPECT_TRUE(log.contains(QStringLiteral("🌐 Cancelling recording, opening translation popup instead")));
    keys(0);
    EXPECT_TRUE(output.inserted.empty());

    // During processing nothing is posted.
    auto gate = std::make_shared<Gate>();
    engines.engine.gate = gate;
    dictate();
    notifications.clear();
    // With no frontmost application and a transcription still held, Fn+Control must post nothing.
    frontmost.reset();
    keys(Fn | Control);
    EXPECT_TRUE(notifications.isEmpty());
    keys(0);
    gate->open();
    settle();

    // Switched off in the settings: nothing at all.
    preferences.setBool(QStringLiteral("enableTextTranslation"), false);
    notifications.clear();
    keys(Fn | Control);
    keys(0);
    EXPECT_TRUE(notifications.isEmpty());
}

TEST_F(Dictation, ReleaseBeforeTheTokenCheckLeavesTheRecordingRunning)
{
    auto gate = std::make_shared<Gate>();
    // Holds the session's token check, so the release arrives before the check completes.
    session.tokenGate = gate;
    keys(Fn);
    keys(0); // released while the token check is still running
    // Once the check succeeds the recording is still running. The early release did not stop it,
    // and since it is not hands-free, the next press is ignored and its release stops.
    gate->open();
    settle();
    session.tokenGate = nullptr;
    EXPECT_EQ(state(), RecordingState::Kind::recording);
    keys(Fn); // not hands-free: the press does nothing...
    EXPECT_EQ(state(), RecordingState::Kind::recording);
    keys(0);  // ...and its release stops
    EXPECT_EQ(state(), RecordingState::Kind::idle);
    EXPECT_EQ(output.inserted.size(), 1u);
}

TEST_F(Dictation, TranslationDecisionAndRoutes)
{
    // The personalization context shows up only on the direct route below.
    preferences.setBool(QStringLiteral("enablePersonalization"), true);
    preferences.setString(QStringLiteral("personalizationContext"), QStringLiteral("medical notes"));

    // Spoken language already the target: no translation.
    enableTranslationTo(QStringLiteral("English"));
    // Source "en" against target English sets srcMatchesTarget, so perform is false, as the logged
    // decision line records.
    preferences.setString(QStringLiteral("transcriptionLanguage"), QStringLiteral("en"));
    dictate();
    EXPECT_TRUE(serviceTranslator.calls.empty());
    EXPECT_TRUE(log.contains(QStringLiteral(
        "🔀 Translation decision: enableTranslation=true, shouldTranslate=true, srcMatchesTarget=true, perform=false, targetLang=English")));

    // Personal key active: direct route with the key and the context.
    preferences.remove(QStringLiteral("transcriptionLanguage"));
    // With no transcription language the source is auto-detected. With personalKey active the
    // direct translator gets the double's key "sk-test" and the context.
    enableTranslationTo(QStringLiteral("German"));
    personalKey.active = true;
    dictate();
    ASSERT_EQ(directTranslator.calls.size(), 1u);
    EXPECT_EQ(directTranslator.calls[0].apiKey, QStringLiteral("sk-test"));
    EXPECT_EQ(directTranslator.calls[0].context, QStringLiteral("medical notes"));
    EXPECT_TRUE(log.contains(QStringLiteral("🌍 Translating to German via direct…")));
    EXPECT_TRUE(log.contains(QStringLiteral("✨ Using personalized translation context")));

    // Failed translation: the transcript goes in, recorded as translated.
    personalKey.active = false;
    // The service translator fails, and the untranslated transcript is inserted instead.
    serviceTranslator.error = TestError(QStringLiteral("Server error"));
    dictate();
    EXPECT_TRUE(log.contains(QStringLiteral("⚠️ Translation failed (Server error), using original text")));

    // No route at translation time: the session ended during the dictation.
    keys(Fn);
    // Signing out between press and release leaves no translation route by the time the text
    // arrives.
    session.signedIn = false;
    keys(0);
    EXPECT_TRUE(log.contains(QStringLiteral("⚠️ No translation capability, using transcribed text")));

    EXPECT_EQ(output.inserted, (std::vector<QString>{"hello world", "[German] hello world", "hello world", "hello world"}));
    // Even without a route the entry is marked translated, with the transcript as its translated
    // text and "Auto-detected" as its source.
    const HistoryItem& noRoute = output.history.back();
    EXPECT_TRUE(noRoute.wasTranslated);
    EXPECT_EQ(noRoute.translatedText, QStringLiteral("hello world"));
    EXPECT_EQ(noRoute.sourceLanguage, QStringLiteral("Auto-detected"));
    EXPECT_EQ(noRoute.targetLanguage, QStringLiteral("German"));
}

// The word settings travel with every dictation: the vocabulary, the languages to detect among
// and the accuracy reach the engine; replacements change the transcript before translation and
// case formatting, and the history keeps the replaced text as the original.
TEST_F(Dictation, WordSettingsReachTheEngineAndReplacementsComeFirst)
{
    engines.engine.text = QStringLiteral("ship it to new york, tolvane team");
    // The vocabulary is trimmed to "Tolvane, Nakashima". The candidates become {"en", "de"}:
    // spaces are trimmed and the empty entry, the repeated "de" and "xx" are dropped. "accurate"
    // sets the hint's flag to true.
    preferences.setString(speechPreferences::vocabularyKey, QStringLiteral("  Tolvane, Nakashima \n"));
    preferences.setString(speechPreferences::languageCandidatesKey, QStringLiteral("en, de,xx,,de"));
    preferences.setString(speechPreferences::accuracyKey, QStringLiteral("accurate"));
    // The rule "New York" rewrites "new york" in the transcript, so matching ignores case. The
    // rewrite happens before translation and UPPERCASE.
    const TextReplacements rules{{QStringLiteral("New York"), QStringLiteral("NYC")},
                                 {QStringLiteral("tolvane"), QStringLiteral("Tolvane")}};
    preferences.setString(speechPreferences::replacementsKey, QString::fromUtf8(replacementsToJson(rules)));
    preferences.setString(QStringLiteral("textCaseFormat"), QStringLiteral("UPPERCASE"));
    enableTranslationTo(QStringLiteral("German"));
    dictate();

    ASSERT_EQ(engines.engine.hints.size(), 1u);
    const TranscriptionHints expected{QStringLiteral("Tolvane, Nakashima"), {QStringLiteral("en"), QStringLiteral("de")}, true};
    EXPECT_EQ(engines.engine.hints[0], expected);
    ASSERT_EQ(serviceTranslator.calls.size(), 1u);
    EXPECT_EQ(serviceTranslator.calls[0].text, QStringLiteral("ship it to NYC, Tolvane team"));
    EXPECT_EQ(output.inserted, std::vector<QString>{QStringLiteral("[GERMAN] SHIP IT TO NYC, TOLVANE TEAM")});
    ASSERT_EQ(output.history.size(), 1u);
    EXPECT_EQ(output.history[0].originalText, QStringLiteral("ship it to NYC, Tolvane team"));

    // Nothing set: the engine hears nothing more than before.
    for (const QString& key : {speechPreferences::vocabularyKey, speechPreferences::languageCandidatesKey,
                               speechPreferences::accuracyKey, speechPreferences::replacementsKey})
        preferences.remove(key);
    // "faster" with nothing else set gives default TranscriptionHints, and without rules the
    // translator receives the raw transcript.
    preferences.setString(speechPreferences::accuracyKey, QStringLiteral("faster"));
    dictate();
    ASSERT_EQ(engines.engine.hints.size(), 2u);
    EXPECT_EQ(engines.engine.hints[1], TranscriptionHints{});
    EXPECT_EQ(serviceTranslator.calls.back().text, QStringLiteral("ship it to new york, tolvane team"));
}

TEST_F(Dictation, TargetNoneSwitchesTranslationOff)
{
    preferences.setBool(QStringLiteral("enableTranslation"), true);
    // "None" overrides enableTranslation: no translator call, and the log reports translate=false.
    preferences.setString(QStringLiteral("targetLanguage"), QStringLiteral("None"));
    preferences.setString(QStringLiteral("transcriptionLanguage"), QStringLiteral("de"));
    preferences.setString(QStringLiteral("textCaseFormat"), QStringLiteral("uppercase")); // not a raw value
    dictate();
    EXPECT_TRUE(serviceTranslator.calls.empty());
    EXPECT_EQ(output.inserted, std::vector<QString>{"hello world"});
    // The source language still reaches the engine.
    EXPECT_EQ(engines.engine.languages.back(), QStringLiteral("de"));
    EXPECT_TRUE(log.contains(QStringLiteral("⚙️ Settings: translate=false, lang=English, srcLang=de, engine=On-Device")));
}

TEST_F(Dictation, TokenIsKeptFreshWhileRecording)
{
    keys(Fn);
    const int before = session.tokenRequests;
    processEventsFor(400ms); // the test's maintenance interval is 150 ms
    // 400 ms at a 150 ms interval allow at least two refreshes. After the release the timer is
    // gone and the count stays put.
    EXPECT_GE(session.tokenRequests - before, 2);
    keys(0);
    const int after = session.tokenRequests;
    processEventsFor(400ms);
    EXPECT_EQ(session.tokenRequests, after);
}

// With no service configured nobody signs in: on-device and the personal key dictate, and
// whatever needs the service says what to set up instead of opening a sign-in page.
TEST_F(Dictation, LocalUseDictatesWithoutAnAccountAndRefusesWhatNeedsTheService)
{
    const QString setUp = QStringLiteral("Add your OpenAI key in Settings → API Keys, or connect a Tolvane server in "
                                         "Settings → Account");
    // No service and signed out: across all cases no token is requested and no sign-in page opens.
    session.service = false;
    session.signedIn = false;
    struct Case {
        const char* name;
        TranscriptionEngineType engine;
        bool personalKey;
        bool dictates;
    } cases[] = {
        {"on-device", TranscriptionEngineType::onDevice, false, true},
        {"cloud with the personal key", TranscriptionEngineType::cloud, true, true},
        {"cloud without a key", TranscriptionEngineType::cloud, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engines.type = c.engine;
        personalKey.active = c.personalKey;
        output.inserted.clear();
        sounds.played.clear();
        keys(Fn);
        // No token maintenance without a service, even while recording.
        EXPECT_EQ(controller->hasTokenMaintenanceTimer(), false);
        keys(0);
        if (c.dictates) {
            EXPECT_EQ(output.inserted, std::vector<QString>{"hello world"});
        } else {
            EXPECT_TRUE(output.inserted.empty());
            // Cloud without a key is refused before recording: only the error sound plays, and the
            // state returns to idle within 2 s. So the recorder starts twice, once for each of the
            // first two cases.
            EXPECT_EQ(state(), RecordingState::Kind::error);
            EXPECT_EQ(controller->errorMessage(), setUp);
            EXPECT_EQ(sounds.played, QStringList{"error"});
            EXPECT_TRUE(waitUntil([&] { return state() == RecordingState::Kind::idle; }, 2s));
        }
    }
    EXPECT_EQ(recorder->starts, 2);
    EXPECT_EQ(session.tokenRequests, 0);
    EXPECT_EQ(session.signInPagesOpened, 0);

    // Translation without a key: the transcript goes in, nothing is sent, the notice says what to set up.
    engines.type = TranscriptionEngineType::onDevice;
    personalKey.active = false;
    enableTranslationTo(QStringLiteral("German"));
    notifications.clear();
    output.inserted.clear();
    dictate();
    EXPECT_EQ(output.inserted, std::vector<QString>{"hello world"});
    EXPECT_TRUE(serviceTranslator.calls.empty());
    EXPECT_TRUE(directTranslator.calls.empty());
    EXPECT_TRUE(notifications.contains(QStringLiteral("showTranslationNotification: ") + setUp + QStringLiteral(" (i)")));

    // The translation popup: refused without a key, opened with one.
    notifications.clear();
    // The popup is refused with the same notice while no personal key is active.
    keys(Fn | Control);
    keys(0);
    EXPECT_EQ(notifications, QStringList{QStringLiteral("showTranslationNotification: ") + setUp + QStringLiteral(" (i)")});
    notifications.clear();
    personalKey.active = true;
    keys(Fn | Control);
    keys(0);
    EXPECT_EQ(notifications, QStringList{"showTranslationPopup"});
    EXPECT_EQ(session.signInPagesOpened, 0);
}

// A dictation before the model is ready says so at once instead of recording for nothing,
// with or without a service.
TEST_F(Dictation, ModelNotReadyRefusesTheDictationWithItsProgress)
{
    using Readiness = DictationEngines::ModelReadiness;
    struct Case {
        const char* name;
        bool service;
        Readiness readiness;
        const char* message;
    } cases[] = {
        {"downloading, local", false, Readiness::downloading, "The speech model is still downloading (34 %)"},
        {"downloading, signed in", true, Readiness::downloading, "The speech model is still downloading (34 %)"},
        {"loading the file", false, Readiness::loading, "The speech model is still loading"},
    };
    // The 34 shows up as "(34 %)" in the downloading message; loading ignores it.
    engines.downloadPercent = 34;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.service = c.service;
        engines.readiness = c.readiness;
        // The press is refused before recording, with or without a service, so no case starts the
        // recorder.
        keys(Fn);
        EXPECT_EQ(state(), RecordingState::Kind::error);
        EXPECT_EQ(controller->errorMessage(), QString::fromUtf8(c.message));
        keys(0);
        EXPECT_TRUE(waitUntil([&] { return state() == RecordingState::Kind::idle; }, 2s));
    }
    EXPECT_EQ(recorder->starts, 0);
    // Once ready, the same press dictates normally.
    engines.readiness = Readiness::ready;
    dictate();
    EXPECT_EQ(output.inserted, std::vector<QString>{"hello world"});
}

} // namespace
