#pragma once

#include <complex>
#include <stdexcept>
#include <vector>

namespace crv
{

/** Thrown for a transform length that is not a power of two. */
struct FFTSizeError : std::runtime_error
{
    FFTSizeError() : std::runtime_error ("FFT size must be a power of two") {}
};

/** In-place radix-2 complex FFT. Forward: X[k] = sum x[m] exp(-2 pi i k m / n); the inverse
    includes the 1/n factor. Throws FFTSizeError unless the size is a power of two (>= 1). */
void transformInPlace (std::vector<std::complex<double>>& points, bool inverse);

} // namespace crv
