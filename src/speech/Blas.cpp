#include "speech/Blas.h"

#include "speech/KernelChoice.h"
#include "speech/SpeechError.h"

#include <cblas.h>
#include <cstdlib>
#include <dlfcn.h>
#include <optional>

namespace tolvane::speech::blas {

namespace {

// Sets an environment variable for the lifetime of this object, then puts back the user's value.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* previous = std::getenv(name))
            m_previous = previous;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentOverride()
    {
        if (m_previous)
            ::setenv(m_name, m_previous->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_previous;
};

struct Library {
    decltype(&cblas_sgemm) sgemm = nullptr;
    decltype(&openblas_get_corename) coreName = nullptr;
};

template <typename Function>
Function symbol(void* handle, const char* name)
{
    void* address = ::dlsym(handle, name);
    if (!address)
        throw SpeechError(SpeechError::Kind::libraryUnavailable, std::string("OpenBLAS lacks ") + name);
    return reinterpret_cast<Function>(address);
}

// What the library reads from the environment when it is loaded: the kernels chosen here, one thread.
struct LoadEnvironment {
    LoadEnvironment()
    {
        const std::string& coreType = kernels::kernelChoice().blasCoreType;
        if (!coreType.empty())
            kernels.emplace("OPENBLAS_CORETYPE", coreType);
    }
    std::optional<EnvironmentOverride> kernels;
    EnvironmentOverride threads{"OPENBLAS_NUM_THREADS", "1"};
};

// The library stays loaded for the life of the process, as a linked one would. Without
// `environmentSet` the environment is set for the loading here.
Library open(bool environmentSet)
{
    void* handle = nullptr;
    {
        std::optional<LoadEnvironment> environment;
        if (!environmentSet)
            environment.emplace();
        handle = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle)
        throw SpeechError(SpeechError::Kind::libraryUnavailable, std::string("cannot load OpenBLAS: ") + ::dlerror());
    Library library;
    library.sgemm = symbol<decltype(library.sgemm)>(handle, "cblas_sgemm");
    library.coreName = symbol<decltype(library.coreName)>(handle, "openblas_get_corename");
    symbol<decltype(&openblas_set_num_threads)>(handle, "openblas_set_num_threads")(1);
    return library;
}

// A failed load throws out of the initialisation, so the next call tries again.
const Library& library(bool environmentSet = false)
{
    static const Library loaded = open(environmentSet);
    return loaded;
}

} // namespace

void load() { library(); }

struct BackgroundLoad::Environment : LoadEnvironment {};

BackgroundLoad::BackgroundLoad()
    : m_environment(std::make_unique<Environment>())
    , m_thread([] {
        try {
            library(true);
        } catch (const SpeechError&) {
        }
    })
{
}

BackgroundLoad::~BackgroundLoad() { m_thread.join(); }

void sgemm(bool transposeB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
           float* c, int ldc)
{
    library().sgemm(CblasRowMajor, CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans, m, n, k, alpha, a, lda, b, ldb, beta, c,
                    ldc);
}

std::string coreName() { return library().coreName(); }

} // namespace tolvane::speech::blas
