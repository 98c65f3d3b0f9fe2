#pragma once

// A dictation controller over scripted collaborators, with the real application delegate
// around it, on the test session's X server.

#include "account/KeychainService.h"
#include "account/SessionManager.h"
#include "app/AppDelegate.h"
#include "core/NotificationHub.h"
#include "core/PreferencesStore.h"
#include "dictation/DictationDoubles.h"
#include "dictation/KeyboardService.h"
#include "dictation/RecordingViewModel.h"
#include "history/HistoryService.h"
#include "support/TestSupport.h"
#include "transcription/TolvaneAPIClient.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPalette>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

namespace tolvane::test {

using namespace std::chrono_literals;

// A desktop whose key backend can run or not, as the test says; events come from the test.
class ScriptedDesktop : public ModifierMonitorPlatform {
public:
    explicit ScriptedDesktop(bool& trusted) : m_trusted(trusted) {}
    bool canMonitor() const override { return m_trusted; }
    std::unique_ptr<ModifierEventSource> startSource() override { return std::make_unique<ModifierEventSource>(); }
    QString permissionInstructions() const override { return QStringLiteral("join the input group"); }

private:
    bool& m_trusted;
};

inline constexpr quint64 Fn = ModifierFlag::fn;
inline constexpr quint64 Option = ModifierFlag::option;
inline constexpr quint64 Command = ModifierFlag::command;
inline constexpr quint64 Control = ModifierFlag::control;

class ShellFixture : public ::testing::Test, protected ScriptedCollaborators {
protected:
    ShellFixture()
        : keyboard(std::make_unique<ScriptedDesktop>(trusted)), preferences(dir.filePath(QStringLiteral("defaults.json")))
    {
        DictationCollaborators services = wire(keyboard, preferences);
        services.frontmostApplication = [] { return std::optional<QString>(); };
        controller = std::make_unique<RecordingViewModel>(std::move(services));
        delegate = std::make_unique<AppDelegate>(
            keyboard, SessionManager::shared(),
            TranslationServices{KeychainService::shared(), SessionManager::shared(), TolvaneAPIClient::shared(),
                                HistoryService::shared(), preferences, ServiceConfiguration::fromEnvironment()},
            AppDelegate::Timings{10ms, 50ms, 400ms});
        delegate->setRecordingViewModel(controller.get());
        delegate->didFinishLaunching();
    }

    void keys(quint64 flags)
    {
        keyboard.handleFlagsChanged(flags);
        processEventsFor(30ms);
    }
    RecordingState::Kind state() const { return controller->recordingState().kind; }

    QTemporaryDir dir;
    bool trusted = true;
    KeyboardService keyboard;
    PreferencesStore preferences;
    std::unique_ptr<RecordingViewModel> controller;
    std::unique_ptr<AppDelegate> delegate;
};

// A white sheet over the whole screen, so what the translucent cards add can be measured.
class WhiteBackdrop : public QWidget {
public:
    WhiteBackdrop()
    {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        setPalette(p);
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        show();
        processEventsFor(200ms);
    }
};

// The whole screen as the X server shows it (through the compositor), saved for the record.
inline QImage screenshot(const QString& name)
{
    processEventsFor(150ms);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    const QString build = qEnvironmentVariable("TOLVANE_BUILD_DIR", QDir::currentPath());
    const QString folder = build + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    shot.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    return shot;
}

// Bounding box of the pixels inside `area` that are darker than `threshold` (0..255 grey).
inline QRect darkBox(const QImage& image, const QRect& area, int threshold)
{
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) < threshold)
                box = box.united(QRect(x, y, 1, 1));
    return box;
}

} // namespace tolvane::test
