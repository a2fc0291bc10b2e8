#include "NativeFFT.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#if defined(__SSE2__) || defined(_M_X64)
    #include <emmintrin.h>
    #define CORVANE_FFT_SSE2 1
#endif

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

            twiddles.resize (4 * n);
            for (size_t length = 2; length <= n; length <<= 1)
            {
                const double angle = (inverse ? twoPi : -twoPi) / (double) length;
                const double stepRe = std::cos (angle), stepIm = std::sin (angle);
                const size_t half = length / 2;
                double* tw = twiddles.data() + 4 * (half - 1);

                double twRe = 1.0, twIm = 0.0;
                for (size_t k = 0; k < half; ++k)
                {
                    tw[4 * k] = twRe;
                    tw[4 * k + 1] = twRe;
                    tw[4 * k + 2] = -twIm;
                    tw[4 * k + 3] = twIm;
                    const double nextRe = twRe * stepRe - twIm * stepIm;
                    twIm = twRe * stepIm + twIm * stepRe;
                    twRe = nextRe;
                }
            }
        }
    };

    // a, b = a + w b, a - w b, with the twiddle w as (re, re, -im, im): t = (re br - im bi,
    // re bi + im br), each product and sum as written. Plain arithmetic rather than std::complex
    // operator*, which calls a slow NaN-recovering routine for every product.
    inline void butterfly (double* a, double* b, const double* w)
    {
#if CORVANE_FFT_SSE2
        const __m128d bv = _mm_loadu_pd (b), av = _mm_loadu_pd (a);
        const __m128d swapped = _mm_shuffle_pd (bv, bv, 1);
        const __m128d t = _mm_add_pd (_mm_mul_pd (_mm_loadu_pd (w), bv), _mm_mul_pd (_mm_loadu_pd (w + 2), swapped));
        _mm_storeu_pd (b, _mm_sub_pd (av, t));
        _mm_storeu_pd (a, _mm_add_pd (av, t));
#else
        const double bRe = b[0], bIm = b[1];
        const double aRe = a[0], aIm = a[1];
        const double tRe = w[0] * bRe + w[2] * bIm;
        const double tIm = w[1] * bIm + w[3] * bRe;
        b[0] = aRe - tRe;
        b[1] = aIm - tIm;
        a[0] = aRe + tRe;
        a[1] = aIm + tIm;
#endif
    }

    // One plan per size and direction for the whole process, built by whichever thread first
    // needs it and kept to the end: plans never change once built, so any thread may read them,
    // and no thread-local object with a destructor is left to a thread's exit (the Windows
    // runtime can run such destructors after the thread's storage is gone).
    const Plan& planFor (size_t n, bool inverse)
    {
        static std::atomic<const Plan*> plans[2][64] {};
        size_t log2 = 0;
        while (((size_t) 1 << log2) < n)
            ++log2;
        auto& slot = plans[inverse ? 1 : 0][log2];

        if (const Plan* kept = slot.load (std::memory_order_acquire))
            return *kept;

        auto built = std::make_unique<Plan> (n, inverse);
        const Plan* expected = nullptr;
        if (slot.compare_exchange_strong (expected, built.get(), std::memory_order_acq_rel))
            return *built.release();
        return *expected;   // another thread built the same plan first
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

    // Two stages at a time: each group of four points goes through both stages' butterflies
    // while it is in registers. Every butterfly still takes the same inputs and twiddle as in
    // one stage after the other, so the values are the same.
    auto* data = reinterpret_cast<double*> (points.data());
    size_t half = 1;
    for (; 4 * half <= n; half *= 4)
    {
        const double* inner = plan.twiddles.data() + 4 * (half - 1);       // stage length 2 half
        const double* outer = plan.twiddles.data() + 4 * (2 * half - 1);   // stage length 4 half
        for (size_t start = 0; start < n; start += 4 * half)
        {
            double* x = data + 2 * start;
            for (size_t k = 0; k < half; ++k)
            {
                double* p0 = x + 2 * k;
                double* p1 = p0 + 2 * half;
                double* p2 = p1 + 2 * half;
                double* p3 = p2 + 2 * half;
                butterfly (p0, p1, inner + 4 * k);
                butterfly (p2, p3, inner + 4 * k);
                butterfly (p0, p2, outer + 4 * k);
                butterfly (p1, p3, outer + 4 * (k + half));
            }
        }
    }
    if (2 * half == n)   // an odd number of stages: the last one alone
    {
        const double* twiddles = plan.twiddles.data() + 4 * (half - 1);
        for (size_t k = 0; k < half; ++k)
            butterfly (data + 2 * k, data + 2 * (k + half), twiddles + 4 * k);
    }

    if (inverse)
    {
        const double scale = 1.0 / (double) n;
        for (auto& p : points)
            p *= scale;
    }
}

} // namespace crv
