#include "settings/AccountSettingsView.h"

#include "account/ServiceConfiguration.h"
#include "account/SessionManager.h"
#include "settings/SettingsViewModel.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace tolvane {

using namespace settingsui;

namespace {

// The web site's host for the sign-in note; empty when its address was refused.
QString signInHost(SessionManager* session)
{
    try {
        return session ? session->signInPageUrl().host()
                       : ServiceConfiguration::fromEnvironment().webBaseUrl.url().host();
    } catch (const Error&) {
        return {};
    }
}

} // namespace

AccountSettingsView::AccountSettingsView(SettingsViewModel& model, SessionManager* session, QWidget* parent)
    : SettingsForm(parent), m_model(model)
{
    m_accountSection = addSection(QStringLiteral("Account"));
    QFont emailFont = subheadlineFont();
    emailFont.setWeight(QFont::Medium);
    m_email = textLabel(QString(), emailFont, {}, m_accountSection);
    m_accountSection->addRow(m_email);

    m_actionsSection = addSection(QStringLiteral("Actions"));
    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    m_manage = new QPushButton(QStringLiteral("Manage Account"), m_actionsSection);
    m_signOut = new QPushButton(QStringLiteral("Sign Out"), m_actionsSection);
    actions->addWidget(m_manage);
    actions->addWidget(m_signOut);
    actions->addStretch(1);
    m_actionsSection->addRow(actions);

    m_signedOutSection = addSection();
    const QColor secondary = secondaryTextColor(palette());
    m_signedOutSection->addRow(
        textLabel(QStringLiteral("Sign in to start using Tolvane"), subheadlineFont(), secondary, m_signedOutSection));
    m_signIn = new QPushButton(QStringLiteral("Sign In"), m_signedOutSection);
    m_signIn->setDefault(true);
    auto* signInRow = new QHBoxLayout;
    signInRow->addWidget(m_signIn);
    signInRow->addStretch(1);
    m_signedOutSection->addRow(signInRow);
    const QString host = signInHost(session);
    auto* note = new QHBoxLayout;
    note->setSpacing(6);
    note->addWidget(symbolLabel(QStringLiteral("info.circle"), 11, secondary, m_signedOutSection), 0, Qt::AlignTop);
    note->addWidget(textLabel(QStringLiteral("You'll be redirected to ") + host
                                  + QStringLiteral(" to sign in or create an account."),
                              captionFont(), secondary, m_signedOutSection),
                    1);
    m_signedOutSection->addRow(note);
    finish();

    connect(m_manage, &QPushButton::clicked, &m_model, &SettingsViewModel::openAccountPage);
    if (session) {
        connect(m_signOut, &QPushButton::clicked, session, &SessionManager::signOut);
        connect(m_signIn, &QPushButton::clicked, session, &SessionManager::openSignInPage);
    } else {
        m_signOut->setEnabled(false);
        m_signIn->setEnabled(false);
    }
    connect(&m_model, &SettingsViewModel::isSignedInChanged, this, &AccountSettingsView::refresh);
    connect(&m_model, &SettingsViewModel::userEmailChanged, this, &AccountSettingsView::refresh);
    refresh();
}

void AccountSettingsView::refresh()
{
    const bool signedIn = m_model.isSignedIn();
    m_accountSection->setVisible(signedIn);
    m_actionsSection->setVisible(signedIn);
    m_signedOutSection->setVisible(!signedIn);
    m_email->setText(m_model.userEmail().value_or(QString()));
}

} // namespace tolvane
