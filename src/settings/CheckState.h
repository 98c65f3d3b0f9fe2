#pragma once

#include <QMetaType>
#include <QString>

namespace tolvane {

// What the settings window shows about the last update check. Two states are equal when
// their case and payload are equal.
struct CheckState {
    enum class Kind { idle, checking, upToDate, available, error };
    Kind kind = Kind::idle;
    QString payload; // available: the display version; error: the description

    static CheckState idle() { return {Kind::idle, {}}; }
    static CheckState checking() { return {Kind::checking, {}}; }
    static CheckState upToDate() { return {Kind::upToDate, {}}; }
    static CheckState available(QString version) { return {Kind::available, std::move(version)}; }
    static CheckState error(QString message) { return {Kind::error, std::move(message)}; }

    QString version() const { return kind == Kind::available ? payload : QString(); }
    QString message() const { return kind == Kind::error ? payload : QString(); }

    bool operator==(const CheckState& other) const = default;
};

} // namespace tolvane

Q_DECLARE_METATYPE(tolvane::CheckState)
