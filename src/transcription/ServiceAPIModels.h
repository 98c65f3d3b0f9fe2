#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tolvane {

// JSON bodies of the service API. decode() throws DecodingError for anything that does not
// have the expected shape; optional keys may be missing or null.

// What the server says it received with a transcription.
struct TranscribeRequestEcho {
    std::optional<QString> language;
    std::optional<double> duration;
    std::optional<qint64> fileSizeKB;
    std::optional<QString> deviceId;
    std::optional<QString> appVersion;
};

struct TranscribeResponse {
    QString text;
    std::optional<double> duration;
    std::optional<QString> language;
    std::optional<TranscribeRequestEcho> request;

    static TranscribeResponse decode(const QByteArray& body);
};

struct TranslateRequestEcho {
    std::optional<QString> targetLanguage;
    std::optional<qint64> textLen;
    std::optional<bool> personalizationContextProvided;
    std::optional<bool> personalizationApplied;
    std::optional<QString> deviceId;
    std::optional<QString> appVersion;
};

struct TranslateResponse {
    QString translatedText;
    QString targetLanguage;
    std::optional<TranslateRequestEcho> request;

    static TranslateResponse decode(const QByteArray& body);
};

// The body of every non-2xx answer.
struct APIErrorResponse {
    QString code;
    QString message;
    bool retryable = false;

    static APIErrorResponse decode(const QByteArray& body);
};

} // namespace tolvane
