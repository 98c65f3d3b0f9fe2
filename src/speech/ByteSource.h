#pragma once

#include "speech/SpeechError.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tolvane::speech {

// The bytes of a model: a file mapped read-only, or a copy of memory (tests and fuzzing). The
// weights are used where they lie, so a loaded model shares ownership of the bytes.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // All size() bytes, alive for as long as any copy of the pointer (empty: may be null).
    virtual std::shared_ptr<const std::byte> bytes() const = 0;
    // Whether the bytes are a read-only file mapping, whose pages can be dropped from memory and
    // read again from the file.
    virtual bool mapsFile() const { return false; }
};

// Maps the file, so that loading costs no copy and the weights' pages are shared with the page
// cache. The file must not be truncated while mapped (model files are replaced by rename).
class FileByteSource final : public ByteSource {
public:
    explicit FileByteSource(const std::string& path); // throws SpeechError

    uint64_t size() const override { return m_size; }
    std::shared_ptr<const std::byte> bytes() const override { return m_bytes; }
    bool mapsFile() const override { return true; }

private:
    uint64_t m_size = 0;
    std::shared_ptr<const std::byte> m_bytes;
};

class MemoryByteSource final : public ByteSource {
public:
    explicit MemoryByteSource(std::span<const std::byte> bytes);

    uint64_t size() const override { return m_size; }
    std::shared_ptr<const std::byte> bytes() const override { return m_bytes; }

private:
    uint64_t m_size = 0;
    std::shared_ptr<const std::byte> m_bytes;
};

// Sequential reader whose every read is checked against the end of the bytes, so a truncated or
// lying file ends in a SpeechError naming the field, never a wild read. `what` names the field
// for that error; it is only built into a message when the check fails.
class BoundedReader {
public:
    BoundedReader(const std::byte* bytes, uint64_t size) : m_bytes(bytes), m_size(size) {}

    uint64_t position() const { return m_position; }
    uint64_t remaining() const { return m_size - m_position; }
    bool atEnd() const { return m_position >= m_size; }

    int32_t readI32(const char* what);
    uint32_t readU32(const char* what);
    // The next `count` bytes, in place.
    const std::byte* take(uint64_t count, const char* what);
    void require(uint64_t count, const char* what) const;
    // The same with a message built by the caller (for fields with an index or name).
    void require(uint64_t count, const std::string& what) const { require(count, what.c_str()); }

private:
    const std::byte* m_bytes;
    uint64_t m_size;
    uint64_t m_position = 0;
};

} // namespace tolvane::speech
