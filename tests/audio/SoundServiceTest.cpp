#include "audio/SoundService.h"
#include "core/PreferencesStore.h"
#include "support/TestSupport.h"

#include <QDataStream>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvane;
using namespace std::chrono_literals;
namespace t = tolvane::test;

namespace {

class SoundServiceTest : public ::testing::Test {
protected:
    bool allLoaded() const
    {
        for (QSoundEffect* sound : {service.startSound(), service.endSound(), service.errorSound()}) {
            if (!sound || sound->status() != QSoundEffect::Ready)
                return false;
        }
        return true;
    }

    QTemporaryDir dir;
    PreferencesStore preferences{dir.filePath(QStringLiteral("defaults.json"))};
    SoundService service{preferences};
};

} // namespace

// "soundEnabled" absent or not a boolean plays the cues; only a stored false silences them.
TEST_F(SoundServiceTest, PlaysCuesUnlessSoundIsTurnedOff)
{
    ASSERT_TRUE(t::waitUntil([&] { return allLoaded(); }, 5s)) << "the cue files load into the sound output";
    struct Case {
        const char* name;
        std::optional<PreferenceValue> stored;
        bool plays;
    };
    const Case cases[] = {
        {"absent", std::nullopt, true},
        {"true", PreferenceValue(true), true},
        {"false", PreferenceValue(false), false},
        {"a string", PreferenceValue(QStringLiteral("false")), true},
    };
    const std::pair<void (SoundService::*)(), QSoundEffect* (SoundService::*)() const> cues[] = {
        {&SoundService::playStart, &SoundService::startSound},
        {&SoundService::playEnd, &SoundService::endSound},
        {&SoundService::playError, &SoundService::errorSound},
    };
    for (const Case& c : cases) {
        if (c.stored)
            preferences.set(SoundService::soundEnabledKey, *c.stored);
        else
            preferences.remove(SoundService::soundEnabledKey);
        EXPECT_EQ(service.isSoundEnabled(), c.plays) << c.name;
        for (const auto& [play, sound] : cues) {
            QSoundEffect* effect = (service.*sound)();
            ASSERT_TRUE(t::waitUntil([&] { return !effect->isPlaying(); }, 3s));
            (service.*play)();
            EXPECT_EQ(t::waitUntil([&] { return effect->isPlaying(); }, 500ms), c.plays)
                << c.name << ": " << effect->source().fileName().toStdString();
        }
    }
}

// The generated cues are short, audible and start and end without a click.
TEST(SoundCueSynthesizer, MakesShortAudibleCues)
{
    for (const SoundCue cue : {SoundCue::start, SoundCue::end, SoundCue::error}) {
        const QByteArray wav = synthesizeCueWav(cue);
        ASSERT_GT(wav.size(), 44);
        EXPECT_TRUE(wav.startsWith("RIFF") && wav.mid(8, 8) == "WAVEfmt ");
        const auto* samples = reinterpret_cast<const qint16*>(wav.constData() + 44);
        const qsizetype count = (wav.size() - 44) / 2;
        const double seconds = double(count) / 44100;
        EXPECT_GT(seconds, 0.04);
        EXPECT_LT(seconds, 0.5);
        int peak = 0;
        for (qsizetype i = 0; i < count; ++i)
            peak = std::max(peak, std::abs(int(samples[i])));
        EXPECT_GT(peak, 12000);
        EXPECT_LT(std::abs(int(samples[0])), 500);
        EXPECT_LT(std::abs(int(samples[count - 1])), 500);
    }
}
