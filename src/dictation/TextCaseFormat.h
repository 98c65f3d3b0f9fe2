#pragma once

#include <QString>

#include <optional>

namespace tolvane {

// How dictated text is re-cased before insertion. The raw value is what settings store.
enum class TextCaseFormat { normal, lowercase, uppercase, titleCase, camelCase };

inline constexpr TextCaseFormat allTextCaseFormats[] = {TextCaseFormat::normal, TextCaseFormat::lowercase,
                                                        TextCaseFormat::uppercase, TextCaseFormat::titleCase,
                                                        TextCaseFormat::camelCase};

QString rawValue(TextCaseFormat format);
QString formatDescription(TextCaseFormat format); // shown under the picker
// Only the exact raw values name a format.
std::optional<TextCaseFormat> textCaseFormatFromRaw(const QString& raw);

// Re-cases `text`. Pure; never fails.
QString applyTextCase(const QString& text, TextCaseFormat format);

} // namespace tolvane
