#include "settings/DiagnosticsReport.h"

#include "account/KeychainService.h"
#include "core/Background.h"
#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "platform/DesktopSession.h"
#include "speech/KernelChoice.h"
#include "speech/SpeechError.h"
#include "transcription/LanguageTables.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTimeZone>

#include <sys/utsname.h>
#include <unistd.h>

namespace tolvane {

namespace {

QByteArray readSmallFile(const QString& path, qint64 limit = 1024 * 1024)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(limit);
}

QString unquoted(QString value)
{
    value = value.trimmed();
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))
        && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return value.replace(QStringLiteral("\\\""), QStringLiteral("\""));
}

QString osVersion()
{
    QString name;
    for (const QString& path : {QStringLiteral("/etc/os-release"), QStringLiteral("/usr/lib/os-release")}) {
        const QString text = QString::fromUtf8(readSmallFile(path));
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("PRETTY_NAME=")))
                name = unquoted(line.mid(12));
        }
        if (!name.isEmpty())
            break;
    }
    if (name.isEmpty())
        name = QStringLiteral("Linux");
    utsname system{};
    if (uname(&system) != 0)
        return name;
    return name + QStringLiteral(", kernel ") + QString::fromUtf8(system.release) + QStringLiteral(" (")
        + QString::fromUtf8(system.machine) + QLatin1Char(')');
}

QString processorName()
{
    const QString text = QString::fromUtf8(readSmallFile(QStringLiteral("/proc/cpuinfo")));
    // x86 names the model; other architectures name the board or the core.
    for (const char* key : {"model name", "Hardware", "cpu model", "Model", "cpu"}) {
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            if (colon > 0 && line.left(colon).trimmed() == QLatin1String(key)) {
                const QString value = line.mid(colon + 1).simplified();
                if (!value.isEmpty())
                    return value;
            }
        }
    }
    utsname system{};
    return uname(&system) == 0 ? QString::fromUtf8(system.machine) : QStringLiteral("Unknown");
}

qint64 physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && pageSize > 0 ? qint64(pages) * qint64(pageSize) : 0;
}

QString executableLocation()
{
    const QString path = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return path.isEmpty() ? QStringLiteral("Unknown") : path;
}

bool socketExists(const QString& path) { return !path.isEmpty() && QFileInfo::exists(path); }

QString audioServer()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString pulseSocket = runtime.isEmpty() ? QString() : runtime + QStringLiteral("/pulse/native");
    const QString pulseServer = qEnvironmentVariable("PULSE_SERVER");
    if (pulseServer.startsWith(QLatin1String("unix:")))
        pulseSocket = pulseServer.mid(5);
    const bool pulse
        = socketExists(pulseSocket) || (!pulseServer.isEmpty() && !pulseServer.startsWith(QLatin1String("unix:")));
    QString pipewireSocket = qEnvironmentVariable("PIPEWIRE_REMOTE", QStringLiteral("pipewire-0"));
    if (!pipewireSocket.startsWith(QLatin1Char('/')) && !runtime.isEmpty())
        pipewireSocket = runtime + QLatin1Char('/') + pipewireSocket;
    const bool pipewire = socketExists(pipewireSocket);
    if (pipewire && pulse)
        return QStringLiteral("PipeWire (PulseAudio compatible)");
    if (pipewire)
        return QStringLiteral("PipeWire");
    if (pulse)
        return QStringLiteral("PulseAudio");
    return QStringLiteral("None found");
}

// Start of this process: its start tick after boot (/proc/self/stat) plus the boot time.
QDateTime processStartTime()
{
    const QByteArray stat = readSmallFile(QStringLiteral("/proc/self/stat"), 4096);
    const qsizetype nameEnd = stat.lastIndexOf(')'); // the command name may contain spaces
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    // Fields after the name start at the third; the start time is the 22nd.
    bool ok = false;
    const qint64 startTicks = fields.size() > 19 ? fields[19].toLongLong(&ok) : 0;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    qint64 bootTime = 0;
    for (const QByteArray& line : readSmallFile(QStringLiteral("/proc/stat")).split('\n')) {
        if (line.startsWith("btime "))
            bootTime = line.mid(6).trimmed().toLongLong();
    }
    if (!ok || ticksPerSecond <= 0 || bootTime <= 0)
        return {};
    return QDateTime::fromMSecsSinceEpoch(bootTime * 1000 + startTicks * 1000 / ticksPerSecond, Qt::UTC);
}

// What the keyring says about the personal key (a D-Bus round trip each).
struct PersonalKeyState {
    bool configured = false;
    bool active = false;
};

PersonalKeyState readPersonalKeyState(KeychainService* keychain, bool needActive)
{
    PersonalKeyState state;
    if (keychain) {
        try {
            state.configured = !keychain->loadAPIKey().isEmpty();
        } catch (...) {
            state.configured = false;
        }
        if (needActive)
            state.active = keychain->isPersonalKeyActive();
    }
    return state;
}

QString onOff(bool on) { return on ? QStringLiteral("On") : QStringLiteral("Off"); }

QString granted(bool yes) { return yes ? QStringLiteral("Granted") : QStringLiteral("NOT GRANTED"); }

template <typename T, typename F> T ask(const std::function<F>& source, T fallback)
{
    return source ? T(source()) : fallback;
}

} // namespace

SystemFacts gatherSystemFacts()
{
    SystemFacts facts;
    facts.osVersion = osVersion();
    facts.sessionType = sessionTypeText();
    // Off the main thread: the key route is the key monitor's to report.
    const SessionFacts session = probeSessionFacts({.keys = false});
    const RouteDescriptions routes = describeRoutes(chooseRoutes(session), session);
    facts.pasteRoute = routes.paste;
    facts.clipboardRoute = routes.clipboard;
    facts.indicatorRoute = routes.indicator;
    facts.processor = processorName();
    facts.memoryBytes = physicalMemory();
    facts.location = executableLocation();
    facts.signing = QStringLiteral("Ad-hoc"); // builds carry no signature
    facts.audioServer = audioServer();
    facts.processStart = processStartTime();
    try {
        facts.speechKernels = QString::fromStdString(speech::kernels::kernelDescription());
    } catch (const speech::SpeechError& error) {
        facts.speechKernels = QString::fromStdString(error.message());
    }
    return facts;
}

DiagnosticsSources withDesktopDefaults(DiagnosticsSources sources)
{
    if (!sources.audioInputs) {
        sources.audioInputs = [] {
            QList<AudioInputDevice> devices;
            for (const QAudioDevice& device : QMediaDevices::audioInputs())
                devices.append({QString::fromUtf8(device.id()), device.description()});
            return devices;
        };
    }
    if (!sources.microphoneGranted) {
        // The desktop has no microphone permission: granted when there is an input to open.
        sources.microphoneGranted = [] { return !QMediaDevices::audioInputs().isEmpty(); };
    }
    if (!sources.keyBackend) {
        auto monitoring = sources.keyboardMonitoring;
        sources.keyBackend = [monitoring] {
            if (!monitoring || !monitoring())
                return QStringLiteral("none");
            return routeName(currentDesktopRoutes().keys);
        };
    }
    if (sources.appVersion.isEmpty())
        sources.appVersion = QCoreApplication::applicationVersion();
    return sources;
}

QString uptimeText(qint64 seconds)
{
    const qint64 minutes = std::max<qint64>(0, seconds) / 60;
    if (minutes < 60)
        return QString::number(minutes) + QLatin1Char('m');
    return QString::number(minutes / 60) + QStringLiteral("h ") + QString::number(minutes % 60) + QLatin1Char('m');
}

QString modelStateText(TranscriptionEngineType engine, const OnDeviceModelState& state)
{
    if (engine == TranscriptionEngineType::cloud)
        return QStringLiteral("N/A");
    switch (state.kind) {
    case OnDeviceModelState::Kind::idle:
        return QStringLiteral("Not initialized");
    case OnDeviceModelState::Kind::downloading:
        return QStringLiteral("Downloading model…");
    case OnDeviceModelState::Kind::ready:
        return QStringLiteral("Ready");
    case OnDeviceModelState::Kind::error:
        return state.message;
    }
    return QStringLiteral("Unknown");
}

QString inputDeviceText(const std::optional<QString>& selectedId, const QList<AudioInputDevice>& devices)
{
    if (!selectedId)
        return QStringLiteral("System Default");
    for (const AudioInputDevice& device : devices) {
        if (device.uniqueID == *selectedId)
            return device.name;
    }
    return QStringLiteral("Unknown (") + selectedId->left(8) + QStringLiteral("…)");
}

QString serviceText(const ServiceConfiguration& configuration)
{
    if (!configuration.hasService())
        return {};
    const ServiceAddress& web = configuration.webBaseUrl;
    return web.refusal() ? QStringLiteral("refused ") + web.refusal()->variable() : web.url().toString();
}

QString summaryText(const DiagnosticsValues& v)
{
    const QStringList lines{
        QStringLiteral("Version: ") + v.version + QStringLiteral(" (build ") + v.build + QLatin1Char(')'),
        QStringLiteral("Linux: ") + v.osVersion,
        QStringLiteral("Session: ") + v.sessionType,
        QStringLiteral("Processor: ") + v.processor,
        QStringLiteral("RAM: ") + v.memoryGiB + QStringLiteral(" GB"),
        QStringLiteral("Location: ") + v.location,
        QStringLiteral("Signed: ") + v.signing,
        QStringLiteral("Accessibility: ") + v.accessibility,
        QStringLiteral("Microphone: ") + v.microphone,
        QStringLiteral("Keyboard Monitoring: ") + v.keyboardMonitoring,
        QStringLiteral("Key Backend: ") + v.keyBackend,
        QStringLiteral("Paste: ") + v.paste,
        QStringLiteral("Clipboard: ") + v.clipboard,
        QStringLiteral("Indicator: ") + v.indicator,
        QStringLiteral("Audio Server: ") + v.audioServer,
        QStringLiteral("Input Device: ") + v.inputDevice,
        QStringLiteral("Engine: ") + v.engine,
        onDeviceModelLabel + QStringLiteral(": ") + v.modelState,
        QStringLiteral("Speech Kernels: ") + v.speechKernels,
        QStringLiteral("Service: ") + v.service,
        QStringLiteral("Account: ") + v.account,
        QStringLiteral("Personal API Key: ") + v.personalKey,
        QStringLiteral("Transcription Language: ") + v.transcriptionLanguage,
        QStringLiteral("Dictation Translation: ") + v.dictationTranslation,
        QStringLiteral("Text Translation Window: ") + v.textTranslationWindow,
        QStringLiteral("Sound Effects: ") + v.soundEffects,
        QStringLiteral("Launch at Login: ") + v.launchAtLogin,
        QStringLiteral("App Uptime: ") + v.uptime,
        QStringLiteral("Device ID: ") + v.deviceId,
    };
    return lines.join(QLatin1Char('\n'));
}

QString copiedSummaryText(const QString& summary)
{
    return QStringLiteral("Tolvane Diagnostics\n") + QString(20, QLatin1Char('-')) + QLatin1Char('\n') + summary;
}

QString fullReportText(const QString& summary, const QString& logs, const QDateTime& generated)
{
    const QString rule(40, QLatin1Char('='));
    return rule + QStringLiteral("\nTolvane Diagnostic Report\nGenerated: ")
        + generated.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")) + QLatin1Char('\n') + rule
        + QStringLiteral("\n\nSYSTEM INFO\n") + QString(11, QLatin1Char('-')) + QLatin1Char('\n') + summary
        + QStringLiteral("\n\nRECENT LOGS (last 30 min)\n") + QString(25, QLatin1Char('-')) + QLatin1Char('\n') + logs
        + QStringLiteral("\n\n") + rule + QStringLiteral("\nEnd of report\n") + rule;
}

QString suggestedReportFileName(const QDateTime& localTime)
{
    return QStringLiteral("Tolvane-diagnostics-") + localTime.toString(QStringLiteral("yyyy-MM-dd-HHmm"))
        + QStringLiteral(".log");
}

DiagnosticsReporter::DiagnosticsReporter(DiagnosticsSources sources)
    : m_sources(withDesktopDefaults(std::move(sources)))
{
}

QCoro::Task<DiagnosticsValues> DiagnosticsReporter::values()
{
    // Everything the sources give is read before the first suspension: the reporter belongs to a
    // view that may be gone (another tab chosen) when the system facts arrive.
    const DiagnosticsSources& s = m_sources;
    DiagnosticsValues v;
    const bool signedIn = ask(s.isSignedIn, false);
    const QString service = ask(s.service, QString());
    v.service = service.isEmpty() ? QStringLiteral("none (local)") : service;
    const std::optional<QString> email = s.userEmail ? s.userEmail() : std::nullopt;
    const TranscriptionEngineType engine = ask(s.engineType, TranscriptionEngineType::onDevice);
    v.accessibility = granted(ask(s.accessibilityGranted, false));
    v.microphone = granted(ask(s.microphoneGranted, false));
    v.keyboardMonitoring = ask(s.keyboardMonitoring, false) ? QStringLiteral("Active") : QStringLiteral("INACTIVE");
    v.keyBackend = ask(s.keyBackend, QStringLiteral("none"));
    v.engine = engine == TranscriptionEngineType::cloud ? QStringLiteral("Cloud") : QStringLiteral("On-Device");
    v.modelState = modelStateText(engine, s.modelState ? s.modelState() : OnDeviceModelState::idle());
    const QList<AudioInputDevice> devices = s.audioInputs ? s.audioInputs() : QList<AudioInputDevice>{};
    v.version = s.appVersion.isEmpty() ? QStringLiteral("unknown") : s.appVersion;
    v.build = s.build.isEmpty() ? QStringLiteral("0") : s.build;

    // Preferences are read at the moment of use, each with its own default.
    const auto string
        = [&](const QString& key) { return s.preferences ? s.preferences->stringValue(key) : std::nullopt; };
    const auto boolean
        = [&](const QString& key) { return s.preferences ? s.preferences->boolValue(key) : std::nullopt; };
    v.inputDevice = inputDeviceText(string(QStringLiteral("selectedMicrophoneID")), devices);
    v.transcriptionLanguage = languageDisplayName(string(QStringLiteral("transcriptionLanguage")).value_or(QString()));
    v.dictationTranslation = boolean(QStringLiteral("enableTranslation")).value_or(false)
        ? QStringLiteral("On → ") + string(QStringLiteral("targetLanguage")).value_or(QStringLiteral("English"))
        : QStringLiteral("Off");
    v.textTranslationWindow = onOff(boolean(QStringLiteral("enableTextTranslation")).value_or(true));
    v.soundEffects = onOff(boolean(QStringLiteral("soundEnabled")).value_or(false));
    v.launchAtLogin = onOff(boolean(QStringLiteral("launchAtLogin")).value_or(false));
    v.deviceId = string(QStringLiteral("TolvaneDeviceId")).value_or(QStringLiteral("none"));
    const QDateTime knownStart = s.processStart;
    const QDateTime now = s.now ? s.now() : QDateTime::currentDateTime();

    // The keyring read goes through the sources' keychain: the reporter waits for it when it goes.
    auto facts = runInBackground(gatherSystemFacts);
    auto keyState = runInBackground(
        [keychain = s.keychain, needActive = !signedIn] { return readPersonalKeyState(keychain, needActive); });
    m_keyringReads.add(keyState);
    const SystemFacts gathered = co_await facts;
    const PersonalKeyState key = co_await keyState;

    v.osVersion = gathered.osVersion;
    v.sessionType = gathered.sessionType;
    v.processor = gathered.processor;
    v.memoryGiB = QString::number(gathered.memoryBytes >> 30);
    v.location = gathered.location;
    v.signing = gathered.signing;
    v.audioServer = gathered.audioServer;
    v.speechKernels = gathered.speechKernels;
    v.paste = gathered.pasteRoute;
    v.clipboard = gathered.clipboardRoute;
    v.indicator = gathered.indicatorRoute;
    if (signedIn)
        v.account = email && !email->isEmpty() ? *email : QStringLiteral("signed in");
    else
        v.account = key.active ? QStringLiteral("Personal API key") : QStringLiteral("Not signed in");
    v.personalKey = key.configured ? QStringLiteral("Configured") : QStringLiteral("Not set");

    const QDateTime start = knownStart.isValid() ? knownStart : gathered.processStart;
    v.uptime = start.isValid() ? uptimeText(start.secsTo(now)) : QStringLiteral("Unknown");
    co_return v;
}

QCoro::Task<QString> DiagnosticsReporter::summary()
{
    auto gathering = values();
    const DiagnosticsValues v = co_await gathering;
    co_return summaryText(v);
}

QCoro::Task<QString> DiagnosticsReporter::fullReport()
{
    auto building = summary();
    const QString text = co_await building;
    const QString logs = Logger::shared().recentLogs(30);
    co_return fullReportText(text, logs, QDateTime::currentDateTimeUtc());
}

QCoro::Task<bool> writeReportFile(QString path, QString text)
{
    auto writing = runInBackground([path, text] {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(text.toUtf8());
        return file.commit();
    });
    const bool written = co_await writing;
    co_return written;
}

} // namespace tolvane
