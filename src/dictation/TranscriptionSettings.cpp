#include "dictation/TranscriptionSettings.h"

#include "core/PreferencesStore.h"
#include "core/JsonDecoding.h"
#include "core/Logger.h"
#include "transcription/LanguageTables.h"

namespace tolvane {

TranscriptionSettings TranscriptionSettings::read(const PreferencesStore& preferences)
{
    TranscriptionSettings settings;
    const auto storedTarget = preferences.stringValue(QStringLiteral("targetLanguage"));
    const bool targetIsNone = storedTarget == QStringLiteral("None");
    if (storedTarget && !targetIsNone)
        settings.targetLanguage = *storedTarget;
    settings.enableTranslation = !targetIsNone && preferences.boolValue(QStringLiteral("enableTranslation")).value_or(false);
    settings.enablePersonalization = preferences.boolValue(QStringLiteral("enablePersonalization")).value_or(false);
    settings.personalizationContext = preferences.stringValue(QStringLiteral("personalizationContext"));
    if (const auto raw = preferences.stringValue(QStringLiteral("textCaseFormat")))
        settings.textCaseFormat = textCaseFormatFromRaw(*raw).value_or(TextCaseFormat::normal);
    if (auto language = preferences.stringValue(QStringLiteral("transcriptionLanguage")); language && !language->isEmpty())
        settings.transcriptionLanguage = std::move(language);
    settings.hints.vocabulary =
        preferences.stringValue(speechPreferences::vocabularyKey).value_or(QString()).trimmed().left(
            speechPreferences::maximumVocabularyLength);
    settings.hints.languageCandidates = speechPreferences::languageCandidates(preferences);
    settings.hints.moreAccurate = preferences.stringValue(speechPreferences::accuracyKey) == speechPreferences::accurate;
    settings.replacements = speechPreferences::replacements(preferences);
    return settings;
}

QStringList speechPreferences::languageCandidates(const PreferencesStore& preferences)
{
    // Only codes of the language list count; a single language needs no detection but is kept as
    // the user chose it.
    QStringList codes;
    const QString stored = preferences.stringValue(languageCandidatesKey).value_or(QString());
    for (const QString& code : stored.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString trimmed = code.trimmed();
        const bool known = std::any_of(transcriptionLanguages().begin(), transcriptionLanguages().end(),
                                       [&](const auto& language) { return trimmed == QLatin1String(language.code); });
        if (known && !trimmed.isEmpty() && !codes.contains(trimmed))
            codes.push_back(trimmed);
    }
    return codes;
}

TextReplacements speechPreferences::replacements(const PreferencesStore& preferences)
{
    const auto stored = preferences.stringValue(replacementsKey);
    if (!stored || stored->isEmpty())
        return {};
    try {
        return replacementsFromJson(stored->toUtf8());
    } catch (const DecodingError& error) {
        Logger::shared().generalLogger.error(QStringLiteral("❌ The stored replacements are unreadable: ") + error.detail());
        return {};
    }
}

bool sourceMatchesTarget(const std::optional<QString>& transcriptionLanguage, const QString& targetLanguage)
{
    if (!transcriptionLanguage || transcriptionLanguage->isEmpty())
        return false;
    for (const auto& language : transcriptionLanguages()) {
        if (*transcriptionLanguage == QLatin1String(language.code)) {
            const QString name = QString::fromUtf8(language.name);
            return targetLanguage.contains(name, Qt::CaseInsensitive) || name.contains(targetLanguage, Qt::CaseInsensitive);
        }
    }
    return false;
}

} // namespace tolvane
