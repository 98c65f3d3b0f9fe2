#include "account/ServiceConfiguration.h"

namespace tolvane {

ServiceConfiguration ServiceConfiguration::fromEnvironment()
{
    ServiceConfiguration configuration;
    configuration.webBaseUrl =
        ServiceAddress::fromEnvironment("TOLVANE_WEB_BASE_URL", QString::fromUtf8(TOLVANE_DEFAULT_WEB_BASE_URL));
    configuration.authBaseUrl =
        ServiceAddress::fromEnvironment("TOLVANE_AUTH_BASE_URL", QString::fromUtf8(TOLVANE_DEFAULT_AUTH_BASE_URL));
    configuration.openAIBaseUrl =
        ServiceAddress::fromEnvironment("TOLVANE_OPENAI_BASE_URL", QString::fromUtf8(TOLVANE_DEFAULT_OPENAI_BASE_URL));
    const QString key = qEnvironmentVariable("TOLVANE_AUTH_KEY");
    configuration.authKey = key.isEmpty() ? QString::fromUtf8(TOLVANE_DEFAULT_AUTH_KEY) : key;
    return configuration;
}

} // namespace tolvane
