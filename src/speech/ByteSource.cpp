#include "speech/ByteSource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::speech {

FileByteSource::FileByteSource(const std::string& path) : m_path(path)
{
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        const int error = errno;
        throw SpeechError(error == ENOENT ? SpeechError::Kind::fileNotFound : SpeechError::Kind::fileUnreadable,
                          "cannot open model file " + path + ": " + std::strerror(error));
    }
    struct stat status {};
    if (::fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(m_fd);
        m_fd = -1;
        throw SpeechError(SpeechError::Kind::fileUnreadable, "model path is not a regular file: " + path);
    }
    m_size = static_cast<uint64_t>(status.st_size);
}

FileByteSource::~FileByteSource()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void FileByteSource::read(uint64_t offset, std::span<std::byte> destination) const
{
    std::size_t done = 0;
    while (done < destination.size()) {
        const ssize_t n = ::pread(m_fd, destination.data() + done, destination.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw SpeechError(SpeechError::Kind::fileUnreadable,
                              "reading model file " + m_path + " failed" + (n < 0 ? std::string(": ") + std::strerror(errno) : std::string(" (file shrank)")));
        done += static_cast<std::size_t>(n);
    }
}

void MemoryByteSource::read(uint64_t offset, std::span<std::byte> destination) const
{
    std::memcpy(destination.data(), m_bytes.data() + offset, destination.size());
}

void BoundedReader::require(uint64_t bytes, const std::string& what) const
{
    if (bytes > remaining())
        throw SpeechError(SpeechError::Kind::truncated,
                          "model file is truncated: " + what + " needs " + std::to_string(bytes) + " bytes at offset "
                              + std::to_string(m_position) + " but only " + std::to_string(remaining()) + " remain");
}

void BoundedReader::readBytes(std::span<std::byte> destination, const std::string& what)
{
    require(destination.size(), what);
    m_source.read(m_position, destination);
    m_position += destination.size();
}

int32_t BoundedReader::readI32(const std::string& what)
{
    int32_t value;
    readBytes(std::as_writable_bytes(std::span(&value, 1)), what);
    return value;
}

uint32_t BoundedReader::readU32(const std::string& what)
{
    uint32_t value;
    readBytes(std::as_writable_bytes(std::span(&value, 1)), what);
    return value;
}

} // namespace tolvane::speech
