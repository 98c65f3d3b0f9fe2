#include "core/PreferencesStore.h"
#include "dictation/KeyCallbackRecorder.h"
#include "dictation/KeyboardService.h"
#include "platform/EvdevKeyMonitor.h"
#include "platform/InputEventRecords.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

constexpr quint64 F = ModifierFlag::fn;
constexpr quint64 C = ModifierFlag::control;
constexpr quint64 O = ModifierFlag::option;
constexpr quint64 S = ModifierFlag::shift;
constexpr quint64 M = ModifierFlag::command;

enum class Transport { Pipe, SeqPacket };

// A descriptor pair standing in for a keyboard device: the source reads one end, the test writes the other.
std::pair<UniqueFd, UniqueFd> makeChannel(Transport transport)
{
    std::array<int, 2> fds{-1, -1};
    if (transport == Transport::Pipe) {
        if (pipe2(fds.data(), O_CLOEXEC) != 0)
            return {};
        return {UniqueFd(fds[0]), UniqueFd(fds[1])};
    }
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds.data()) != 0)
        return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool writeAll(int fd, const void* data, size_t size)
{
    return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

bool writeRecords(int fd, const InputRecords& records)
{
    return writeAll(fd, records.data(), records.size() * sizeof(input_event));
}

// A source reading two recorded keyboards, with every flag set it reports.
struct RecordedKeyboards {
    RecordedKeyboards(ModifierKey dictationKey, Transport transport) : source(dictationKey)
    {
        for (auto& writer : writers) {
            auto [readEnd, writeEnd] = makeChannel(transport);
            writer = std::move(writeEnd);
            source.addInput(std::move(readEnd), false);
        }
        QObject::connect(&source, &ModifierEventSource::flagsChanged, [this](quint64 flags) { reported.push_back(flags); });
    }

    EvdevModifierEventSource source;
    std::array<UniqueFd, 2> writers;
    std::vector<quint64> reported;
};

struct Step {
    int keyboard;
    InputRecords records;
    std::vector<quint64> reports; // what this step must add
};

struct EvdevCase {
    const char* name;
    ModifierKey dictationKey;
    std::vector<Step> steps;
};

class EvdevRecords : public ::testing::TestWithParam<std::tuple<EvdevCase, Transport>> {};

} // namespace

TEST_P(EvdevRecords, TurnKeyRecordsIntoFlagSets)
{
    const auto& [testCase, transport] = GetParam();
    RecordedKeyboards keyboards(testCase.dictationKey, transport);
    std::vector<quint64> expected;
    for (const Step& step : testCase.steps) {
        ASSERT_TRUE(writeRecords(keyboards.writers[step.keyboard].get(), step.records));
        expected.insert(expected.end(), step.reports.begin(), step.reports.end());
        if (step.reports.empty())
            processEventsFor(30ms); // let a silent step be read before the next one
        else
            ASSERT_TRUE(waitUntil([&] { return keyboards.reported.size() >= expected.size(); }))
                << "reported so far: " << ::testing::PrintToString(keyboards.reported);
    }
    processEventsFor(30ms);
    EXPECT_EQ(keyboards.reported, expected);
}

INSTANTIATE_TEST_SUITE_P(
    KeyMonitor, EvdevRecords,
    ::testing::Combine(
        ::testing::Values(
            EvdevCase{"ModifiersWithRightCtrlDictating",
                      ModifierKey::RightControl,
                      {{0, {scan(0xe01d), keyDown(KEY_RIGHTCTRL), report()}, {F}},
                       {0, {keyDown(KEY_LEFTCTRL), report()}, {F | C}},
                       {0, {keyDown(KEY_LEFTALT), report()}, {F | C | O}},
                       {0, {keyUp(KEY_LEFTALT), report()}, {F | C}},
                       {0, {keyUp(KEY_LEFTCTRL), report()}, {F}},
                       {0, {keyUp(KEY_RIGHTCTRL), report()}, {0}},
                       {0, {keyDown(KEY_LEFTMETA), report(), keyUp(KEY_LEFTMETA), report()}, {M, 0}},
                       {0, {keyDown(KEY_RIGHTMETA), report(), keyDown(KEY_RIGHTALT), report()}, {M, M | O}},
                       {0, {keyDown(KEY_RIGHTSHIFT), report(), keyUp(KEY_RIGHTMETA), keyUp(KEY_RIGHTALT), report()},
                        {M | O | S, O | S, S}},
                       {0, {keyDown(KEY_A), report(), keyUp(KEY_RIGHTSHIFT), report()}, {0}}}},
            EvdevCase{"AutoRepeatIsNoChange",
                      ModifierKey::RightControl,
                      {{0, {keyDown(KEY_RIGHTCTRL), report()}, {F}},
                       {0, {keyRepeat(KEY_RIGHTCTRL), report(), keyRepeat(KEY_RIGHTCTRL), report()}, {}},
                       {0, {keyUp(KEY_RIGHTCTRL), report()}, {0}}}},
            EvdevCase{"KeysCountAtTheReport",
                      ModifierKey::RightControl,
                      {{0, {keyDown(KEY_LEFTSHIFT)}, {}}, {0, {report()}, {S}}}},
            EvdevCase{"ReleaseNeverSeenPressedIsIgnored",
                      ModifierKey::RightControl,
                      {{0, {keyUp(KEY_RIGHTCTRL), keyUp(KEY_LEFTALT), report()}, {}},
                       {0, {keyDown(KEY_LEFTALT), report()}, {O}}}},
            EvdevCase{"EitherShiftKeepsShift",
                      ModifierKey::RightControl,
                      {{0, {keyDown(KEY_LEFTSHIFT), report()}, {S}},
                       {1, {keyDown(KEY_RIGHTSHIFT), report()}, {}},
                       {0, {keyUp(KEY_LEFTSHIFT), report()}, {}},
                       {1, {keyUp(KEY_RIGHTSHIFT), report()}, {0}}}},
            // After dropped events the partial frame and everything up to the next report is stale;
            // an input that cannot be asked for its state counts as all keys up.
            EvdevCase{"DroppedEventsResetTheInput",
                      ModifierKey::RightControl,
                      {{0, {keyDown(KEY_RIGHTCTRL), report()}, {F}},
                       {0, {keyDown(KEY_LEFTSHIFT), dropped(), keyDown(KEY_LEFTALT), report()}, {0}},
                       {0, {keyDown(KEY_LEFTMETA), report()}, {M}}}},
            EvdevCase{"DroppedEventsOnOneKeyboardKeepTheOther",
                      ModifierKey::RightControl,
                      {{0, {keyDown(KEY_LEFTSHIFT), report()}, {S}},
                       {1, {keyDown(KEY_RIGHTCTRL), report()}, {F | S}},
                       {1, {dropped(), report()}, {S}},
                       {0, {keyUp(KEY_LEFTSHIFT), report()}, {0}}}},
            EvdevCase{"RightAltDictating",
                      ModifierKey::RightAlt,
                      {{0, {keyDown(KEY_RIGHTALT), report()}, {F}},
                       {0, {keyDown(KEY_RIGHTCTRL), report()}, {F | C}},
                       {0, {keyDown(KEY_LEFTALT), report()}, {F | C | O}}}},
            EvdevCase{"MenuDictating",
                      ModifierKey::Menu,
                      {{0, {keyDown(KEY_COMPOSE), report()}, {F}}, {0, {keyDown(KEY_RIGHTCTRL), report()}, {F | C}}}},
            EvdevCase{"FnDictating", ModifierKey::Fn, {{0, {keyDown(KEY_FN), report()}, {F}}}}),
        ::testing::Values(Transport::Pipe, Transport::SeqPacket)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name)
            + (std::get<1>(info.param) == Transport::Pipe ? "_Pipe" : "_SeqPacket");
    });

TEST(EvdevKeyMonitor, RecordSplitAcrossReadsIsJoined)
{
    RecordedKeyboards keyboards(ModifierKey::RightControl, Transport::Pipe);
    const InputRecords records{keyDown(KEY_RIGHTCTRL), report()};
    const auto* bytes = reinterpret_cast<const char*>(records.data());
    ASSERT_TRUE(writeAll(keyboards.writers[0].get(), bytes, 10));
    processEventsFor(30ms);
    ASSERT_TRUE(writeAll(keyboards.writers[0].get(), bytes + 10, 2 * sizeof(input_event) - 10));
    ASSERT_TRUE(waitUntil([&] { return !keyboards.reported.empty(); }));
    EXPECT_EQ(keyboards.reported, std::vector<quint64>{F});
}

TEST(EvdevKeyMonitor, InputThatEndsReleasesItsKeys)
{
    RecordedKeyboards keyboards(ModifierKey::RightControl, Transport::SeqPacket);
    ASSERT_TRUE(writeRecords(keyboards.writers[0].get(), {keyDown(KEY_RIGHTCTRL), report()}));
    ASSERT_TRUE(writeRecords(keyboards.writers[1].get(), {keyDown(KEY_LEFTALT), report()}));
    ASSERT_TRUE(waitUntil([&] { return keyboards.reported.size() == 2; }));

    keyboards.writers[0].reset(); // the keyboard is unplugged while Right Ctrl is down
    ASSERT_TRUE(waitUntil([&] { return keyboards.source.inputCount() == 1; }));
    EXPECT_EQ(keyboards.reported.back(), O);
}

namespace {

// The desktop as seen through one recorded keyboard, with the dictation key taken from preferences.
class RecordedKeyboardPlatform final : public ModifierMonitorPlatform {
public:
    explicit RecordedKeyboardPlatform(const PreferencesStore& preferences) : m_preferences(preferences) {}
    bool canMonitor() const override { return true; }
    std::unique_ptr<ModifierEventSource> startSource() override
    {
        auto source = std::make_unique<EvdevModifierEventSource>(dictationKeyFromPreferences(m_preferences));
        auto [readEnd, writeEnd] = makeChannel(Transport::SeqPacket);
        writer = std::move(writeEnd);
        source->addInput(std::move(readEnd), false);
        return source;
    }
    QString permissionInstructions() const override { return {}; }

    UniqueFd writer;

private:
    const PreferencesStore& m_preferences;
};

} // namespace

TEST(EvdevKeyMonitor, DrivesKeyboardServiceWithUnknownDictationKeyFallingBack)
{
    QTemporaryDir dir;
    PreferencesStore preferences(dir.filePath(QStringLiteral("defaults.json")));
    preferences.setString(DictationKeySetting::preferenceKey, QStringLiteral("Caps Lock"));
    auto platform = std::make_unique<RecordedKeyboardPlatform>(preferences);
    RecordedKeyboardPlatform& desktop = *platform;
    KeyboardService service(std::move(platform));
    KeyCallbackRecorder recorder(service);
    LogCapture log;

    service.startMonitoring();
    ASSERT_TRUE(service.isMonitoring());
    EXPECT_TRUE(log.contains(QStringLiteral("⚠️ Unknown dictation key \"Caps Lock\", using Right Ctrl")));

    const int keyboard = desktop.writer.get();
    ASSERT_TRUE(writeRecords(keyboard, {keyDown(KEY_LEFTSHIFT), report()}));
    ASSERT_TRUE(writeRecords(keyboard, {keyDown(KEY_RIGHTCTRL), report()}));
    ASSERT_TRUE(writeRecords(keyboard, {keyDown(KEY_LEFTCTRL), report()}));
    ASSERT_TRUE(writeRecords(keyboard, {keyRepeat(KEY_LEFTCTRL), report()}));
    ASSERT_TRUE(writeRecords(keyboard, {dropped(), keyUp(KEY_RIGHTCTRL), report()}));
    const QStringList expected{"shift(true)", "fnPressed(-,shift)", "fnCtrl", "fnReleased(-)", "shift(false)"};
    EXPECT_TRUE(waitUntil([&] { return recorder.calls.size() >= expected.size(); }));
    processEventsFor(30ms);
    EXPECT_EQ(recorder.calls, expected);
}
