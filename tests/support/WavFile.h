#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::test {

// The bytes of a 16-bit PCM WAV file: a header declaring `rate` and `channels`, then `data` as its
// samples. The header says whatever the test asks, which is how tests build files that lie.
inline std::string pcmWav(uint32_t rate, uint16_t channels, std::string_view data)
{
    std::string out;
    auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }; // little-endian hosts
    auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    out += "RIFF";
    u32(static_cast<uint32_t>(36 + data.size()));
    out += "WAVEfmt ";
    u32(16);
    u16(1); // PCM
    u16(channels);
    u32(rate);
    u32(rate * 2 * channels);
    u16(static_cast<uint16_t>(2 * channels));
    u16(16);
    out += "data";
    u32(static_cast<uint32_t>(data.size()));
    out += data;
    return out;
}

} // namespace tolvane::test
