#pragma once

#include "core/ServiceAddress.h"

#include <QString>

namespace tolvane {

// Where the service and OpenAI live. Build-time defaults, overridden at run time by
// TOLVANE_WEB_BASE_URL, TOLVANE_AUTH_BASE_URL, TOLVANE_AUTH_KEY and TOLVANE_OPENAI_BASE_URL
// (self-hosting, tests). An override that is not https (or http to this machine) is refused:
// requests to that address then fail with an error naming the variable.
struct ServiceConfiguration {
    ServiceAddress webBaseUrl;
    ServiceAddress authBaseUrl;
    QString authKey; // publishable key of the authentication service
    ServiceAddress openAIBaseUrl;

    static ServiceConfiguration fromEnvironment();
};

} // namespace tolvane
