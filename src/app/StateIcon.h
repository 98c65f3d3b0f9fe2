#pragma once

#include "dictation/RecordingState.h"

#include <QColor>
#include <QIcon>
#include <QImage>

namespace tolvane {

// The tray's state icon: a speech bubble with bars (idle, recording) or dots (processing) cut
// out of it, drawn in `color` on an 18 x 18 grid at `scale` pixels per unit.
QImage drawStateBubble(RecordingState::Kind state, const QColor& color, qreal scale);

// The icon for a state: the bubble in the panel's text colour, or the warning sign on error.
QIcon stateIcon(RecordingState::Kind state, const QColor& color);

} // namespace tolvane
