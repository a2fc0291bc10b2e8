#include "NativeFFT.h"

#include <cmath>
#include <cstdint>
#include <memory>

namespace crv
{

namespace
{
    // The twiddles of every stage of one size and direction, by the same recurrence from 1 as
    // computing them afresh for every block: kept, they are the very values each block would
    // compute. Stage length 2h starts at index h - 1 (re, im interleaved); with the bit-reversal
    // swaps of the size.
    struct Plan
    {
        size_t n = 0;
        bool inverse = false;
        std::vector<double> twiddles;
        std::vector<std::pair<uint32_t, uint32_t>> swaps;

        Plan (size_t size, bool inverseTransform) : n (size), inverse (inverseTransform)
        {
            constexpr double twoPi = 6.283185307179586476925286766559;

            for (size_t i = 1, j = 0; i < n; ++i)
            {
                size_t bit = n >> 1;
                for (; (j & bit) != 0; bit >>= 1)
                    j ^= bit;
                j ^= bit;

                if (i < j)
                    swaps.emplace_back ((uint32_t) i, (uint32_t) j);
            }

            twiddles.resize (2 * n);
            for (size_t length = 2; length <= n; length <<= 1)
            {
                const double angle = (inverse ? twoPi : -twoPi) / (double) length;
                const double stepRe = std::cos (angle), stepIm = std::sin (angle);
                const size_t half = length / 2;
                double* tw = twiddles.data() + 2 * (half - 1);

                double twRe = 1.0, twIm = 0.0;
                for (size_t k = 0; k < half; ++k)
                {
                    tw[2 * k] = twRe;
                    tw[2 * k + 1] = twIm;
                    const double nextRe = twRe * stepRe - twIm * stepIm;
                    twIm = twRe * stepIm + twIm * stepRe;
                    twRe = nextRe;
                }
            }
        }
    };

    // The plans a thread has used, newest first; a run uses a handful of sizes.
    const Plan& planFor (size_t n, bool inverse)
    {
        static thread_local std::vector<std::unique_ptr<Plan>> plans;
        for (size_t p = 0; p < plans.size(); ++p)
            if (plans[p]->n == n && plans[p]->inverse == inverse)
            {
                if (p > 0)
                    std::swap (plans[p], plans[0]);
                return *plans[0];
            }
        constexpr size_t kept = 12;
        if (plans.size() == kept)
            plans.pop_back();
        plans.insert (plans.begin(), std::make_unique<Plan> (n, inverse));
        return *plans[0];
    }
}

void transformInPlace (std::vector<std::complex<double>>& points, bool inverse)
{
    const size_t n = points.size();

    if (n == 0 || (n & (n - 1)) != 0)
        throw FFTSizeError();

    const Plan& plan = planFor (n, inverse);

    for (const auto& [i, j] : plan.swaps)
        std::swap (points[i], points[j]);

    // Plain arithmetic rather than std::complex operator*, which calls a slow NaN-recovering
    // routine for every product.
    auto* data = reinterpret_cast<double*> (points.data());
    for (size_t length = 2; length <= n; length <<= 1)
    {
        const size_t half = length / 2;
        const double* twiddles = plan.twiddles.data() + 2 * (half - 1);

        for (size_t start = 0; start < n; start += length)
        {
            double* a = data + 2 * start;
            double* b = data + 2 * (start + half);

            for (size_t k = 0; k < half; ++k)
            {
                const double twRe = twiddles[2 * k], twIm = twiddles[2 * k + 1];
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
