#pragma once

namespace tolvane {

// Opens a new history window (650 x 550, centred, floating); each call opens another one.
// Nothing opens without a screen.
class HistoryService;

void openHistoryPanel(HistoryService& history);

} // namespace tolvane
