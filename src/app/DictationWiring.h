#pragma once

#include "dictation/DictationCollaborators.h"

#include <memory>

namespace tolvane {

class AudioRecordingService;
class HistoryService;
class KeyboardService;
class KeychainService;
class PerplexityService;
class PreferencesStore;
class SessionManager;
class SoundService;
class TolvaneAPIClient;
class TranscriptionEngineManager;

// The services a dictation uses, as the application made them.
struct DictationServiceSet {
    PreferencesStore& preferences;
    KeychainService& keychain;
    SessionManager& session;
    TolvaneAPIClient& api;
    SoundService& sounds;
    PerplexityService& search;
    KeyboardService& keyboard;
    HistoryService& history;
    TranscriptionEngineManager& engines;
};

// The dictation controller's collaborators over the real services: thin forwarders, each
// owned here except the recorder and the OpenAI client, which move into the controller.
class DictationWiring {
public:
    explicit DictationWiring(DictationServiceSet services);
    ~DictationWiring();

    // Call once; the controller takes the recorder and its OpenAI client.
    DictationCollaborators collaborators();
    // The controller's recorder (its device list serves the menu).
    AudioRecordingService& recorder();

private:
    struct Adapters;
    DictationServiceSet m_services;
    std::unique_ptr<Adapters> m_adapters;
};

} // namespace tolvane
