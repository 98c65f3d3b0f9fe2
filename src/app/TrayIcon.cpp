#include "app/TrayIcon.h"

#include "app/StateIcon.h"
#include "dictation/RecordingViewModel.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPalette>

namespace tolvane {

TrayIcon::TrayIcon(RecordingViewModel& viewModel, QMenu& menu, QObject* parent)
    : QSystemTrayIcon(parent), m_menu(&menu)
{
    setToolTip(QStringLiteral("Tolvane"));
    setContextMenu(&menu);
    connect(&viewModel, &RecordingViewModel::recordingStateChanged, this,
            [this](const RecordingState& state) { showState(state.kind); });
    // A left click opens the menu too, as the panel's other status icons do.
    connect(this, &QSystemTrayIcon::activated, this, [this](ActivationReason reason) {
        if (reason == Trigger && m_menu)
            m_menu->popup(QCursor::pos());
    });
    showState(viewModel.recordingState().kind);
}

void TrayIcon::showState(RecordingState::Kind state)
{
    m_shown = state;
    // Drawn in the panel's text colour, as a template image would be tinted.
    setIcon(stateIcon(state, QApplication::palette().color(QPalette::WindowText)));
}

} // namespace tolvane
