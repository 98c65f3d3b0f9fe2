// tolvane-server: the self-hostable back end of Tolvane's account, cloud transcription and
// translation. See server/README.md.
#include "AccountService.h"
#include "AdminCommand.h"
#include "Crypto.h"
#include "HttpServer.h"
#include "ServerApp.h"
#include "ServerLog.h"

#include "speech/KernelChoice.h"
#include "speech/SpeechError.h"

#include <curl/curl.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>

using namespace tolvane::server;

namespace {

constexpr const char* usage =
    "usage: tolvane-server [--config FILE]              serve\n"
    "       tolvane-server --help | --version\n"
    "       tolvane-server [--config FILE] user add EMAIL  (password from the terminal or stdin)\n"
    "       tolvane-server [--config FILE] user list | user disable EMAIL | user enable EMAIL\n"
    "The configuration file defaults to $TOLVANE_SERVER_CONFIG; every setting can also be given as\n"
    "the environment variable TOLVANE_SERVER_<SETTING>.\n";

// The recognizer's kernels are chosen from the processor's features and its matrix library is
// opened before any thread runs: opening it sets its environment variables for a moment.
void loadSpeechKernels()
{
    try {
        logLine("⚙️", "speech kernels: " + tolvane::speech::kernels::kernelDescription());
    } catch (const tolvane::speech::SpeechError& error) {
        logLine("❌", "the speech kernels could not be loaded, transcriptions will fail: " + error.message());
    }
}

int serve(const ServerConfig& config)
{
    config.validate();
    if (!config.model.empty())
        loadSpeechKernels();
    auto store = openAccountStore(config.database, config.databasePool);
    AccountService accounts(*store, config);

    std::unique_ptr<SpeechService> speech;
    if (!config.model.empty()) {
        logLine("⬇️", "loading the model " + config.model);
        speech = std::make_unique<SpeechService>(config.model, config.inferenceThreads, config.transcriptionQueue,
                                                 config.maxAudioSeconds);
    } else {
        logLine("⚠️", "no model configured: transcription answers TRANSCRIPTION_UNAVAILABLE");
    }
    std::unique_ptr<TranslationUpstream> translation;
    if (!config.translationUrl.empty())
        translation = std::make_unique<TranslationUpstream>(config.translationUrl, config.translationModel,
                                                            config.translationApiKey, config.translationTimeoutSeconds);
    else
        logLine("⚠️", "no translation_url configured: translation answers TRANSLATION_UNAVAILABLE");

    ServerApp app(config, accounts, std::move(speech), std::move(translation));
    HttpServer http(app, config.listenHost, config.listenPort, 2,
                    {config.maxConnections, config.maxConnectionsPerAddress, config.behindProxy});
    const bool v6 = config.listenHost.find(':') != std::string::npos;
    std::cout << "tolvane-server listening on http://" << (v6 ? "[" : "") << config.listenHost << (v6 ? "]" : "") << ":"
              << http.port() << std::endl;
    http.run();
    app.shutdown();
    logLine("👋", "stopped");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<std::string> configPath;
    if (const char* fromEnvironment = std::getenv("TOLVANE_SERVER_CONFIG"); fromEnvironment && *fromEnvironment)
        configPath = fromEnvironment;
    int next = 1;
    if (next < argc && (std::strcmp(argv[next], "--help") == 0 || std::strcmp(argv[next], "-h") == 0)) {
        std::cout << usage;
        return 0;
    }
    if (next < argc && std::strcmp(argv[next], "--version") == 0) {
        std::cout << "tolvane-server " TOLVANE_SERVER_VERSION "\n";
        return 0;
    }
    if (next < argc && std::strcmp(argv[next], "--config") == 0) {
        if (next + 1 >= argc) {
            std::cerr << usage;
            return 2;
        }
        configPath = argv[next + 1];
        next += 2;
    }
    try {
        tolvane::server::crypto::initialize();
        const ServerConfig config = ServerConfig::load(configPath);
        if (next < argc && std::strcmp(argv[next], "user") == 0)
            return runUserCommand(config, argc - next - 1, argv + next + 1);
        if (next < argc && std::strcmp(argv[next], "serve") != 0) {
            std::cerr << usage;
            return 2;
        }
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const int status = serve(config);
        curl_global_cleanup();
        return status;
    } catch (const std::exception& error) {
        std::cerr << "tolvane-server: " << error.what() << "\n";
        return 1;
    }
}
