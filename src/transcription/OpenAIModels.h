#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace tolvane {

// The body of a successful OpenAI transcription. Throws DecodingError for anything else.
struct WhisperResponse {
    QString text;
    std::optional<double> duration;
    std::optional<QString> language;

    static WhisperResponse decode(const QByteArray& body);
};

// The body of a successful chat completion; only the message contents are read.
struct ChatResponse {
    std::vector<QString> choiceContents; // choices[i].message.content

    static ChatResponse decode(const QByteArray& body);
};

} // namespace tolvane
