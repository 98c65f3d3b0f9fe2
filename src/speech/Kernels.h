#pragma once

#include "speech/ThreadPool.h"
#include "speech/WhisperModel.h"

#include <cstddef>
#include <cstdint>

namespace tolvane::speech::kernels {

// OpenBLAS runs single-threaded; the pool splits the work instead, so that no two thread
// teams compete for the two cores.
void useSingleThreadedBlas();

// C[m x n] = A[m x k] * W^T + bias, W row-major [n x k] (a linear layer's weight). Rows of A
// are split across the pool. ldc is the row stride of C.
void linear(ThreadPool& pool, const float* a, int m, int k, const MatrixF32& w, const float* bias, float* c, int ldc);
// Same with f16 weights: matrix-vector products for a few rows, else converted blocks and sgemm.
void linear(ThreadPool& pool, const float* a, int m, int k, const MatrixF16& w, const float* bias, float* c, int ldc);

// Layer normalisation of each row (eps 1e-5, as Whisper's LayerNorm).
void layerNorm(const float* x, int rows, int width, const LayerNormWeights& norm, float* out);
// Exact GELU (the erf form), in place.
void gelu(float* x, std::size_t count);
// Softmax of one row, in place.
void softmax(float* x, int count);
// exp of every element, in place (accurate to about 2 ulp).
void expInPlace(float* x, std::size_t count);

float dotF16(const uint16_t* a, const float* b, int count);
// y += alpha * x (x in f16).
void axpyF16(float alpha, const uint16_t* x, float* y, int count);
void toHalf(const float* x, uint16_t* out, std::size_t count);

} // namespace tolvane::speech::kernels
