#pragma once

#include <linux/input.h>

#include <cstdint>
#include <vector>

namespace tolvane::test {

// Recorded evdev input, as a keyboard device hands it out: key records closed by a report.
inline input_event inputRecord(std::uint16_t type, std::uint16_t code, std::int32_t value)
{
    input_event event{};
    event.time.tv_sec = 1700000000;
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}
inline input_event keyDown(std::uint16_t code) { return inputRecord(EV_KEY, code, 1); }
inline input_event keyUp(std::uint16_t code) { return inputRecord(EV_KEY, code, 0); }
inline input_event keyRepeat(std::uint16_t code) { return inputRecord(EV_KEY, code, 2); }
inline input_event scan(std::int32_t scancode) { return inputRecord(EV_MSC, MSC_SCAN, scancode); }
inline input_event report() { return inputRecord(EV_SYN, SYN_REPORT, 0); }
inline input_event dropped() { return inputRecord(EV_SYN, SYN_DROPPED, 0); }

using InputRecords = std::vector<input_event>;

} // namespace tolvane::test
