#include "app/DictationWiring.h"

#include "audio/AudioRecordingService.h"
#include "dictation/DictationAdapters.h"
#include "transcription/OpenAIService.h"

namespace tolvane {

struct DictationWiring::Adapters {
    explicit Adapters(const DictationServiceSet& s)
        : recorder(std::make_unique<AudioRecordingService>(s.preferences)),
          adapters(DictationServiceRefs{s.session, s.engines, s.keychain, s.api, s.keyboard, s.search, s.history,
                                        s.sounds, s.preferences})
    {
    }
    std::unique_ptr<AudioRecordingService> recorder;
    DictationAdapters adapters;
};

DictationWiring::DictationWiring(DictationServiceSet services)
    : m_services(services), m_adapters(std::make_unique<Adapters>(m_services))
{
}

DictationWiring::~DictationWiring() = default;

AudioRecordingService& DictationWiring::recorder() { return *m_adapters->recorder; }

DictationCollaborators DictationWiring::collaborators()
{
    return m_adapters->adapters.collaborators(*m_adapters->recorder, std::make_unique<OpenAIService>());
}

} // namespace tolvane
