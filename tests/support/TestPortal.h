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

    // Debian's frontend with the test backend; or, for what that frontend's version lacks, the test
    // program standing in for a frontend with RemoteDesktop version 2 (persistence).
    enum class Frontend { debian, remoteDesktopVersion2 };
    explicit TestPortal(Frontend frontend = Frontend::debian);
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
    // The desktop ends the RemoteDesktop session, as when the user stops the sharing.
    bool closeKeyboardSession();

private:
    bool control(const char* method, const QVariant& argument);

    QTemporaryDir m_dir;
    mutable QProcess m_backend; // mutable: reading their output is no change of the portal
    mutable QProcess m_frontend;
    bool m_running = false;
};

} // namespace tolvane::test
