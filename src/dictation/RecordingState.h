/*
 * A value type for the dictation controller's phase: one of four kinds, with a message that only
 * the error kind carries. Factory functions build each kind, equality looks at the message only
 * between errors, and notificationText maps each kind to the lowercase word posted in state
 * notifications.
 */
#pragma once

#include <QString>

namespace tolvane {

// The dictation controller's state.
struct RecordingState {
    enum class Kind { idle, recording, processing, error };
    Kind kind = Kind::idle;
    QString message; // only for error

    static RecordingState idle() { return {Kind::idle, {}}; }
    static RecordingState recording() { return {Kind::recording, {}}; }
    static RecordingState processing() { return {Kind::processing, {}}; }
    static RecordingState error(QString message) { return {Kind::error, std::move(message)}; }

    bool is(Kind k) const { return kind == k; }
    bool operator==(const RecordingState& other) const
    {
        // Messages count only for errors, so two non-error states of one kind are always equal.
        return kind == other.kind && (kind != Kind::error || message == other.message);
    }

    // The text carried by the state notification.
    QString notificationText() const
    {
        switch (kind) {
        case Kind::idle: return QStringLiteral("idle");
        case Kind::recording: return QStringLiteral("recording");
        case Kind::processing: return QStringLiteral("processing");
        case Kind::error: return QStringLiteral("error");
        }
        return {};
    }
};

} // namespace tolvane
