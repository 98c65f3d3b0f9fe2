// libFuzzer entry point for the model loader: any input must either load or fail with a
// SpeechError; a crash, a sanitizer report or another exception (bad_alloc included) is a bug.
#include "speech/ByteSource.h"
#include "speech/SpeechError.h"
#include "speech/WhisperModel.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const tolvane::speech::MemoryByteSource source(std::as_bytes(std::span(data, size)));
    try {
        tolvane::speech::WhisperModel::load(source);
    } catch (const tolvane::speech::SpeechError&) {
    }
    return 0;
}
