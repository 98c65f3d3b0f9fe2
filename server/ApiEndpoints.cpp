#include "JsonText.h"
#include "MultipartForm.h"
#include "ServerApp.h"
#include "ServerLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tolvane::server {

namespace {

constexpr std::size_t maxDeviceHeader = 200;
constexpr std::size_t maxTargetLanguage = 64;
constexpr std::size_t maxContextCharacters = 4000;

// An upload on disk for the recognizer, readable only by the server, removed when done.
class TempFile {
public:
    TempFile(const std::string& directory, std::string_view data)
    {
        std::string pattern = directory + "/tolvane-upload-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0)
            throw std::runtime_error("cannot create a temporary file in " + directory + ": " + std::strerror(errno));
        m_path = pattern;
        std::size_t written = 0;
        while (written < data.size()) {
            const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error("cannot write a temporary file: " + std::string(std::strerror(errno)));
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

std::string temporaryDirectory(const ServerConfig& config)
{
    if (!config.tempDir.empty())
        return config.tempDir;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

std::string deviceHeader(const HttpRequest& request, const std::string& name)
{
    return request.header(name).substr(0, maxDeviceHeader);
}

bool isLanguageCode(const std::string& code)
{
    return code.size() >= 2 && code.size() <= 3
           && std::all_of(code.begin(), code.end(), [](unsigned char c) { return c >= 'a' && c <= 'z'; });
}

// Code points of a string the JSON parser has already checked as UTF-8: every byte that does
// not continue a sequence starts one.
std::size_t countCharacters(const std::string& text)
{
    return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) >> 6) != 0x2; });
}

HttpResponse rateLimited(int seconds)
{
    HttpResponse response = apiError(429, "RATE_LIMITED", "Too many requests. Please wait a moment.", true);
    response.with("Retry-After", std::to_string(std::max(1, seconds)));
    return response;
}

} // namespace

namespace {

std::optional<std::string> bearerToken(const HttpRequest& request)
{
    const std::string authorization = request.header("authorization");
    if (authorization.size() < 8 || strncasecmp(authorization.c_str(), "Bearer ", 7) != 0)
        return std::nullopt;
    return authorization.substr(7);
}

} // namespace

std::optional<AccessClaims> ServerApp::bearerClaims(const HttpRequest& head) const
{
    const std::optional<std::string> token = bearerToken(head);
    return token ? m_accounts.verifyAccessToken(*token) : std::nullopt;
}

std::optional<UserRecord> ServerApp::apiUser(const HttpRequest& request)
{
    const std::optional<std::string> token = bearerToken(request);
    if (!token)
        return std::nullopt;
    auto authenticated = m_accounts.authenticate(*token);
    if (!authenticated)
        return std::nullopt;
    return std::move(authenticated->second);
}

void ServerApp::transcribe(HttpRequest& request, const Responder& respond)
{
    const std::optional<UserRecord> user = apiUser(request);
    if (!user)
        return respond(unauthorized());
    const std::optional<std::string> boundary = multipartBoundary(request.header("content-type"));
    if (!boundary)
        return respond(apiError(415, "UNSUPPORTED_MEDIA_TYPE", "Send the recording as multipart/form-data."));
    const auto parts = parseMultipartForm(request.body, *boundary);
    if (!parts)
        return respond(apiError(400, "BAD_REQUEST", "The upload is not valid multipart/form-data."));

    const FormPart* file = nullptr;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::optional<double> givenDuration;
    for (const FormPart& part : *parts) {
        if (part.name == "file" && !file) {
            file = &part;
        } else if (part.name == "language" && !language) {
            language = std::string(part.data);
        } else if (part.name == "prompt" && !prompt) {
            prompt = std::string(part.data);
        } else if (part.name == "duration" && !givenDuration) {
            const std::string text(part.data);
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            if (text.empty() || end != text.c_str() + text.size() || !(value >= 0) || value > 1e7)
                return respond(apiError(400, "BAD_REQUEST", "The duration is not a number of seconds."));
            givenDuration = value;
        }
    }
    if (!file || file->data.empty())
        return respond(apiError(400, "BAD_REQUEST", "The upload has no audio file."));
    if (language && !language->empty() && !isLanguageCode(*language))
        return respond(apiError(400, "INVALID_LANGUAGE", "The language code is not valid."));
    if (!m_speech)
        return respond(apiError(503, "TRANSCRIPTION_UNAVAILABLE", "Transcription is not available on this server."));
    const std::string rateKey = "user:" + std::to_string(user->id);
    if (!m_transcriptionLimiter.tryAcquire(rateKey))
        return respond(rateLimited(m_transcriptionLimiter.blockedFor(rateKey).value_or(60)));

    auto upload = std::make_shared<TempFile>(temporaryDirectory(m_config), file->data);
    const std::int64_t fileSizeKB = static_cast<std::int64_t>(file->data.size() / 1024);
    nlohmann::json echo{{"fileSizeKB", fileSizeKB},
                        {"deviceId", deviceHeader(request, "x-device-id")},
                        {"appVersion", deviceHeader(request, "x-app-version")}};
    echo["language"] = language && !language->empty() ? nlohmann::json(*language) : nlohmann::json(nullptr);
    if (givenDuration)
        echo["duration"] = *givenDuration;
    request.body.clear(); // the upload is on disk now
    request.body.shrink_to_fit();

    const std::int64_t userId = user->id;
    const auto started = std::chrono::steady_clock::now();
    const std::string uploadPath = upload->path();
    SpeechService::Job job{uploadPath, language && !language->empty() ? language : std::nullopt, prompt.value_or(""),
                           [upload = std::move(upload), echo, respond, userId, started](SpeechOutcome outcome) mutable {
                               upload.reset(); // gone from disk before anyone hears the answer
                               using Status = SpeechOutcome::Status;
                               switch (outcome.status) {
                               case Status::transcribed: {
                                   const double seconds =
                                       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                                   logLine("🎤", "user " + std::to_string(userId) + ": "
                                                      + std::to_string(outcome.durationSeconds) + " s of audio in "
                                                      + std::to_string(seconds) + " s");
                                   nlohmann::json body{{"text", outcome.text},
                                                       {"duration", outcome.durationSeconds},
                                                       {"request", echo}};
                                   if (!outcome.language.empty())
                                       body["language"] = outcome.language;
                                   return respond(jsonAnswer(200, jsonText(body)));
                               }
                               case Status::undecodableAudio:
                                   return respond(apiError(422, "INVALID_AUDIO", "The recording could not be read as audio."));
                               case Status::tooLong:
                                   return respond(apiError(413, "FILE_TOO_LARGE", "The recording is too long."));
                               case Status::invalidLanguage:
                                   return respond(apiError(400, "INVALID_LANGUAGE", "The language code is not valid."));
                               case Status::abandoned:
                                   logLine("🛑", "user " + std::to_string(userId) + ": client gone, transcription stopped");
                                   return respond(apiError(500, "TRANSCRIPTION_FAILED", "The client closed the connection.", true));
                               case Status::failed:
                                   logLine("❌", "transcription failed: " + outcome.message);
                                   return respond(apiError(500, "TRANSCRIPTION_FAILED", "Transcription failed.", true));
                               }
                           },
                           request.clientGone};
    if (!m_speech->trySubmit(std::move(job))) {
        m_transcriptionLimiter.release(rateKey); // a busy answer costs the user no request
        respond(busy());
    }
}

void ServerApp::translate(HttpRequest& request, const Responder& respond)
{
    const std::optional<UserRecord> user = apiUser(request);
    if (!user)
        return respond(unauthorized());
    if (mediaType(request.header("content-type")) != "application/json")
        return respond(apiError(415, "UNSUPPORTED_MEDIA_TYPE", "Send the request as application/json."));
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object())
        return respond(apiError(400, "BAD_REQUEST", "The request is not a JSON object."));

    const auto text = body.find("text");
    const auto target = body.find("targetLanguage");
    const auto context = body.find("personalizationContext");
    if (text == body.end() || !text->is_string()
        || text->get_ref<const std::string&>().find_first_not_of(" \t\r\n") == std::string::npos)
        return respond(apiError(400, "BAD_REQUEST", "The request needs a non-empty \"text\"."));
    const std::size_t characters = countCharacters(text->get_ref<const std::string&>());
    if (characters > static_cast<std::size_t>(m_config.maxTextCharacters))
        return respond(apiError(413, "TEXT_TOO_LONG", "The text is too long to translate."));
    if (target == body.end() || !target->is_string() || target->get_ref<const std::string&>().empty()
        || target->get_ref<const std::string&>().size() > maxTargetLanguage
        || std::any_of(target->get_ref<const std::string&>().begin(), target->get_ref<const std::string&>().end(),
                       [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return respond(apiError(400, "BAD_REQUEST", "The request needs a \"targetLanguage\" name."));
    std::optional<std::string> personalization;
    if (context != body.end() && !context->is_null()) {
        if (!context->is_string())
            return respond(apiError(400, "BAD_REQUEST", "\"personalizationContext\" must be a string."));
        if (countCharacters(context->get_ref<const std::string&>()) > maxContextCharacters)
            return respond(apiError(413, "TEXT_TOO_LONG", "The personalization context is too long."));
        personalization = context->get<std::string>();
    }
    if (!m_translation)
        return respond(apiError(503, "TRANSLATION_UNAVAILABLE", "Translation is not available on this server."));
    const std::string rateKey = "user:" + std::to_string(user->id);
    if (!m_translationLimiter.tryAcquire(rateKey))
        return respond(rateLimited(m_translationLimiter.blockedFor(rateKey).value_or(60)));

    const nlohmann::json echo{{"targetLanguage", *target},
                              {"textLen", characters},
                              {"personalizationContextProvided", personalization.has_value()},
                              {"personalizationApplied", personalization && !personalization->empty()},
                              {"deviceId", deviceHeader(request, "x-device-id")},
                              {"appVersion", deviceHeader(request, "x-app-version")}};
    const bool accepted = m_translationWorkers.trySubmit(
        [this, input = text->get<std::string>(), language = target->get<std::string>(), personalization, echo, respond] {
            const TranslationUpstream::Outcome outcome = m_translation->translate(input, language, personalization);
            if (!outcome.text) {
                logLine("⚠️", "translation upstream failed: " + outcome.error);
                return respond(apiError(502, "UPSTREAM_ERROR", "The translation service did not answer. Please try again.", true));
            }
            respond(jsonAnswer(200, jsonText({{"translatedText", *outcome.text}, {"targetLanguage", language}, {"request", echo}})));
        });
    if (!accepted) {
        m_translationLimiter.release(rateKey);
        respond(busy());
    }
}

} // namespace tolvane::server
