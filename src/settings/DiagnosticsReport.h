#pragma once

#include "account/ServiceConfiguration.h"
#include "audio/AudioInputDevice.h"
#include "core/Background.h"
#include "transcription/TranscriptionEngine.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tolvane {

class KeychainService;
class PreferencesStore;

// Facts about this machine and installation. Gathering reads files (/etc/os-release,
// /proc/cpuinfo, /proc/self/exe, sockets of the audio server), so it runs off the main thread.
struct SystemFacts {
    QString osVersion; // "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64 (x86_64)"
    QString sessionType; // "X11", "Wayland", "Wayland (XWayland)" or "Unknown"
    QString processor; // model name of the first processor
    qint64 memoryBytes = 0;
    QString location; // the running executable
    QString signing; // "Ad-hoc": builds are not signed
    QString audioServer; // "PulseAudio", "PipeWire (PulseAudio compatible)", "PipeWire" or "None found"
    QDateTime processStart; // when this process started; invalid when unknown
    QString speechKernels; // the on-device recognizer's kernels for this processor
    // The desktop's routes for pasting, the clipboard and the indicator, each with the one
    // thing to do when it is missing: "virtual keyboard", "data-control (wlr)", "tray only — …"
    QString pasteRoute, clipboardRoute, indicatorRoute;
};

SystemFacts gatherSystemFacts(); // blocking

// What the report reads from the rest of the application. The functions are called on the
// main thread; the keychain is read on a worker (the keyring is a D-Bus round trip).
struct DiagnosticsSources {
    std::function<bool()> accessibilityGranted; // a key-monitor backend can run
    std::function<bool()> keyboardMonitoring; // the key monitor is installed
    std::function<QString()> keyBackend; // "X11 XInput2", "sway IPC bindings", "evdev" or "none"
    std::function<bool()> microphoneGranted; // an input device can be opened
    std::function<QList<AudioInputDevice>()> audioInputs;
    std::function<TranscriptionEngineType()> engineType;
    std::function<OnDeviceModelState()> modelState;
    std::function<QString()> service; // the service's address, empty when Tolvane runs locally
    std::function<bool()> isSignedIn;
    std::function<std::optional<QString>()> userEmail;
    KeychainService* keychain = nullptr; // personal key: configured or not, never its text
    PreferencesStore* preferences = nullptr;
    QString appVersion; // "unknown" when empty
    QString build; // "0" when empty
    QDateTime processStart; // for the uptime
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
};

// Fills the sources that have a desktop default (key backend from the platform, audio inputs
// and microphone from Qt Multimedia, version from the application, start from the process).
// The application-specific ones (engine, session, keyboard, keychain, preferences) stay as given.
DiagnosticsSources withDesktopDefaults(DiagnosticsSources sources);

// Every value of the summary, as text.
struct DiagnosticsValues {
    QString version, build, osVersion, sessionType, processor, memoryGiB, location, signing;
    QString accessibility, microphone, keyboardMonitoring, keyBackend, paste, clipboard, indicator;
    QString audioServer, inputDevice;
    QString engine, modelState, speechKernels, service, account, personalKey, transcriptionLanguage, dictationTranslation;
    QString textTranslationWindow, soundEffects, launchAtLogin, uptime, deviceId;
};

// Label of the on-device model line.
inline const QString onDeviceModelLabel = QStringLiteral("Whisper Model");

QString summaryText(const DiagnosticsValues& values);
QString copiedSummaryText(const QString& summary);
QString fullReportText(const QString& summary, const QString& logs, const QDateTime& generated);
QString suggestedReportFileName(const QDateTime& localTime);
QString uptimeText(qint64 seconds);
QString modelStateText(TranscriptionEngineType engine, const OnDeviceModelState& state);
// The service's address for the report; empty without one.
QString serviceText(const ServiceConfiguration& configuration);
QString inputDeviceText(const std::optional<QString>& selectedId, const QList<AudioInputDevice>& devices);

// Builds the summary and the full report. Reads live values and preferences on the main thread,
// gathers the system facts and the keychain's answers on workers, and resumes on the main thread.
// A task may outlive its reporter: it then finishes without touching it.
class DiagnosticsReporter {
public:
    explicit DiagnosticsReporter(DiagnosticsSources sources);

    QCoro::Task<DiagnosticsValues> values();
    QCoro::Task<QString> summary();
    // Summary plus this process's log entries of the last 30 minutes.
    QCoro::Task<QString> fullReport();

    const DiagnosticsSources& sources() const { return m_sources; }

private:
    DiagnosticsSources m_sources;
    PendingWork m_keyringReads;
};

// Writes `text` as UTF-8 to `path` atomically on a worker; false when the write failed.
QCoro::Task<bool> writeReportFile(QString path, QString text);

} // namespace tolvane
