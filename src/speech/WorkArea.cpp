/*
 * Keeps one private anonymous mapping that grows on demand and whose pages can be handed back
 * without unmapping. floats replaces the mapping when more is asked for, discarding its contents.
 * release keeps the mapping, so later floats calls return the same address.
 */
#include "speech/WorkArea.h"

#include <new>
#include <sys/mman.h>

namespace tolvane::speech {

WorkArea::~WorkArea()
{
    if (m_data)
        ::munmap(m_data, m_bytes);
}

float* WorkArea::floats(std::size_t count)
{
    const std::size_t bytes = count * sizeof(float);
    // Only grows: asking for 1000 floats after 4000 returns the existing buffer unchanged.
    if (bytes > m_bytes) {
        if (m_data)
            ::munmap(m_data, m_bytes);
        // Cleared before mmap, so a failed mmap leaves an empty area that the destructor will not
        // unmap again.
        m_data = nullptr;
        m_bytes = 0;
        void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED)
            throw std::bad_alloc();
        ::madvise(data, bytes, MADV_HUGEPAGE); // a hint; refused where huge pages are off
        m_data = data;
        m_bytes = bytes;
    }
    return static_cast<float*>(m_data);
}

void WorkArea::release()
{
    // On private anonymous memory, the next access after MADV_DONTNEED finds zero-filled pages.
    if (m_data)
        ::madvise(m_data, m_bytes, MADV_DONTNEED);
}

} // namespace tolvane::speech
