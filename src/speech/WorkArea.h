#pragma once

#include <cstddef>

namespace tolvane::speech {

// Anonymous memory for the large scratch buffers of inference. release() hands the pages back
// to the system without unmapping, so that between uses (the encoder's buffers while the decoder
// runs) they take no resident memory; the next use finds them zeroed. Backed by transparent
// huge pages where the system allows, which makes faulting them in again cheap.
class WorkArea {
public:
    WorkArea() = default;
    ~WorkArea();
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;

    // At least `count` floats; contents are whatever the last use left, or zeros. Throws
    // std::bad_alloc when the system has no memory for it.
    float* floats(std::size_t count);
    float* data() const { return static_cast<float*>(m_data); }
    void release();

private:
    void* m_data = nullptr;
    std::size_t m_bytes = 0;
};

} // namespace tolvane::speech
