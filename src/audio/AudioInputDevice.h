#pragma once

#include <QString>

namespace tolvane {

// A microphone as the menu lists it: its unique identifier (the server's source name,
// stored as "selectedMicrophoneID") and its display name.
struct AudioInputDevice {
    QString uniqueID;
    QString name;

    bool operator==(const AudioInputDevice&) const = default;
};

} // namespace tolvane
