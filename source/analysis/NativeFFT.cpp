#include "NativeFFT.h"

#include <cmath>

namespace crv
{

void transformInPlace (std::vector<std::complex<double>>& points, bool inverse)
{
    const size_t n = points.size();

    if (n == 0 || (n & (n - 1)) != 0)
        throw FFTSizeError();

    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;

        if (i < j)
            std::swap (points[i], points[j]);
    }

    constexpr double twoPi = 6.283185307179586476925286766559;

    for (size_t length = 2; length <= n; length <<= 1)
    {
        const double angle = (inverse ? twoPi : -twoPi) / (double) length;
        const double stepRe = std::cos (angle), stepIm = std::sin (angle);
        const size_t half = length / 2;

        // Plain arithmetic rather than std::complex operator*, which calls a slow
        // NaN-recovering routine for every product.
        for (size_t start = 0; start < n; start += length)
        {
            double twRe = 1.0, twIm = 0.0;

            for (size_t k = 0; k < half; ++k)
            {
                auto& a = points[start + k];
                auto& b = points[start + k + half];
                const double tRe = twRe * b.real() - twIm * b.imag();
                const double tIm = twRe * b.imag() + twIm * b.real();
                b = { a.real() - tRe, a.imag() - tIm };
                a = { a.real() + tRe, a.imag() + tIm };
                const double nextRe = twRe * stepRe - twIm * stepIm;
                twIm = twRe * stepIm + twIm * stepRe;
                twRe = nextRe;
            }
        }
    }

    if (inverse)
    {
        const double scale = 1.0 / (double) n;
        for (auto& p : points)
            p *= scale;
    }
}

} // namespace crv
