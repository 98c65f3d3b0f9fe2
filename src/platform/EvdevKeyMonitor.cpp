#include "platform/EvdevKeyMonitor.h"

#include "core/Logger.h"

#include <QDir>
#include <QFileSystemWatcher>
#include <QTimer>
#include <QSocketNotifier>

#include <libevdev/libevdev.h>
#include <linux/input.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace tolvane {
namespace {

constexpr std::array<std::pair<int, ModifierKey>, 11> keyCodes{{
    {KEY_LEFTCTRL, ModifierKey::LeftControl},
    {KEY_RIGHTCTRL, ModifierKey::RightControl},
    {KEY_LEFTALT, ModifierKey::LeftAlt},
    {KEY_RIGHTALT, ModifierKey::RightAlt},
    {KEY_LEFTMETA, ModifierKey::LeftSuper},
    {KEY_RIGHTMETA, ModifierKey::RightSuper},
    {KEY_LEFTSHIFT, ModifierKey::LeftShift},
    {KEY_RIGHTSHIFT, ModifierKey::RightShift},
    {KEY_COMPOSE, ModifierKey::Menu}, // the context-menu key of PC keyboards
    {KEY_MENU, ModifierKey::Menu},
    {KEY_FN, ModifierKey::Fn},
}};

std::optional<ModifierKey> modifierKeyForCode(int code)
{
    for (const auto& [keyCode, key] : keyCodes) {
        if (keyCode == code)
            return key;
    }
    return std::nullopt;
}

int codeForModifierKey(ModifierKey key)
{
    for (const auto& [keyCode, mapped] : keyCodes) {
        if (mapped == key)
            return keyCode;
    }
    return -1;
}

// The modifier keys a device reports as down right now; nullopt when it cannot be asked.
std::optional<std::set<ModifierKey>> queryKeysDown(int fd)
{
    std::array<unsigned char, KEY_MAX / 8 + 1> bits{};
    if (ioctl(fd, EVIOCGKEY(bits.size()), bits.data()) < 0)
        return std::nullopt;
    std::set<ModifierKey> down;
    for (const auto& [code, key] : keyCodes) {
        if (bits[code / 8] & (1u << (code % 8)))
            down.insert(key);
    }
    return down;
}

struct EvdevDeleter {
    void operator()(libevdev* device) const { libevdev_free(device); }
};

bool looksLikeKeyboard(const libevdev* device, ModifierKey dictationKey)
{
    if (!libevdev_has_event_type(device, EV_KEY))
        return false;
    const int dictationCode = codeForModifierKey(dictationKey);
    if (dictationCode >= 0 && libevdev_has_event_code(device, EV_KEY, dictationCode))
        return true;
    return libevdev_has_event_code(device, EV_KEY, KEY_A) && libevdev_has_event_code(device, EV_KEY, KEY_LEFTSHIFT);
}

const QString inputDirectory = QStringLiteral("/dev/input");

struct KeyboardDevice {
    UniqueFd fd;
    QString path;
    QString name;
};

// Every keyboard event node this user may open for reading, except those in `skipped`.
std::vector<KeyboardDevice> openReadableKeyboards(ModifierKey dictationKey, const QStringList& skipped = {})
{
    std::vector<KeyboardDevice> keyboards;
    const QDir directory(inputDirectory);
    const auto nodes = directory.entryList({QStringLiteral("event*")}, QDir::System | QDir::Files, QDir::Name);
    for (const QString& node : nodes) {
        const QString path = directory.filePath(node);
        if (skipped.contains(path))
            continue;
        UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid())
            continue;
        libevdev* raw = nullptr;
        if (libevdev_new_from_fd(fd.get(), &raw) < 0)
            continue;
        const std::unique_ptr<libevdev, EvdevDeleter> device(raw);
        if (!looksLikeKeyboard(device.get(), dictationKey))
            continue;
        keyboards.push_back({std::move(fd), path, QString::fromUtf8(libevdev_get_name(device.get()))});
    }
    return keyboards;
}

} // namespace

struct EvdevModifierEventSource::Input {
    int id = 0;
    QString devicePath;
    UniqueFd fd;
    bool isKeyboardDevice = false;
    std::unique_ptr<QSocketNotifier> notifier;
    QByteArray partialRecord;
    std::vector<input_event> frame;
    bool droppingUntilReport = false;
};

EvdevModifierEventSource::EvdevModifierEventSource(ModifierKey dictationKey, QObject* parent)
    : ModifierEventSource(parent), m_state(dictationKey)
{
}

EvdevModifierEventSource::~EvdevModifierEventSource() = default;

void EvdevModifierEventSource::addInput(UniqueFd fd, bool isKeyboardDevice, const QString& devicePath)
{
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);

    auto input = std::make_unique<Input>();
    input->id = m_nextInputId++;
    input->devicePath = devicePath;
    input->fd = std::move(fd);
    input->isKeyboardDevice = isKeyboardDevice;
    // Keys already held when monitoring starts count, without being reported as changes.
    if (isKeyboardDevice) {
        if (const auto down = queryKeysDown(input->fd.get()))
            m_state.replaceInput(input->id, *down);
    }
    input->notifier = std::make_unique<QSocketNotifier>(input->fd.get(), QSocketNotifier::Read);
    Input* reading = input.get();
    connect(input->notifier.get(), &QSocketNotifier::activated, this, [this, reading] { readAvailable(*reading); });
    m_inputs.push_back(std::move(input));
}

void EvdevModifierEventSource::readAvailable(Input& input)
{
    constexpr qsizetype recordSize = sizeof(input_event);
    std::array<char, 64 * sizeof(input_event)> buffer;
    for (;;) {
        const ssize_t count = ::read(input.fd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (count <= 0) {
            // End of input or a device that went away: its keys are no longer held.
            closeInput(input.id);
            return;
        }
        input.partialRecord.append(buffer.data(), count);
        qsizetype offset = 0;
        for (; input.partialRecord.size() - offset >= recordSize; offset += recordSize) {
            input_event event;
            std::memcpy(&event, input.partialRecord.constData() + offset, recordSize);
            handleRecord(input, event.type, event.code, event.value);
        }
        input.partialRecord.remove(0, offset);
    }
}

void EvdevModifierEventSource::handleRecord(Input& input, quint16 type, quint16 code, qint32 value)
{
    if (input.droppingUntilReport) {
        // After an overflow everything up to the next report is stale; then read the state afresh.
        if (type == EV_SYN && code == SYN_REPORT) {
            input.droppingUntilReport = false;
            resync(input);
        }
        return;
    }
    if (type == EV_SYN && code == SYN_DROPPED) {
        input.frame.clear();
        input.droppingUntilReport = true;
    } else if (type == EV_SYN && code == SYN_REPORT) {
        applyFrame(input);
    } else if (type == EV_KEY && value != 2) { // 2 is auto-repeat
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        input.frame.push_back(event);
    }
}

void EvdevModifierEventSource::applyFrame(Input& input)
{
    for (const input_event& event : input.frame) {
        if (const auto key = modifierKeyForCode(event.code))
            emitIfChanged(m_state.setKey(input.id, *key, event.value != 0));
    }
    input.frame.clear();
}

void EvdevModifierEventSource::resync(Input& input)
{
    std::optional<std::set<ModifierKey>> down;
    if (input.isKeyboardDevice)
        down = queryKeysDown(input.fd.get());
    emitIfChanged(m_state.replaceInput(input.id, down.value_or(std::set<ModifierKey>{})));
}

void EvdevModifierEventSource::closeInput(int id)
{
    const auto it = std::find_if(m_inputs.begin(), m_inputs.end(), [id](const auto& input) { return input->id == id; });
    if (it == m_inputs.end())
        return;
    (*it)->notifier->setEnabled(false);
    emitIfChanged(m_state.releaseAll(id));
    // The notifier is inside its own signal here, so the input goes away afterwards.
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            std::erase_if(m_inputs, [id](const auto& input) { return input->id == id; });
        },
        Qt::QueuedConnection);
}

void EvdevModifierEventSource::emitIfChanged(bool changed)
{
    if (changed)
        emit flagsChanged(m_state.flags());
}

std::unique_ptr<EvdevModifierEventSource> EvdevModifierEventSource::openKeyboards(ModifierKey dictationKey)
{
    auto source = std::make_unique<EvdevModifierEventSource>(dictationKey);
    if (source->openNewKeyboards() == 0)
        return nullptr;
    source->watchForNewKeyboards();
    return source;
}

int EvdevModifierEventSource::openNewKeyboards()
{
    QStringList open;
    for (const auto& input : m_inputs)
        open << input->devicePath;
    auto keyboards = openReadableKeyboards(m_state.dictationKey(), open);
    for (auto& keyboard : keyboards) {
        Logger::shared().keyboardLogger.info(QStringLiteral("⌨️ Watching keyboard: ") + keyboard.name);
        addInput(std::move(keyboard.fd), true, keyboard.path);
    }
    return static_cast<int>(keyboards.size());
}

void EvdevModifierEventSource::watchForNewKeyboards()
{
    m_deviceWatcher = std::make_unique<QFileSystemWatcher>(QStringList{inputDirectory});
    connect(m_deviceWatcher.get(), &QFileSystemWatcher::directoryChanged, this, [this] {
        // A new node becomes readable only once udev has set its group, shortly after it appears.
        for (const int delayMs : {500, 2000})
            QTimer::singleShot(delayMs, this, [this] { openNewKeyboards(); });
    });
}

bool EvdevModifierEventSource::anyReadableKeyboard(ModifierKey dictationKey)
{
    return !openReadableKeyboards(dictationKey).empty();
}

} // namespace tolvane
