/*
 * Transforms a vector of complex points in place in three steps: the points are reordered by
 * bit-reversed index, combined in stages of doubling block length, and scaled by 1/n for the
 * inverse. The stages rely on the reordering, so the steps cannot change places. The twiddle table
 * belongs to the calling thread, so transforms on different threads share no state.
 */
#include "NativeFFT.h"

#include <cmath>

namespace crv
{

void transformInPlace (std::vector<std::complex<double>>& points, bool inverse)
{
    const size_t n = points.size();

    if (n == 0 || (n & (n - 1)) != 0)
        throw FFTSizeError();

    // j counts along with i but carries from the top bit down: for n = 8 it runs 4, 2, 6, 1, 5, 3,
    // 7 while i runs 1 to 7. Swapping only where i < j moves each pair once; without the test the
    // second visit would undo the first.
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

    // The twiddles of a stage, by the same recurrence from 1 for every block: computed once per
    // stage, they are the very values each block would compute.
    static thread_local std::vector<double> twiddles;
    twiddles.resize (n);

    for (size_t length = 2; length <= n; length <<= 1)
    {
        const double angle = (inverse ? twoPi : -twoPi) / (double) length;
        const double stepRe = std::cos (angle), stepIm = std::sin (angle);
        const size_t half = length / 2;

        {
            double twRe = 1.0, twIm = 0.0;
            for (size_t k = 0; k < half; ++k)
            {
                twiddles[2 * k] = twRe;
                twiddles[2 * k + 1] = twIm;
                const double nextRe = twRe * stepRe - twIm * stepIm;
                twIm = twRe * stepIm + twIm * stepRe;
                twRe = nextRe;
            }
        }

        // Plain arithmetic rather than std::complex operator*, which calls a slow
        // NaN-recovering routine for every product.
        auto* data = reinterpret_cast<double*> (points.data());
        for (size_t start = 0; start < n; start += length)
        {
            double* a = data + 2 * start;
            double* b = data + 2 * (start + half);

            for (size_t k = 0; k < half; ++k)
            {
                const double twRe = twiddles[2 * k], twIm = twiddles[2 * k + 1];
                // Both inputs are copied before the writes, since the outputs replace them in the
                // same slots.
                const double bRe = b[2 * k], bIm = b[2 * k + 1];
                const double aRe = a[2 * k], aIm = a[2 * k + 1];
                const double tRe = twRe * bRe - twIm * bIm;
                const double tIm = twRe * bIm + twIm * bRe;
                b[2 * k] = aRe - tRe;
                b[2 * k + 1] = aIm - tIm;
                a[2 * k] = aRe + tRe;
                a[2 * k + 1] = aIm + tIm;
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
