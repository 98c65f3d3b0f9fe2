#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace tolvane::test {

// The real xdg-desktop-portal frontend on the test session's bus, with the portal backend
// made for the tests (tolvane_test_portal_backend) as the desktop's: it grants GlobalShortcuts
// and RemoteDesktop requests and records every call. Stopped when this object goes.
class TestPortal {
public:
    static inline const QString desktop = QStringLiteral("tolvanetest");

    TestPortal();
    ~TestPortal();

    bool running() const { return m_running; }
    QString log() const;

    // The backend's calls so far, oldest first, each with its "call" name
    // ("GlobalShortcuts.BindShortcuts", "RemoteDesktop.NotifyKeyboardKeycode", …).
    QList<QJsonObject> calls(const QString& name = {}) const;
    // The user presses or releases the shortcut the desktop bound; false before a session exists.
    bool press(const QString& shortcutId);
    bool release(const QString& shortcutId);
    // The user cancels the desktop's dialog that grants the keyboard (RemoteDesktop's Start).
    bool refuseKeyboard();

private:
    bool control(const char* method, const QVariant& argument);

    QTemporaryDir m_dir;
    QProcess m_backend;
    QProcess m_frontend;
    bool m_running = false;
};

} // namespace tolvane::test
