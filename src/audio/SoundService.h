#pragma once

#include "audio/SoundCueSynthesizer.h"

#include <QObject>
#include <QSoundEffect>

#include <memory>

namespace tolvane {

class PreferencesStore;

// The three audible cues of a dictation (recording started, text delivered, failure).
// The sounds are the application's own, written once to the cache folder. A cue that
// cannot be loaded or played stays silent; nothing here is ever fatal. Main thread only.
class SoundService : public QObject {
    Q_OBJECT
public:
    static inline const QString soundEnabledKey = QStringLiteral("soundEnabled");
    static constexpr float startVolume = 0.5f;
    static constexpr float endVolume = 0.5f;
    static constexpr float errorVolume = 0.3f;

    static SoundService& shared();
    explicit SoundService(PreferencesStore& preferences, QObject* parent = nullptr);
    ~SoundService() override;

    // Read at every call: only a stored false turns the cues off.
    bool isSoundEnabled() const;
    void playStart();
    void playEnd();
    void playError();

    // The loaded cues; none when the sound could not be prepared.
    QSoundEffect* startSound() const { return m_startSound.get(); }
    QSoundEffect* endSound() const { return m_endSound.get(); }
    QSoundEffect* errorSound() const { return m_errorSound.get(); }

private:
    std::unique_ptr<QSoundEffect> makeSound(SoundCue cue, const QString& name, float volume);
    void play(QSoundEffect* sound);

    PreferencesStore& m_preferences;
    std::unique_ptr<QSoundEffect> m_startSound;
    std::unique_ptr<QSoundEffect> m_endSound;
    std::unique_ptr<QSoundEffect> m_errorSound;
};

} // namespace tolvane
