/*
 * Builds the fixed-size settings window: a sidebar of tabs on the left and, on the right, the
 * selected tab's form. The sidebar's tabPressed signal and present() both go through selectTab,
 * which keeps the sidebar highlight, m_selectedTab and the one live tab view in step. Each tab
 * view is built by makeTabView from the shared model plus whichever services were supplied.
 * Closing only hides the window and emits closed, so the same instance can be presented again.
 */
#include "settings/SettingsWindow.h"

#include "settings/APIKeysSettingsView.h"
#include "settings/AboutSettingsView.h"
#include "settings/AccountSettingsView.h"
#include "settings/ApplicationDiagnostics.h"
#include "settings/GeneralSettingsView.h"
#include "settings/PrivacySettingsView.h"
#include "settings/SettingsSidebar.h"
#include "settings/SettingsViewModel.h"
#include "settings/TranscriptionSettingsView.h"
#include "settings/TranslationSettingsView.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>

namespace tolvane {

SettingsWindow::SettingsWindow(SettingsViewModel& model, SettingsWindowServices services, QWidget* parent)
    : QWidget(parent, Qt::Window), m_model(model), m_services(std::move(services))
{
    // Fills in defaults before anything reads them, since the sidebar and the About tab both take
    // the version and build number from m_services.
    if (m_services.appVersion.isEmpty())
        m_services.appVersion = QCoreApplication::applicationVersion();
    if (m_services.buildNumber.isEmpty())
        m_services.buildNumber = QStringLiteral("0");

    setWindowTitle(QStringLiteral("Tolvane Settings"));
    // 900 by 650; the sidebar takes 220 of the width, leaving 680 for the content column, above
    // its 600 minimum.
    setFixedSize(contentWidth, contentHeight);
    setAutoFillBackground(true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_sidebar = new SettingsSidebar(m_services.appVersion, this);
    m_sidebar->setFixedWidth(sidebarWidth);
    layout->addWidget(m_sidebar);
    auto* content = new QWidget(this);
    content->setMinimumWidth(600);
    m_contentLayout = new QVBoxLayout(content);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    // Stretch factor 1 gives all width beyond the fixed sidebar to the content column.
    layout->addWidget(content, 1);

    connect(m_sidebar, &SettingsSidebar::tabPressed, this, &SettingsWindow::selectTab);
    // The first view is built directly rather than through selectTab, so no selectedTabChanged is
    // emitted during construction.
    m_sidebar->setSelectedTab(m_selectedTab);
    m_tabView = makeTabView(m_selectedTab);
    m_contentLayout->addWidget(m_tabView);
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::present()
{
    if (!isVisible()) {
        // Each opening starts on the Account tab.
        selectTab(SettingsTab::account);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect visible = screen->availableGeometry();
            // Centres within the available area, for example a 1920 by 1080 area at the origin
            // places the window at (510, 215).
            move(visible.topLeft() + QPoint((visible.width() - contentWidth) / 2, (visible.height() - contentHeight) / 2));
        }
        show();
    }
    // Raising and activating also run for an already visible window, bringing it to the front.
    raise();
    activateWindow();
}

void SettingsWindow::selectTab(SettingsTab tab)
{
    // Computed before the assignment, so re-selecting the current tab still rebuilds its view but
    // emits nothing.
    const bool changed = tab != m_selectedTab;
    m_selectedTab = tab;
    m_sidebar->setSelectedTab(tab);
    // Tab views are built afresh on selection, so their own state (a pending confirmation) starts over.
    if (m_tabView) {
        // Hidden at once because deleteLater only destroys the old view once control returns to
        // the event loop; until then both would sit in the layout.
        m_tabView->hide();
        m_tabView->deleteLater();
    }
    m_tabView = makeTabView(tab);
    m_contentLayout->addWidget(m_tabView);
    if (changed)
        emit selectedTabChanged(tab);
}

QWidget* SettingsWindow::makeTabView(SettingsTab tab)
{
    switch (tab) {
    // Views that need a missing service receive a null pointer and are left to omit those
    // controls.
    case SettingsTab::account: return new AccountSettingsView(m_model, m_services.session, this);
    case SettingsTab::general: return new GeneralSettingsView(m_model, m_services.keyboard, this);
    case SettingsTab::transcription: return new TranscriptionSettingsView(m_model, m_services.engineManager, this);
    case SettingsTab::translation: return new TranslationSettingsView(m_model, this);
    case SettingsTab::apiKeys:
        return new APIKeysSettingsView(m_model, m_services.engineManager,
                                       [this](SettingsTab target) { selectTab(target); }, this);
    case SettingsTab::privacy:
        return new PrivacySettingsView(m_model, m_services.engineManager, m_services.history, this);
    case SettingsTab::about: {
        DiagnosticsView* diagnostics = nullptr;
        // Without a diagnostics source no DiagnosticsView is built and the About view receives
        // null.
        if (m_services.diagnosticsSources) {
            diagnostics = new DiagnosticsView(m_services.diagnosticsSources());
            // Both services give the full application observation; with only a session just that
            // is observed, and with neither the view is left unobserved.
            if (m_services.engineManager && m_services.session)
                observeApplication(*diagnostics, *m_services.engineManager, *m_services.session);
            else if (m_services.session)
                diagnostics->observe(*m_services.session);
        }
        return new AboutSettingsView(m_services.updateManager, m_services.appVersion, m_services.buildNumber,
                                     m_model.dictationKey(), diagnostics, this);
    }
    }
    // Reached only for a value outside the listed tabs, yielding an empty page.
    return new QWidget(this);
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    // Hidden, not destroyed here: the owner decides on `closed`.
    event->ignore();
    hide();
    emit closed();
}

} // namespace tolvane
