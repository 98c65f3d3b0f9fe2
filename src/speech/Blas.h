#pragma once

#include <memory>
#include <string>
#include <thread>

// Matrix products through OpenBLAS, loaded at first use with the kernels chosen from this
// processor's features (KernelChoice.h). OpenBLAS picks its kernels once, when it is loaded, from
// OPENBLAS_CORETYPE or else its own table of processor models, and that table runs SSE3 kernels on
// models newer than the library. So the library is not linked but opened here after the choice,
// single-threaded, since the callers split the work across their own threads.
namespace tolvane::speech::blas {

// Loads the library if it is not loaded yet; throws SpeechError (libraryUnavailable) when it
// cannot be. Called by the encoder and decoder; a program may call it early, before it starts
// threads, since loading sets environment variables for a moment.
void load();

// Loads the library on another thread while the caller goes on with work that sets no
// environment variable (a command's start-up: the audio check and the model). The variables the
// library reads are set on the caller's thread when this is made and put back when it is
// destroyed, which first waits for the loading. A failure shows again at the next load().
class BackgroundLoad {
public:
    BackgroundLoad();
    ~BackgroundLoad();
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

private:
    struct Environment;
    std::unique_ptr<Environment> m_environment;
    std::thread m_thread;
};

// C[m x n] = alpha * A[m x k] * B + beta * C, row-major; B is [k x n], or [n x k] used
// transposed when transposeB is set.
void sgemm(bool transposeB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
           float* c, int ldc);

// The kernels the loaded library reports it runs ("SkylakeX", "Haswell", ...).
std::string coreName();

} // namespace tolvane::speech::blas
