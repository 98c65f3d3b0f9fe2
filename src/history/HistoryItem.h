#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace tolvane {

// One stored result of a dictation, voice search or text translation.
struct HistoryItem {
    QUuid id = QUuid::createUuid();
    QString originalText;
    std::optional<QString> translatedText;
    QDateTime timestamp = QDateTime::currentDateTime();
    bool wasTranslated = false;
    std::optional<QString> sourceLanguage;
    std::optional<QString> targetLanguage;

    bool operator==(const HistoryItem&) const = default;
};

} // namespace tolvane
