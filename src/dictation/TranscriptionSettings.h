#pragma once

#include "dictation/TextCaseFormat.h"

#include <QString>

#include <optional>

namespace tolvane {

class PreferencesStore;

// The settings one dictation uses, read when its processing begins.
struct TranscriptionSettings {
    bool enableTranslation = false;
    QString targetLanguage = QStringLiteral("English");
    bool enablePersonalization = false;
    std::optional<QString> personalizationContext;
    TextCaseFormat textCaseFormat = TextCaseFormat::normal;
    std::optional<QString> transcriptionLanguage; // none: detect automatically

    static TranscriptionSettings read(const PreferencesStore& preferences);
};

// Whether the spoken language already is the target: its display name and the target
// contain one another, ignoring case. False when no language is set or the code is unknown.
bool sourceMatchesTarget(const std::optional<QString>& transcriptionLanguage, const QString& targetLanguage);

} // namespace tolvane
