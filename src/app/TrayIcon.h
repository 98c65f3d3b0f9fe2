#pragma once

#include "dictation/RecordingState.h"

#include <QPointer>
#include <QSystemTrayIcon>

class QMenu;

namespace tolvane {

class RecordingViewModel;

// The tray's state icon, redrawn whenever the dictation state changes, with the menu under it.
class TrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    TrayIcon(RecordingViewModel& viewModel, QMenu& menu, QObject* parent = nullptr);

private:
    void showState(RecordingState::Kind state);

    QPointer<QMenu> m_menu;
    RecordingState::Kind m_shown = RecordingState::Kind::idle;
};

} // namespace tolvane
