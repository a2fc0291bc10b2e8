// The native transform against the textbook radix-2 transform that the module's own Lua
// transform is (its twiddles by the recurrence from 1 in every block, one stage after another):
// every value the same to the last bit, whatever the order the native one works in.

#include "NativeFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

using namespace crv;

namespace
{

void textbookTransform (std::vector<std::complex<double>>& points, bool inverse)
{
    const size_t n = points.size();
    for (size_t i = 0, j = 0; i + 1 < n; ++i)
    {
        if (i < j)
            std::swap (points[i], points[j]);
        size_t bit = n >> 1;
        while ((j & bit) != 0)
        {
            j ^= bit;
            bit >>= 1;
        }
        j |= bit;
    }
    const double pi = 3.141592653589793238462643383279502884;
    for (size_t d = 2; d <= n; d *= 2)
    {
        const size_t half = d / 2;
        const double angle = (inverse ? 2 : -2) * pi / (double) d;
        const double sr = std::cos (angle), si = std::sin (angle);
        for (size_t base = 0; base < n; base += d)
        {
            double wr = 1.0, wi = 0.0;
            for (size_t a = base; a < base + half; ++a)
            {
                const size_t b = a + half;
                const double br = points[b].real(), bi = points[b].imag();
                const double tr = wr * br - wi * bi, ti = wr * bi + wi * br;
                const double ar = points[a].real(), ai = points[a].imag();
                points[a] = { ar + tr, ai + ti };
                points[b] = { ar - tr, ai - ti };
                const double next = wr * sr - wi * si;
                wi = wr * si + wi * sr;
                wr = next;
            }
        }
    }
    if (inverse)
        for (auto& p : points)
            p = { p.real() / (double) n, p.imag() / (double) n };
}

uint64_t bitsOf (double value)
{
    uint64_t bits;
    std::memcpy (&bits, &value, sizeof bits);
    return bits;
}

/** Values of one kind: speech-like noise, or with signed zeros, tiny and huge values mixed in. */
std::vector<std::complex<double>> signal (size_t n, int kind, unsigned seed)
{
    std::mt19937 random (seed);
    std::normal_distribution<double> normal;
    const double specials[] = { 0.0, -0.0, 1e-310, -4.9e-324, 1e300, -1e-300, 1.0, -1.0 };
    std::vector<std::complex<double>> points (n);
    for (size_t k = 0; k < n; ++k)
    {
        double re = normal (random), im = kind == 2 ? 0.0 : normal (random);
        if (kind == 1 && random() % 3 == 0)
            re = specials[random() % 8], im = specials[random() % 8];
        points[k] = { re, im };
    }
    return points;
}

} // namespace

TEST (NativeTransform, EveryValueIsTheTextbookTransformsToTheLastBit)
{
    // Sizes with an odd and an even number of stages, both directions; real input (the packed
    // frames of the renderer are often real); every size visited twice, the second time through
    // the plan kept from the first.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t n = 1; n <= 32768; n *= 2)
            for (bool inverse : { false, true })
                for (int kind : { 0, 1, 2 })
                {
                    SCOPED_TRACE (testing::Message() << "n " << n << (inverse ? " inverse" : " forward") << ", kind " << kind);
                    auto expected = signal (n, kind, (unsigned) (n * 7 + (size_t) kind));
                    auto actual = expected;
                    textbookTransform (expected, inverse);
                    transformInPlace (actual, inverse);
                    size_t differing = 0, first = n;
                    for (size_t k = 0; k < n; ++k)
                        if (bitsOf (actual[k].real()) != bitsOf (expected[k].real())
                            || bitsOf (actual[k].imag()) != bitsOf (expected[k].imag()))
                        {
                            ++differing;
                            first = std::min (first, k);
                        }
                    EXPECT_EQ (differing, 0u) << "first at " << first;
                }
}

TEST (NativeTransform, RefusesSizesThatAreNotPowersOfTwo)
{
    for (size_t n : { 0, 3, 6, 12, 1000 })
    {
        std::vector<std::complex<double>> points (n, { 1.0, 0.0 });
        EXPECT_THROW (transformInPlace (points, false), FFTSizeError) << n;
    }
}
