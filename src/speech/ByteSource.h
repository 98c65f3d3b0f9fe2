#pragma once

#include "speech/SpeechError.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tolvane::speech {

// Random-access bytes of a model (a file read with pread, or memory for tests and fuzzing).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Copies exactly destination.size() bytes at offset; the caller has checked the range.
    virtual void read(uint64_t offset, std::span<std::byte> destination) const = 0;
};

class FileByteSource final : public ByteSource {
public:
    explicit FileByteSource(const std::string& path); // throws SpeechError
    ~FileByteSource() override;
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;

    uint64_t size() const override { return m_size; }
    void read(uint64_t offset, std::span<std::byte> destination) const override;

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    std::string m_path;
};

class MemoryByteSource final : public ByteSource {
public:
    explicit MemoryByteSource(std::span<const std::byte> bytes) : m_bytes(bytes) {}
    uint64_t size() const override { return m_bytes.size(); }
    void read(uint64_t offset, std::span<std::byte> destination) const override;

private:
    std::span<const std::byte> m_bytes;
};

// Sequential reader whose every read is checked against the end of the source, so a
// truncated or lying file ends in a SpeechError naming the field, never a wild read.
class BoundedReader {
public:
    explicit BoundedReader(const ByteSource& source) : m_source(source) {}

    uint64_t position() const { return m_position; }
    uint64_t remaining() const { return m_source.size() - m_position; }
    bool atEnd() const { return m_position >= m_source.size(); }

    int32_t readI32(const std::string& what);
    uint32_t readU32(const std::string& what);
    void readBytes(std::span<std::byte> destination, const std::string& what);
    void require(uint64_t bytes, const std::string& what) const;

private:
    const ByteSource& m_source;
    uint64_t m_position = 0;
};

} // namespace tolvane::speech
