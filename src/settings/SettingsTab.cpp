#include "settings/SettingsTab.h"

namespace tolvane {

QString settingsTabTitle(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::account: return QStringLiteral("Account");
    case SettingsTab::general: return QStringLiteral("General");
    case SettingsTab::transcription: return QStringLiteral("Transcription");
    case SettingsTab::translation: return QStringLiteral("Translation");
    case SettingsTab::apiKeys: return QStringLiteral("API Keys");
    case SettingsTab::privacy: return QStringLiteral("Privacy");
    case SettingsTab::about: return QStringLiteral("About");
    }
    return {};
}

QString settingsTabSymbol(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::account: return QStringLiteral("person.crop.circle");
    case SettingsTab::general: return QStringLiteral("gearshape");
    case SettingsTab::transcription: return QStringLiteral("waveform");
    case SettingsTab::translation: return QStringLiteral("globe");
    case SettingsTab::apiKeys: return QStringLiteral("key.fill");
    case SettingsTab::privacy: return QStringLiteral("hand.raised.fill");
    case SettingsTab::about: return QStringLiteral("info.circle");
    }
    return {};
}

} // namespace tolvane
