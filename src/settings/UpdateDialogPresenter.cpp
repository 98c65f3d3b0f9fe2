#include "settings/UpdateDialogPresenter.h"

#include "settings/UpdateManager.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPushButton>

namespace tolvane {

UpdateDialogPresenter::UpdateDialogPresenter(UpdateManager& manager, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
{
    connect(
        &manager, &UpdateManager::updateFound, this, [this](const UpdateItem& item, bool) { showUpdateFound(item); });
    // Only a check the user asked for answers "nothing new" or its failure; the daily check stays quiet.
    connect(&manager, &UpdateManager::noUpdateFound, this, [this](bool userInitiated) {
        if (userInitiated)
            showMessage(QStringLiteral("You're up to date!"),
                QStringLiteral("Tolvane ") + m_manager.currentVersion()
                    + QStringLiteral(" is currently the newest version available."),
                false);
    });
    connect(&manager, &UpdateManager::checkFailed, this, [this](const QString& message, bool userInitiated) {
        if (userInitiated)
            showMessage(QStringLiteral("Update Error"), message, true);
    });
}

void UpdateDialogPresenter::showUpdateFound(const UpdateItem& item)
{
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Software Update"),
        QStringLiteral("A new version of Tolvane is available!"));
    box->setInformativeText(QStringLiteral("Tolvane ") + item.displayVersion
        + QStringLiteral(" is now available—you have ") + m_manager.currentVersion()
        + QStringLiteral(". Open the download page to get it."));
    QPushButton* download = box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Remind Me Later"), QMessageBox::RejectRole);
    box->setDefaultButton(download);
    const QUrl page = item.downloadPage;
    connect(box, &QMessageBox::buttonClicked, box, [download, page](QAbstractButton* clicked) {
        if (clicked == download)
            QDesktopServices::openUrl(page);
    });
    present(box);
}

void UpdateDialogPresenter::showMessage(const QString& title, const QString& text, bool warning)
{
    auto* box = new QMessageBox(
        warning ? QMessageBox::Warning : QMessageBox::Information, QStringLiteral("Software Update"), title);
    box->setInformativeText(text);
    box->setStandardButtons(QMessageBox::Ok);
    present(box);
}

void UpdateDialogPresenter::present(QMessageBox* box)
{
    if (m_dialog)
        m_dialog->close();
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_dialog = box;
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace tolvane
