#pragma once

#include "settings/UpdateFeed.h"

#include <QObject>
#include <QPointer>

#include <QMessageBox>
class QWidget;

namespace tolvane {

class UpdateManager;

// The updater's own dialogs: the result of a check the user asked for, and a newer version
// found by the daily check. "Download…" opens the feed's download page in the browser.
class UpdateDialogPresenter : public QObject {
    Q_OBJECT
public:
    explicit UpdateDialogPresenter(UpdateManager& manager, QObject* parent = nullptr);

    // The dialog on screen, if any (one at a time; a newer answer replaces it).
    QMessageBox* currentDialog() const { return m_dialog; }

private:
    void showUpdateFound(const UpdateItem& item);
    void showMessage(const QString& title, const QString& text, bool warning);
    void present(QMessageBox* box);

    UpdateManager& m_manager;
    QPointer<QMessageBox> m_dialog;
};

} // namespace tolvane
