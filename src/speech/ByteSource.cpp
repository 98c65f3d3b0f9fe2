#include "speech/ByteSource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::speech {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

FileByteSource::FileByteSource(const std::string& path)
{
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        throw SpeechError(error == ENOENT ? SpeechError::Kind::fileNotFound : SpeechError::Kind::fileUnreadable,
                          "cannot open model file " + path + ": " + std::strerror(error));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw SpeechError(SpeechError::Kind::fileUnreadable, "model path is not a regular file: " + path);
    m_size = static_cast<uint64_t>(status.st_size);
    if (m_size == 0)
        return; // nothing to map; the loader reports the missing magic number
    void* address = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED)
        throw SpeechError(SpeechError::Kind::fileUnreadable, "cannot map model file " + path + ": " + std::strerror(errno));
    const std::size_t length = m_size;
    m_bytes = std::shared_ptr<const std::byte>(static_cast<const std::byte*>(address),
                                               [length](const std::byte* p) { ::munmap(const_cast<std::byte*>(p), length); });
}

MemoryByteSource::MemoryByteSource(std::span<const std::byte> bytes) : m_size(bytes.size())
{
    auto copy = std::make_shared_for_overwrite<std::byte[]>(bytes.size());
    if (!bytes.empty())
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    m_bytes = std::shared_ptr<const std::byte>(copy, copy.get());
}

void BoundedReader::require(uint64_t count, const char* what) const
{
    if (count > remaining())
        throw SpeechError(SpeechError::Kind::truncated,
                          std::string("model file is truncated: ") + what + " needs " + std::to_string(count) + " bytes at offset "
                              + std::to_string(m_position) + " but only " + std::to_string(remaining()) + " remain");
}

const std::byte* BoundedReader::take(uint64_t count, const char* what)
{
    require(count, what);
    const std::byte* start = m_bytes + m_position;
    m_position += count;
    return start;
}

int32_t BoundedReader::readI32(const char* what)
{
    int32_t value;
    std::memcpy(&value, take(4, what), 4);
    return value;
}

uint32_t BoundedReader::readU32(const char* what)
{
    uint32_t value;
    std::memcpy(&value, take(4, what), 4);
    return value;
}

} // namespace tolvane::speech
