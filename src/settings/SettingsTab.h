#pragma once

#include <QString>

#include <array>

namespace tolvane {

// The tabs of the settings window, in sidebar order.
enum class SettingsTab { account, general, transcription, translation, apiKeys, privacy, about };

inline constexpr std::array allSettingsTabs{SettingsTab::account,     SettingsTab::general, SettingsTab::transcription,
                                            SettingsTab::translation, SettingsTab::apiKeys, SettingsTab::privacy,
                                            SettingsTab::about};

// The title shown in the sidebar.
QString settingsTabTitle(SettingsTab tab);
// The symbol of the tab's sidebar item.
QString settingsTabSymbol(SettingsTab tab);

} // namespace tolvane
