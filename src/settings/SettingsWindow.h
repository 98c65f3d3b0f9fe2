#pragma once

#include "settings/DiagnosticsReport.h"
#include "settings/SettingsTab.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace tolvane {

class HistoryService;
class KeyboardService;
class SessionManager;
class SettingsSidebar;
class SettingsViewModel;
class TranscriptionEngineManager;
class UpdateManager;

// What the settings window shows and drives besides the settings model. A missing service
// leaves out the controls that need it.
struct SettingsWindowServices {
    TranscriptionEngineManager* engineManager = nullptr;
    SessionManager* session = nullptr;
    HistoryService* history = nullptr;
    UpdateManager* updateManager = nullptr;
    KeyboardService* keyboard = nullptr;
    // Sources of the diagnostics section; without them the section is left out.
    std::function<DiagnosticsSources()> diagnosticsSources;
    QString appVersion; // the application's version; QCoreApplication's when empty
    QString buildNumber;

};

// The settings window: a fixed-size window with a sidebar of the seven tabs and the selected
// tab's form. Every control writes through to its model at once; there is no apply button.
// Closing hides the window and emits `closed`; its owner decides whether it goes or is presented
// again.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWidth = 900;
    static constexpr int contentHeight = 650;
    static constexpr int sidebarWidth = 220;

    SettingsWindow(SettingsViewModel& model, SettingsWindowServices services, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // Shows the window centred on the primary screen, or raises it when it is open.
    void present();

    SettingsTab selectedTab() const { return m_selectedTab; }
    void selectTab(SettingsTab tab);
    // The current tab's form (rebuilt each time a tab is selected).
    QWidget* currentTabView() const { return m_tabView; }
    SettingsSidebar* sidebar() const { return m_sidebar; }

    SettingsViewModel& model() const { return m_model; }

signals:
    void selectedTabChanged(tolvane::SettingsTab tab);
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* makeTabView(SettingsTab tab);

    SettingsViewModel& m_model;
    SettingsWindowServices m_services;
    SettingsTab m_selectedTab = SettingsTab::account;
    SettingsSidebar* m_sidebar = nullptr;
    QVBoxLayout* m_contentLayout = nullptr;
    QPointer<QWidget> m_tabView;
};

} // namespace tolvane
