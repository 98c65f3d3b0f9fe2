#pragma once

#include "settings/SettingsForm.h"

class QPushButton;

namespace tolvane {

class SessionManager;
class SettingsViewModel;

// Account tab: the signed-in e-mail with "Manage Account" and "Sign Out", or "Sign In".
class AccountSettingsView : public settingsui::SettingsForm {
    Q_OBJECT
public:
    AccountSettingsView(SettingsViewModel& model, SessionManager* session, QWidget* parent = nullptr);

    QPushButton* signInButton() const { return m_signIn; }
    QPushButton* signOutButton() const { return m_signOut; }
    QPushButton* manageButton() const { return m_manage; }
    QLabel* emailLabel() const { return m_email; }

private:
    void refresh();

    SettingsViewModel& m_model;
    settingsui::FormSection* m_accountSection = nullptr;
    settingsui::FormSection* m_actionsSection = nullptr;
    settingsui::FormSection* m_signedOutSection = nullptr;
    QLabel* m_email = nullptr;
    QPushButton* m_manage = nullptr;
    QPushButton* m_signOut = nullptr;
    QPushButton* m_signIn = nullptr;
};

} // namespace tolvane
