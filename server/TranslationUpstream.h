#pragma once

#include <optional>
#include <string>

namespace tolvane::server {

// Translation through an OpenAI-compatible chat completions endpoint that the administrator
// configures. Blocking; callers run it on a worker thread.
class TranslationUpstream {
public:
    TranslationUpstream(std::string url, std::string model, std::string apiKey, int timeoutSeconds);

    struct Outcome {
        std::optional<std::string> text; // none: failed, see `error`
        std::string error;
    };
    Outcome translate(const std::string& text, const std::string& targetLanguage,
                      const std::optional<std::string>& context) const;

private:
    std::string m_url;
    std::string m_model;
    std::string m_apiKey;
    int m_timeoutSeconds;
};

} // namespace tolvane::server
