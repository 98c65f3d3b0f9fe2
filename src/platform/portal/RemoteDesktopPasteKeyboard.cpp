#include "platform/portal/RemoteDesktopPasteKeyboard.h"

#include "core/Background.h"
#include "core/Logger.h"
#include "platform/SecretStore.h"
#include "platform/portal/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusObjectPath>
#include <QObject>

#include <deque>
#include <vector>

namespace tolvane {
namespace {

const LogHandle& keyboardLog() { return Logger::shared().keyboardLogger; }

constexpr uint keyboardDevice = 1;
constexpr uint persistUntilRevoked = 2;
constexpr int keyTimeoutMs = 2000;
const QString tokenService = QStringLiteral("com.tolvane.portal");
const QString tokenAccount = QStringLiteral("remote-desktop-restore-token");

std::vector<int> chordKeycodes(PasteChord chord)
{
    if (chord == PasteChord::controlShiftV)
        return {PortalKeycode::leftControl, PortalKeycode::leftShift, PortalKeycode::v};
    return {PortalKeycode::leftControl, PortalKeycode::v};
}

class RemoteDesktopPasteKeyboard final : public QObject, public PasteKeyboard {
public:
    RemoteDesktopPasteKeyboard(uint version, std::shared_ptr<SecretStore> secrets, QDBusConnection bus)
        : m_version(version), m_secrets(std::move(secrets)), m_bus(std::move(bus))
    {
        portal::registerApp(m_bus, this, [this] { loadRestoreToken(); });
    }
    ~RemoteDesktopPasteKeyboard() override { portal::closeSession(m_bus, m_session); }

    // False until the desktop has granted the keyboard; the text then stays on the clipboard.
    bool open() override { return m_started; }
    bool isPreparing() override { return m_preparing; }
    // The portal does not tell which keys the user holds.
    bool chordBreakingModifiersHeld() override { return false; }

    void pressChord(PasteChord chord) override
    {
        for (int keycode : chordKeycodes(chord))
            notifyKey(keycode, true);
    }
    void releaseChord(PasteChord chord) override
    {
        const std::vector<int> keycodes = chordKeycodes(chord);
        for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it)
            notifyKey(*it, false);
    }

private:
    bool persists() const { return m_version >= 2 && m_secrets; }

    void loadRestoreToken()
    {
        if (!persists()) {
            createSession({});
            return;
        }
        std::shared_ptr<SecretStore> secrets = m_secrets;
        runInBackground([secrets] { return secrets->find(tokenService, tokenAccount); })
            .then(this, [this](const SecretLookup& lookup) {
                createSession(lookup.data ? QString::fromUtf8(*lookup.data) : QString());
            });
    }

    void createSession(const QString& restoreToken)
    {
        const QVariantMap options{{QStringLiteral("session_handle_token"), QStringLiteral("tolvane_paste")}};
        portal::request(m_bus, portal::remoteDesktopInterface, QStringLiteral("CreateSession"), {options}, this,
                        [this, restoreToken](const portal::Response& response) {
                            if (!failed(response, "session")) {
                                m_session = portal::sessionHandleIn(response.results);
                                selectDevices(restoreToken);
                            }
                        });
    }

    void selectDevices(const QString& restoreToken)
    {
        QVariantMap options{{QStringLiteral("types"), keyboardDevice}};
        if (persists()) {
            options.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
            if (!restoreToken.isEmpty())
                options.insert(QStringLiteral("restore_token"), restoreToken);
        }
        portal::request(m_bus, portal::remoteDesktopInterface, QStringLiteral("SelectDevices"),
                        {QVariant::fromValue(QDBusObjectPath(m_session)), options}, this,
                        [this](const portal::Response& response) {
                            if (!failed(response, "keyboard"))
                                startSession();
                        });
    }

    void startSession()
    {
        portal::request(m_bus, portal::remoteDesktopInterface, QStringLiteral("Start"),
                        {QVariant::fromValue(QDBusObjectPath(m_session)), QString(), QVariantMap()}, this,
                        [this](const portal::Response& response) {
                            if (failed(response, "start"))
                                return;
                            m_preparing = false;
                            if (!(response.results.value(QStringLiteral("devices")).toUInt() & keyboardDevice)) {
                                keyboardLog().error(QStringLiteral("❌ The desktop did not grant the keyboard"));
                                return;
                            }
                            m_started = true;
                            keyboardLog().info(QStringLiteral("✅ Paste keys granted by the desktop (RemoteDesktop portal)"));
                            keepRestoreToken(response.results.value(QStringLiteral("restore_token")).toString());
                        });
    }

    // A token is good for one restore: each start hands out the next one.
    void keepRestoreToken(const QString& token)
    {
        if (!persists() || token.isEmpty())
            return;
        std::shared_ptr<SecretStore> secrets = m_secrets;
        runInBackground([secrets, data = token.toUtf8()] {
            if (secrets->update(tokenService, tokenAccount, data) == SecretStatus::itemNotFound)
                secrets->add(tokenService, tokenAccount, data);
        });
    }

    bool failed(const portal::Response& response, const char* step)
    {
        if (response.succeeded())
            return false;
        m_preparing = false;
        keyboardLog().error(QStringLiteral("❌ RemoteDesktop portal %1: %2").arg(QLatin1String(step), response.describe()));
        return true;
    }

    // The portal handles calls concurrently, so keys sent together may reach the desktop out of
    // order (a V after its Ctrl went up): each key goes once the one before it is answered.
    void notifyKey(int keycode, bool down)
    {
        m_keys.push_back({keycode, down});
        if (m_keys.size() == 1)
            sendNextKey();
    }

    void sendNextKey()
    {
        if (m_keys.empty())
            return;
        const auto [keycode, down] = m_keys.front();
        QDBusMessage call = QDBusMessage::createMethodCall(portal::service, portal::desktopPath, portal::remoteDesktopInterface,
                                                           QStringLiteral("NotifyKeyboardKeycode"));
        call.setArguments({QVariant::fromValue(QDBusObjectPath(m_session)), QVariantMap(), keycode, uint(down ? 1 : 0)});
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, keyTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (w->isError())
                keyboardLog().error(QStringLiteral("❌ RemoteDesktop portal key: ") + w->error().message());
            m_keys.pop_front();
            sendNextKey();
        });
    }

    uint m_version;
    std::shared_ptr<SecretStore> m_secrets;
    QDBusConnection m_bus;
    QString m_session;
    bool m_started = false;
    bool m_preparing = true;
    std::deque<std::pair<int, bool>> m_keys; // waiting to be sent, the first one on its way
};

} // namespace

std::unique_ptr<PasteKeyboard> createRemoteDesktopPasteKeyboard(uint portalVersion, std::shared_ptr<SecretStore> secrets,
                                                                const QDBusConnection& bus)
{
    return std::make_unique<RemoteDesktopPasteKeyboard>(portalVersion, std::move(secrets), bus);
}

} // namespace tolvane
