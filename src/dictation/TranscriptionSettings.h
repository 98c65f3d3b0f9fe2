#pragma once

#include "dictation/TextCaseFormat.h"
#include "dictation/TextReplacements.h"
#include "transcription/TranscriptionEngine.h"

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
    TranscriptionHints hints;                     // vocabulary, languages detected among, accuracy
    TextReplacements replacements;

    static TranscriptionSettings read(const PreferencesStore& preferences);
};

// Where the word and accuracy settings are kept.
namespace speechPreferences {
inline const QString vocabularyKey = QStringLiteral("transcriptionVocabulary");
inline const QString languageCandidatesKey = QStringLiteral("transcriptionLanguageCandidates"); // codes, comma-separated
inline const QString accuracyKey = QStringLiteral("transcriptionAccuracy");
inline const QString replacementsKey = QStringLiteral("textReplacements"); // replacementsToJson's text
inline const QString accurate = QStringLiteral("accurate");                // else "faster", the default
// "Words and names" beyond this many characters are dropped: the recognizers read a few hundred.
inline constexpr qsizetype maximumVocabularyLength = 600;

QStringList languageCandidates(const PreferencesStore& preferences);
TextReplacements replacements(const PreferencesStore& preferences);
} // namespace speechPreferences

// Whether the spoken language already is the target: its display name and the target
// contain one another, ignoring case. False when no language is set or the code is unknown.
bool sourceMatchesTarget(const std::optional<QString>& transcriptionLanguage, const QString& targetLanguage);

} // namespace tolvane
