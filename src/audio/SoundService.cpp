#include "audio/SoundService.h"

#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "core/SharedInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace tolvane {
namespace {

const LogHandle& audioLog() { return Logger::shared().audioLogger; }

// Writes the cue's WAV data into the cache folder unless an identical file is there.
std::optional<QString> cueFile(SoundCue cue, const QString& name)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/sounds");
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".wav");
    const QByteArray wav = synthesizeCueWav(cue);
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == wav)
        return path;
    QSaveFile file(path);
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) || file.write(wav) != wav.size() || !file.commit())
        return std::nullopt;
    return path;
}

} // namespace

SoundService& SoundService::shared()
{
    if (SoundService* installed = SharedInstance<SoundService>::installed())
        return *installed;
    // Otherwise owned by the application object, so the cues go away before the multimedia backend does.
    static QPointer<SoundService> instance;
    if (!instance)
        instance = new SoundService(PreferencesStore::standard(), QCoreApplication::instance());
    return *instance;
}

SoundService::SoundService(PreferencesStore& preferences, QObject* parent)
    : QObject(parent), m_preferences(preferences)
{
    if (QMediaDevices::audioOutputs().isEmpty())
        audioLog().notice(QStringLiteral("🔇 No audio output found; sound cues stay silent"));
    m_startSound = makeSound(SoundCue::start, QStringLiteral("start"), startVolume);
    m_endSound = makeSound(SoundCue::end, QStringLiteral("end"), endVolume);
    m_errorSound = makeSound(SoundCue::error, QStringLiteral("error"), errorVolume);
}

SoundService::~SoundService() = default;

std::unique_ptr<QSoundEffect> SoundService::makeSound(SoundCue cue, const QString& name, float volume)
{
    const std::optional<QString> path = cueFile(cue, name);
    if (!path) {
        audioLog().notice(QStringLiteral("⚠️ Could not prepare the %1 sound").arg(name));
        return nullptr;
    }
    auto sound = std::make_unique<QSoundEffect>();
    QSoundEffect* effect = sound.get();
    connect(effect, &QSoundEffect::statusChanged, this, [effect, name] {
        if (effect->status() == QSoundEffect::Error)
            audioLog().notice(QStringLiteral("⚠️ Could not load the %1 sound").arg(name));
    });
    sound->setSource(QUrl::fromLocalFile(*path));
    sound->setVolume(volume);
    return sound;
}

bool SoundService::isSoundEnabled() const
{
    return m_preferences.boolValue(soundEnabledKey).value_or(true);
}

void SoundService::playStart() { play(m_startSound.get()); }
void SoundService::playEnd() { play(m_endSound.get()); }
void SoundService::playError() { play(m_errorSound.get()); }

void SoundService::play(QSoundEffect* sound)
{
    if (sound && isSoundEnabled())
        sound->play();
}

} // namespace tolvane
