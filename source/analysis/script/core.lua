-- Corvane analysis module: the core module C (transforms, conditioning,
-- correlation, peak picking, Welch spectra and spectral metrics).
--
-- Arrays are 1-based, except correlation curves, which are indexed by integer
-- lag from -L to +L; lag l compares primary sample k with target sample k + l,
-- so a positive lag means the target lags the primary.
--
-- Work arrays, twiddle tables and tapers are cached per size for the life of
-- the interpreter, which is one run. The hot paths (C.ncc, C.welch_add) work
-- only in those caches; the functions that hand spectra back to a caller
-- (C.real_fft) return fresh arrays, so callers may keep them.

C = (function()
  local C = {}

  local abs, sqrt, floor, exp = math.abs, math.sqrt, math.floor, math.exp
  local sin, cos, atan = math.sin, math.cos, math.atan
  local min, max, huge = math.min, math.max, math.huge
  local tointeger, sort = math.tointeger, table.sort

  local EPS = 1e-24
  local pi = math.pi

  C.EPS = EPS

  -- Speech bands [lo, hi) in Hz and their weights ("Boom + Lav").
  C.bands = {
    { 20, 80 }, { 80, 150 }, { 150, 300 }, { 300, 600 }, { 600, 1200 },
    { 1200, 2500 }, { 2500, 5000 }, { 5000, 10000 }, { 10000, 20000 },
  }
  C.band_weights = { 0, 0.1, 0.5, 1, 1.4, 1.4, 1.2, 0.3, 0 }

  local function clamp(x, a, b)
    return min(b, max(a, x))
  end
  C.clamp = clamp

  function C.finite(x)
    return type(x) == "number" and x == x and x > -huge and x < huge
  end

  function C.copy(t)
    local r = {}
    for k, v in pairs(t) do r[k] = v end
    return r
  end

  local function median(a)
    local n = #a
    if n == 0 then return 0 end
    local s = table.move(a, 1, n, 1, {})
    sort(s)
    local h = n // 2
    if n % 2 == 1 then return s[h + 1] end
    return (s[h] + s[h + 1]) / 2
  end
  C.median = median

  local function pow2(n)
    local p = 1
    while p < n do p = p * 2 end
    return p
  end
  C.pow2 = pow2

  -- n as an integer power of two of at least 2, or nil.
  local function pow2_length(n)
    n = tointeger(n)
    if n == nil or n < 2 or n & (n - 1) ~= 0 then return nil end
    return n
  end

  ---------------------------------------------------------------------------
  -- Complex FFT

  local backend = nil
  C.fft_backend = "lua"

  function C.set_fft_backend(fn, name)
    backend = fn
    C.fft_backend = name
  end

  -- Native kernels that compute exactly what the Lua loops below compute
  -- (activity, fold, filter, normalise, peaks, pool_shifts, pool_curve); the loops remain for interpreters without them.
  local kernels = {}
  function C.set_kernels(k)
    kernels = k or {}
  end

  -- Radix-2 transform for the sizes the backend does not take (below 4 or
  -- above 32768 points) and for use before a backend is installed; it
  -- computes the same way as the native one.
  local function lua_fft(re, im, inverse)
    local n = #re
    if n == 0 or n & (n - 1) ~= 0 then error("FFT size must be a power of two") end
    for k = 1, n do
      if im[k] == nil then im[k] = 0.0 end
    end
    local j = 0
    for i = 0, n - 2 do
      if i < j then
        re[i + 1], re[j + 1] = re[j + 1], re[i + 1]
        im[i + 1], im[j + 1] = im[j + 1], im[i + 1]
      end
      local bit = n >> 1
      while j & bit ~= 0 do
        j = j ~ bit
        bit = bit >> 1
      end
      j = j | bit
    end
    local d = 2
    while d <= n do
      local half = d >> 1
      local ang = (inverse and 2 or -2) * pi / d
      local sr, si = cos(ang), sin(ang)
      for base = 1, n, d do
        local wr, wi = 1.0, 0.0
        for a = base, base + half - 1 do
          local b = a + half
          local br, bi = re[b], im[b]
          local tr, ti = wr * br - wi * bi, wr * bi + wi * br
          local ar, ai = re[a], im[a]
          re[a], im[a] = ar + tr, ai + ti
          re[b], im[b] = ar - tr, ai - ti
          wr, wi = wr * sr - wi * si, wr * si + wi * sr
        end
      end
      d = d * 2
    end
    if inverse then
      for k = 1, n do
        re[k] = re[k] / n
        im[k] = im[k] / n
      end
    end
  end

  -- Whether C.fft gives n points to the backend: a kernel that transforms
  -- natively computes what C.fft computes only then.
  local function on_backend(n)
    return backend ~= nil and n >= 4 and n <= 32768
  end
  C.fft_on_backend = on_backend

  local function fft(re, im, inverse, progress)
    local n = #re
    if on_backend(n) then
      backend(re, im, inverse and true or false)
    else
      lua_fft(re, im, inverse)
    end
    if progress then progress("FFT") end
    return re, im
  end
  C.fft = fft

  ---------------------------------------------------------------------------
  -- Per-run caches

  -- cos and sin of -2 pi k / n, k = 0 .. n/2 - 1 (element k + 1).
  local twiddles = {}
  local function twiddle(n)
    local t = twiddles[n]
    if t == nil then
      local c, s = {}, {}
      for k = 0, n // 2 - 1 do
        local a = -2 * pi * k / n
        c[k + 1], s[k + 1] = cos(a), sin(a)
      end
      t = { c, s }
      if n <= 32768 then twiddles[n] = t end
    end
    return t[1], t[2]
  end

  local function zeros(n)
    local t = {}
    for k = 1, n do t[k] = 0.0 end
    return t
  end

  -- Four work arrays of exactly m elements: the native transform takes its
  -- size from the raw length, so these must never grow.
  local complex_work = {}
  local function work(m)
    local w = complex_work[m]
    if w == nil then
      w = { zeros(m), zeros(m), zeros(m), zeros(m) }
      complex_work[m] = w
    end
    return w[1], w[2], w[3], w[4]
  end

  -- Plain arrays that a hot path refills on every call, by role and length.
  local scratch = {}
  local function buffer(role, n)
    local byLength = scratch[role]
    if byLength == nil then
      byLength = {}
      scratch[role] = byLength
    end
    local b = byLength[n]
    if b == nil then
      b = zeros(n)
      byLength[n] = b
    end
    return b
  end

  ---------------------------------------------------------------------------
  -- Real FFT by packing two samples per complex point

  -- Bins 0 .. n/2 of the real n-point signal whose samples are already packed
  -- into zr, zi (n/2 points), into re, im at elements 1 .. n/2 + 1. zr, zi are
  -- transformed in place.
  local function half_spectrum(zr, zi, n, re, im, progress)
    local h = n // 2
    fft(zr, zi, false, progress)
    local tc, ts = twiddle(n)
    for k = 0, h - 1 do
      local a = k + 1
      local m = (h - k) % h + 1
      local ar, ai, mr, mi = zr[a], zi[a], zr[m], zi[m]
      local er, ei = (ar + mr) / 2, (ai - mi) / 2
      local odr, odi = (ai + mi) / 2, (mr - ar) / 2
      local c, s = tc[a], ts[a]
      re[a] = er + c * odr - s * odi
      im[a] = ei + c * odi + s * odr
    end
    re[h + 1] = zr[1] - zi[1]
    im[h + 1] = 0.0
    im[1] = 0.0
  end

  function C.real_fft(x, n, progress)
    n = pow2_length(n or #x)
    assert(n ~= nil, "Real FFT length must be a power of two")
    local h = n // 2
    local zr, zi = work(h)
    for k = 1, h do
      zr[k] = x[2 * k - 1] or 0.0
      zi[k] = x[2 * k] or 0.0
    end
    -- The spectrum goes to fresh arrays: callers keep and combine spectra.
    local re, im = {}, {}
    half_spectrum(zr, zi, n, re, im, progress)
    for k = h + 1, n - 1 do
      re[k + 1] = re[n - k + 1]
      im[k + 1] = -im[n - k + 1]
    end
    return re, im
  end

  function C.real_ifft(re, im, progress)
    local n = pow2_length(#re)
    assert(n ~= nil, "Real inverse length must be a power of two")
    local h = n // 2
    local tc, ts = twiddle(n)
    local zr, zi = work(h)
    for k = 1, h do
      local c, s = tc[k], ts[k]
      local ur, ui, vr, vi = re[k], im[k], re[k + h], im[k + h]
      local er, ei = (ur + vr) / 2, (ui + vi) / 2
      local dr, di = (ur - vr) / 2, (ui - vi) / 2
      local odr, odi = dr * c + di * s, -dr * s + di * c
      zr[k] = er - odi
      zi[k] = ei + odr
    end
    fft(zr, zi, true, progress)
    for k = 1, h do
      re[2 * k - 1] = zr[k]
      re[2 * k] = zi[k]
    end
    for k = 1, n do im[k] = 0.0 end
    return re, im
  end

  ---------------------------------------------------------------------------
  -- Conditioning and activity

  function C.preprocess(x, sr, hp)
    hp = hp or 70
    local n = #x
    local sum = 0.0
    for k = 1, n do sum = sum + x[k] end
    local mean = sum / max(1, n)
    local a = exp(-2 * pi * hp / sr)
    local y = {}
    local yp, vp = 0.0, 0.0
    for k = 1, n do
      local v = x[k] - mean
      yp = a * (yp + v - vp)
      vp = v
      y[k] = yp
    end
    return y
  end

  function C.activity(x, sr, cfg)
    local n = #x
    local frame = max(1, floor(0.02 * sr))
    local gate = cfg and cfg.gate_db or -48
    local threshold = 10 ^ (gate / 20)
    local total, peak, clipped, active = 0.0, 0.0, 0, 0
    local flux, previous, frames = 0.0, 0.0, 0
    for first = 1, n, frame do
      local last = min(n, first + frame - 1)
      local e = 0.0
      for k = first, last do
        local v = x[k]
        e = e + v * v
        if v < 0 then v = -v end
        if v > peak then peak = v end
        if v >= 0.999 then clipped = clipped + 1 end
      end
      local c = last - first + 1
      local rms = sqrt(e / max(1, c))
      if rms > previous then flux = flux + (rms - previous) end
      previous = rms
      if rms >= threshold then active = active + c end
      total = total + e
      frames = frames + 1
    end
    local length = max(1, n)
    local rms = sqrt(total / length)
    return {
      rms = rms,
      peak = peak,
      clipped = clipped / length,
      activity = active / length,
      active_seconds = active / sr,
      transient = flux / max(EPS, rms * frames),
    }
  end

  ---------------------------------------------------------------------------
  -- Normalised cross-correlation

  -- Packs x (zero-padded to h points) into zr, zi and its prefix energies into
  -- p (element k + 1 holds the energy of samples 1 .. k).
  local function pack_with_energy(x, n, h, zr, zi, p)
    local s = 0.0
    p[1] = 0.0
    local whole = n // 2
    for k = 1, whole do
      local a, b = x[2 * k - 1], x[2 * k]
      zr[k], zi[k] = a, b
      s = s + a * a
      p[2 * k] = s
      s = s + b * b
      p[2 * k + 1] = s
    end
    local k = whole + 1
    if n % 2 == 1 then
      local a = x[n]
      zr[k], zi[k] = a, 0.0
      s = s + a * a
      p[n + 1] = s
      k = k + 1
    end
    for j = k, h do
      zr[j], zi[j] = 0.0, 0.0
    end
  end

  -- High-passes the sample pairs k0 .. k1 of x (minus its mean) into zr, zi,
  -- carrying the filter state yp, vp and the running energy s; with keep,
  -- p receives the prefix energies. Returns the state.
  local function filter_pairs(x, mean, a, zr, zi, p, k0, k1, yp, vp, s, keep)
    if kernels.filter then
      return kernels.filter(x, mean, a, zr, zi, p, k0, k1, yp, vp, s, keep)
    end
    if keep then
      for k = k0, k1 do
        local j = k + k
        local v = x[j - 1] - mean
        yp = a * (yp + v - vp)
        local y1 = yp
        vp = x[j] - mean
        yp = a * (yp + vp - v)
        zr[k], zi[k] = y1, yp
        s = s + y1 * y1
        p[j] = s
        s = s + yp * yp
        p[j + 1] = s
      end
    else
      for k = k0, k1 do
        local j = k + k
        local v = x[j - 1] - mean
        yp = a * (yp + v - vp)
        local y1 = yp
        vp = x[j] - mean
        yp = a * (yp + vp - v)
        zr[k], zi[k] = y1, yp
        s = s + y1 * y1
        s = s + yp * yp
      end
    end
    return yp, vp, s
  end

  -- The same as packing C.preprocess(x, sr, hp) (mean sum / n, high-pass
  -- coefficient a) without building it. Only the prefix energies that lags up
  -- to L read are stored: elements 1 .. L + 1 and n - L + 1 .. n + 1.
  local function pack_conditioned(x, n, sum, a, h, L, zr, zi, p)
    local mean = sum / max(1, n)
    local whole = n // 2
    local head = min(whole, (L + 2) // 2)
    local tail = max(head + 1, (n - L + 1) // 2)
    p[1] = 0.0
    local yp, vp, s = filter_pairs(x, mean, a, zr, zi, p, 1, head, 0.0, 0.0, 0.0, true)
    yp, vp, s = filter_pairs(x, mean, a, zr, zi, p, head + 1, tail - 1, yp, vp, s, false)
    yp, vp, s = filter_pairs(x, mean, a, zr, zi, p, tail, whole, yp, vp, s, true)
    local k = whole + 1
    if n % 2 == 1 then
      local v = x[n] - mean
      yp = a * (yp + v - vp)
      zr[k], zi[k] = yp, 0.0
      s = s + yp * yp
      p[n + 1] = s
      k = k + 1
    end
    for j = k, h do
      zr[j], zi[j] = 0.0, 0.0
    end
  end

  -- Unfolds bins k and h - k of both packed transforms, forms the cross
  -- spectrum conj(X) Y and folds it straight back into the packed input of
  -- the inverse, written over xr, xi; the upper half of the spectra is only
  -- ever used through its mirror. The halvings of unfolding and folding are
  -- left out: the spectra come out exactly twice, the cross spectrum four
  -- times and the folded points eight times those of unfolding, multiplying
  -- and refolding the full spectra (scaling by a power of two rounds nothing),
  -- so the inverse is exactly eight times the plain one.
  local function cross_fold(xr, xi, yr, yi, h, tc, ts)
    if kernels.fold then return kernels.fold(xr, xi, yr, yi, h, tc, ts) end
    -- bin 0 and bin h both come from point 1
    do
      local c, s = tc[1], ts[1]
      local ar, ai = xr[1], xi[1]
      local X0r = (ar + ar) + c * (ai + ai) - s * (ar - ar)
      local Xhr = (ar - ai) * 2
      local br, bi = yr[1], yi[1]
      local Y0r = (br + br) + c * (bi + bi) - s * (br - br)
      local Yhr = (br - bi) * 2
      local S0r, S0i = X0r * Y0r + 0.0 * 0.0, X0r * 0.0 - 0.0 * Y0r
      local Shr, Shi = Xhr * Yhr + 0.0 * 0.0, Xhr * 0.0 - 0.0 * Yhr
      local er, ei = S0r + Shr, S0i + Shi
      local dr, di = S0r - Shr, S0i - Shi
      local odr, odi = dr * c + di * s, -dr * s + di * c
      xr[1], xi[1] = er - odi, ei + odr
    end
    -- bin h/2 is its own mirror
    local q = h // 2
    do
      local i = q + 1
      local c, s = tc[i], ts[i]
      local ar, ai = xr[i], xi[i]
      local er, ei, odr, odi = ar + ar, ai - ai, ai + ai, ar - ar
      local Xr, Xi = er + c * odr - s * odi, ei + c * odi + s * odr
      local br, bi = yr[i], yi[i]
      er, ei, odr, odi = br + br, bi - bi, bi + bi, br - br
      local Yr, Yi = er + c * odr - s * odi, ei + c * odi + s * odr
      local Sr, Si = Xr * Yr + Xi * Yi, Xr * Yi - Xi * Yr
      local Er, Ei = Sr + Sr, Si - Si
      local Dr, Di = Sr - Sr, Si + Si
      local Or, Oi = Dr * c + Di * s, -Dr * s + Di * c
      xr[i], xi[i] = Er - Oi, Ei + Or
    end
    -- the pairs i = k + 1 and j = h - k + 1, k = 1 .. q - 1
    local h2 = h + 2
    for i = 2, q do
      local j = h2 - i
      local c1, s1, c2, s2 = tc[i], ts[i], tc[j], ts[j]

      local ar, ai, mr, mi = xr[i], xi[i], xr[j], xi[j]
      local er, ei, odr, odi = ar + mr, ai - mi, ai + mi, mr - ar
      local X1r, X1i = er + c1 * odr - s1 * odi, ei + c1 * odi + s1 * odr
      local X2r, X2i = er + c2 * odr + s2 * odi, s2 * odr - (ei + c2 * odi)

      local br, bi, nr, ni = yr[i], yi[i], yr[j], yi[j]
      local fr, fi, gr, gi = br + nr, bi - ni, bi + ni, nr - br
      local Y1r, Y1i = fr + c1 * gr - s1 * gi, fi + c1 * gi + s1 * gr
      local Y2r, Y2i = fr + c2 * gr + s2 * gi, s2 * gr - (fi + c2 * gi)

      local S1r, S1i = X1r * Y1r + X1i * Y1i, X1r * Y1i - X1i * Y1r
      local S2r, S2i = X2r * Y2r + X2i * Y2i, X2r * Y2i - X2i * Y2r

      -- bin k + h is the conjugate of bin h - k, and bin h - k + h of bin k
      local Er, Ei, Dr, Di = S1r + S2r, S1i - S2i, S1r - S2r, S1i + S2i
      xr[i], xi[i] = Er - (Di * c1 - Dr * s1), Ei + (Dr * c1 + Di * s1)
      xr[j], xi[j] = Er - (Dr * s2 + Di * c2), (Di * s2 - Dr * c2) - Ei
    end
  end

  -- The curve from the packed signals in the work arrays of h points (h >= 2)
  -- and their prefix energies px, py over n samples.
  local function correlate_packed(n, h, L, progress, curve, px, py)
    local xr, xi, yr, yi = work(h)
    fft(xr, xi, false, progress)
    fft(yr, yi, false, progress)
    local tc, ts = twiddle(2 * h)
    cross_fold(xr, xi, yr, yi, h, tc, ts)
    fft(xr, xi, true, progress)
    -- r[l] is element l + 1 (l >= 0) or 2h + l + 1 (l < 0) of the unpacked
    -- inverse: odd elements are in the real parts, even ones in the imaginary,
    -- each eight times its value (see cross_fold).
    -- Lag l >= 0 sets samples 1 .. n - l of x against l + 1 .. n of y; lag
    -- l < 0 sets 1 - l .. n of x against 1 .. n + l of y.
    if kernels.normalise then
      kernels.normalise(xr, xi, px, py, n, h, L, curve)
      return curve
    end
    local exAll, eyAll = px[n + 1], py[n + 1]
    local sqrt, EPS = sqrt, EPS
    for l = 0, L, 2 do
      local e = px[n - l + 1] * (eyAll - py[l + 1])
      if e < EPS then e = EPS end
      local v = xr[l // 2 + 1] * 0.125 / sqrt(e)
      if v > 1 then v = 1.0 elseif v < -1 then v = -1.0 end
      curve[l] = v
    end
    for l = 1, L, 2 do
      local e = px[n - l + 1] * (eyAll - py[l + 1])
      if e < EPS then e = EPS end
      local v = xi[l // 2 + 1] * 0.125 / sqrt(e)
      if v > 1 then v = 1.0 elseif v < -1 then v = -1.0 end
      curve[l] = v
    end
    for l = -1, -L, -2 do
      local e = (exAll - px[1 - l]) * py[n + l + 1]
      if e < EPS then e = EPS end
      local v = xi[h + (l + 1) // 2] * 0.125 / sqrt(e)
      if v > 1 then v = 1.0 elseif v < -1 then v = -1.0 end
      curve[l] = v
    end
    for l = -2, -L, -2 do
      local e = (exAll - px[1 - l]) * py[n + l + 1]
      if e < EPS then e = EPS end
      local v = xr[h + l // 2 + 1] * 0.125 / sqrt(e)
      if v > 1 then v = 1.0 elseif v < -1 then v = -1.0 end
      curve[l] = v
    end
    return curve
  end

  -- The plain route through C.real_fft and C.real_ifft, for transforms too
  -- short to fold (one complex point).
  local function correlate_plain(x, y, n, L, progress, curve, px, py)
    local N = pow2(2 * n)
    local xr, xi = C.real_fft(x, N, progress)
    local yr, yi = C.real_fft(y, N, progress)
    for k = 1, N do
      local ar, ai, br, bi = xr[k], xi[k], yr[k], yi[k]
      xr[k] = ar * br + ai * bi
      xi[k] = ar * bi - ai * br
    end
    local r = C.real_ifft(xr, xi, progress)
    for l = -L, L do
      local a, b = max(1, 1 - l), min(n, n - l)
      local v = r[l >= 0 and l + 1 or N + l + 1]
        / sqrt(max(EPS, (px[b + 1] - px[a]) * (py[b + l + 1] - py[a + l])))
      curve[l] = clamp(v, -1, 1)
    end
    return curve
  end

  function C.ncc(x, y, L, progress)
    local n = #x
    assert(#y == n and L < n)
    local h = pow2(2 * n) // 2
    local curve = {}
    local px, py = buffer("energy x", n + 1), buffer("energy y", n + 1)
    local xr, xi, yr, yi = work(h)
    pack_with_energy(x, n, h, xr, xi, px)
    pack_with_energy(y, n, h, yr, yi, py)
    if h < 2 then return correlate_plain(x, y, n, L, progress, curve, px, py) end
    return correlate_packed(n, h, L, progress, curve, px, py)
  end

  -- The tracker's route through a window, in one pass per signal where the
  -- plain route takes four; the results are those of C.activity and of
  -- C.ncc(C.preprocess(x, sr, hp), C.preprocess(y, sr, hp), L, progress),
  -- to the last bit.

  -- activity, clipped (as in C.activity) and the sum of the samples
  function C.window_activity(x, sr, gate_db)
    if kernels.activity then return kernels.activity(x, sr, gate_db) end
    local n = #x
    local frame = max(1, floor(0.02 * sr))
    local threshold = 10 ^ (gate_db / 20)
    local sum, clipped, active = 0.0, 0, 0
    local high, low = 0.999, -0.999
    for first = 1, n, frame do
      local last = min(n, first + frame - 1)
      local e = 0.0
      for k = first, last do
        local v = x[k]
        e = e + v * v
        sum = sum + v
        if v >= high or v <= low then clipped = clipped + 1 end
      end
      local c = last - first + 1
      if sqrt(e / max(1, c)) >= threshold then active = active + c end
    end
    local length = max(1, n)
    return active / length, clipped / length, sum
  end

  -- sum_x, sum_y: the sums of x and y, from C.window_activity. out, when
  -- given, is refilled instead of a new curve (the tracker keeps one per run).
  function C.window_ncc(x, y, sum_x, sum_y, sr, hp, L, progress, out)
    local n = #x
    assert(#y == n and L < n)
    local h = pow2(2 * n) // 2
    if h < 2 then
      local curve = C.ncc(C.preprocess(x, sr, hp), C.preprocess(y, sr, hp), L, progress)
      if out == nil then return curve end
      for l = -L, L do out[l] = curve[l] end
      return out
    end
    local a = exp(-2 * pi * hp / sr)
    local px, py = buffer("energy x", n + 1), buffer("energy y", n + 1)
    local xr, xi, yr, yi = work(h)
    pack_conditioned(x, n, sum_x, a, h, L, xr, xi, px)
    pack_conditioned(y, n, sum_y, a, h, L, yr, yi, py)
    return correlate_packed(n, h, L, progress, out or {}, px, py)
  end

  ---------------------------------------------------------------------------
  -- Peak picking

  -- Candidates live in parallel arrays reused across calls; only the
  -- accepted peaks become tables.
  local cand_lag, cand_value, cand_sign, cand_open = {}, {}, {}, {}

  -- Parabolic refinement of the candidate at l (|l| < L) from the signed
  -- heights a, v, c at l - 1, l, l + 1.
  local function refined(l, a, v, c)
    local den = a - 2 * v + c
    if abs(den) > 1e-12 then
      return l + clamp(0.5 * (a - c) / den, -0.5, 0.5)
    end
    return l
  end

  function C.peaks(curve, L, sr, count, polarity)
    count = count or 6
    if kernels.peaks then return kernels.peaks(curve, L, sr, count, polarity) end
    if polarity == 0 then polarity = nil end
    local m = 0
    if polarity then
      -- One sign for every lag: the heights are signed once, and a
      -- neighbour beyond the range reads as -inf, which always passes.
      local s, beyond = polarity, -huge
      local before, v = beyond, s * curve[-L]
      for l = -L, L do
        local after = beyond
        if l < L then after = s * curve[l + 1] end
        if v >= before and v >= after then
          local lag = l
          if l < L and l > -L then lag = refined(l, before, v, after) end
          m = m + 1
          cand_lag[m], cand_value[m], cand_sign[m], cand_open[m] = lag, v, s, true
        end
        before, v = v, after
      end
    else
      local before, v0 = nil, curve[-L]
      for l = -L, L do
        local after = nil
        if l < L then after = curve[l + 1] end
        local s = v0 < 0 and -1 or 1
        local v = s * v0
        if (l == -L or v >= s * before) and (l == L or v >= s * after) then
          local lag = l
          if l < L and l > -L then lag = refined(l, s * before, v, s * after) end
          m = m + 1
          cand_lag[m], cand_value[m], cand_sign[m], cand_open[m] = lag, v, s, true
        end
        before, v0 = v0, after
      end
    end
    -- Best-first selection: a candidate within sep of an accepted one is
    -- dropped. Equal values go to the lower lag.
    local sep = max(2, 0.0005 * sr)
    local accepted = {}
    local left = m
    while #accepted < count and left > 0 do
      local best, bestValue = 0, nil
      for i = 1, m do
        if cand_open[i] and (best == 0 or cand_value[i] > bestValue) then
          best, bestValue = i, cand_value[i]
        end
      end
      cand_open[best] = false
      left = left - 1
      local lag = cand_lag[best]
      local clear = true
      for i = 1, #accepted do
        if abs(lag - accepted[i].lag) < sep then
          clear = false
          break
        end
      end
      if clear then
        accepted[#accepted + 1] = { lag = lag, value = bestValue, sign = cand_sign[best] }
      end
    end
    return accepted
  end

  ---------------------------------------------------------------------------
  -- Pooling of neighbouring curves (the tracker's pooled look)

  -- The sum of curve c0 with the neighbours' curves cl and cr (either may be
  -- nil) shifted by a and b lags, over -L .. L, into into.
  local function pool_sum(c0, cl, cr, L, a, b, into)
    for l = -L, L do into[l] = c0[l] end
    if cl then
      for l = max(-L, -L - a), min(L, L - a) do into[l] = into[l] + cl[l + a] end
    end
    if cr then
      for l = max(-L, -L - b), min(L, L - b) do into[l] = into[l] + cr[l + b] end
    end
  end

  -- For each polarity, the shifts of the neighbours (dl and dr seconds away)
  -- along the straight line of delay change that give the pooled sum its
  -- highest peak: slopes in 2 * steps + 1 steps over +-motion * sr lags per
  -- second. Returns a and b for the positive peak, then for the negative one.
  local pooled_scratch = {}
  function C.pool_shifts(c0, cl, cr, L, steps, dl, dr, motion, sr)
    if kernels.pool_shifts then return kernels.pool_shifts(c0, cl, cr, L, steps, dl, dr, motion, sr) end
    local sum = pooled_scratch
    local top, bottom = -huge, -huge
    local pa, pb, na, nb = 0, 0, 0, 0
    local la, lb = nil, nil
    for si = -steps, steps do
      local slope = steps > 0 and si * motion * sr / steps or 0
      local a, b = floor(slope * dl + 0.5), floor(slope * dr + 0.5)
      if a ~= la or b ~= lb then
        la, lb = a, b
        pool_sum(c0, cl, cr, L, a, b, sum)
        local hi, lo = -huge, huge
        for l = -L, L do
          local v = sum[l]
          if v > hi then hi = v end
          if v < lo then lo = v end
        end
        if hi > top then top, pa, pb = hi, a, b end
        if -lo > bottom then bottom, na, nb = -lo, a, b end
      end
    end
    return pa, pb, na, nb
  end

  -- The pooled sum at shifts a and b, negated for sign -1, as a new curve
  -- over -L .. L; also its mean and the sum of its absolute deviations from
  -- the mean.
  function C.pool_curve(c0, cl, cr, L, a, b, sign)
    if kernels.pool_curve then return kernels.pool_curve(c0, cl, cr, L, a, b, sign) end
    local curve = {}
    pool_sum(c0, cl, cr, L, a, b, curve)
    if sign < 0 then
      for l = -L, L do curve[l] = -curve[l] end
    end
    local mid, spread = 0.0, 0.0
    for l = -L, L do mid = mid + curve[l] end
    mid = mid / (2 * L + 1)
    for l = -L, L do spread = spread + abs(curve[l] - mid) end
    return curve, mid, spread
  end

  ---------------------------------------------------------------------------
  -- Welch cross-spectrum and spectral metrics

  local tapers = {}
  local function hann(size)
    local w = tapers[size]
    if w == nil then
      w = {}
      for k = 1, size do
        w[k] = 0.5 - 0.5 * cos(2 * pi * (k - 1) / (size - 1))
      end
      tapers[size] = w
    end
    return w
  end

  -- Adds |A|^2, |B|^2 and conj(A) B over bins 0 .. h of the two packed,
  -- forward-transformed segments (h points each) to the sums, unfolding bins
  -- k and h - k together with the same operations as C.real_fft.
  local function welch_accumulate(ar, ai, br, bi, h, tc, ts, xx, yy, sre, sim)
    do
      local c, s = tc[1], ts[1]
      local zr, zi = ar[1], ai[1]
      local A0 = (zr + zr) / 2 + c * ((zi + zi) / 2) - s * ((zr - zr) / 2)
      local Ah = zr - zi
      zr, zi = br[1], bi[1]
      local B0 = (zr + zr) / 2 + c * ((zi + zi) / 2) - s * ((zr - zr) / 2)
      local Bh = zr - zi
      local e = h + 1
      xx[1], xx[e] = xx[1] + (A0 * A0 + 0.0 * 0.0), xx[e] + (Ah * Ah + 0.0 * 0.0)
      yy[1], yy[e] = yy[1] + (B0 * B0 + 0.0 * 0.0), yy[e] + (Bh * Bh + 0.0 * 0.0)
      sre[1], sre[e] = sre[1] + (A0 * B0 + 0.0 * 0.0), sre[e] + (Ah * Bh + 0.0 * 0.0)
      sim[1], sim[e] = sim[1] + (A0 * 0.0 - 0.0 * B0), sim[e] + (Ah * 0.0 - 0.0 * Bh)
    end
    local q = h // 2
    do
      local i = q + 1
      local c, s = tc[i], ts[i]
      local zr, zi = ar[i], ai[i]
      local er, ei, odr, odi = (zr + zr) / 2, (zi - zi) / 2, (zi + zi) / 2, (zr - zr) / 2
      local Pr, Pi = er + c * odr - s * odi, ei + c * odi + s * odr
      zr, zi = br[i], bi[i]
      er, ei, odr, odi = (zr + zr) / 2, (zi - zi) / 2, (zi + zi) / 2, (zr - zr) / 2
      local Qr, Qi = er + c * odr - s * odi, ei + c * odi + s * odr
      xx[i] = xx[i] + (Pr * Pr + Pi * Pi)
      yy[i] = yy[i] + (Qr * Qr + Qi * Qi)
      sre[i] = sre[i] + (Pr * Qr + Pi * Qi)
      sim[i] = sim[i] + (Pr * Qi - Pi * Qr)
    end
    local h2 = h + 2
    for i = 2, q do
      local j = h2 - i
      local c1, s1, c2, s2 = tc[i], ts[i], tc[j], ts[j]

      local pr, pi_, mr, mi = ar[i], ai[i], ar[j], ai[j]
      local er, ei = (pr + mr) / 2, (pi_ - mi) / 2
      local odr, odi = (pi_ + mi) / 2, (mr - pr) / 2
      local P1r, P1i = er + c1 * odr - s1 * odi, ei + c1 * odi + s1 * odr
      local P2r, P2i = er + c2 * odr + s2 * odi, s2 * odr - (ei + c2 * odi)

      local qr, qi, nr, ni = br[i], bi[i], br[j], bi[j]
      local fr, fi = (qr + nr) / 2, (qi - ni) / 2
      local gr, gi = (qi + ni) / 2, (nr - qr) / 2
      local Q1r, Q1i = fr + c1 * gr - s1 * gi, fi + c1 * gi + s1 * gr
      local Q2r, Q2i = fr + c2 * gr + s2 * gi, s2 * gr - (fi + c2 * gi)

      xx[i], xx[j] = xx[i] + (P1r * P1r + P1i * P1i), xx[j] + (P2r * P2r + P2i * P2i)
      yy[i], yy[j] = yy[i] + (Q1r * Q1r + Q1i * Q1i), yy[j] + (Q2r * Q2r + Q2i * Q2i)
      sre[i], sre[j] = sre[i] + (P1r * Q1r + P1i * Q1i), sre[j] + (P2r * Q2r + P2i * Q2i)
      sim[i], sim[j] = sim[i] + (P1r * Q1i - P1i * Q1r), sim[j] + (P2r * Q2i - P2i * Q2r)
    end
  end

  function C.welch_add(acc, x, y, sr, size, progress)
    local n = #x
    -- a segment needs at least two samples for its taper
    size = max(2, min(tointeger(size or 2048) or 2048, pow2(n + 1) // 2))
    local bins = size // 2 + 1
    if acc == nil then
      acc = { xx = zeros(bins), yy = zeros(bins), re = zeros(bins), im = zeros(bins),
              count = 0, size = size, sr = sr }
    else
      assert(acc.size == size)
    end
    local w = hann(size)
    local h = size // 2
    local tc, ts = twiddle(size)
    local ar, ai, br, bi = work(h)
    local xx, yy, sre, sim = acc.xx, acc.yy, acc.re, acc.im
    local first = 1
    while first + size - 1 <= n do
      local o = first - 1
      for k = 1, h do
        local i = k + k - 1
        local a, b = o + i, o + i + 1
        ar[k], ai[k] = x[a] * w[i], x[b] * w[i + 1]
        br[k], bi[k] = (y[a] or 0.0) * w[i], (y[b] or 0.0) * w[i + 1]
      end
      fft(ar, ai, false, progress)
      fft(br, bi, false, progress)
      if h >= 2 then
        welch_accumulate(ar, ai, br, bi, h, tc, ts, xx, yy, sre, sim)
      else
        -- one complex point: bins 0 and 1 only
        local c, s = tc[1], ts[1]
        local A0 = (ar[1] + ar[1]) / 2 + c * ((ai[1] + ai[1]) / 2) - s * ((ar[1] - ar[1]) / 2)
        local B0 = (br[1] + br[1]) / 2 + c * ((bi[1] + bi[1]) / 2) - s * ((br[1] - br[1]) / 2)
        local A1, B1 = ar[1] - ai[1], br[1] - bi[1]
        xx[1], xx[2] = xx[1] + (A0 * A0 + 0.0 * 0.0), xx[2] + (A1 * A1 + 0.0 * 0.0)
        yy[1], yy[2] = yy[1] + (B0 * B0 + 0.0 * 0.0), yy[2] + (B1 * B1 + 0.0 * 0.0)
        sre[1], sre[2] = sre[1] + (A0 * B0 + 0.0 * 0.0), sre[2] + (A1 * B1 + 0.0 * 0.0)
        sim[1], sim[2] = sim[1] + (A0 * 0.0 - 0.0 * B0), sim[2] + (A1 * 0.0 - 0.0 * B1)
      end
      acc.count = acc.count + 1
      if progress then progress("Welch spectra") end
      first = first + h
    end
    return acc
  end

  local function band_weight(f)
    local bands, weights = C.bands, C.band_weights
    for i = 1, #bands do
      local b = bands[i]
      if b[1] <= f and f < b[2] then return weights[i] end
    end
    return 0
  end

  function C.spectral_metrics(acc, delay, polarity, cfg)
    delay = delay or 0
    polarity = polarity or 1
    local g = 1
    local size, sr = acc.size, acc.sr
    local count = max(1, acc.count)
    local frequency, primary, target, combined = {}, {}, {}, {}
    local difference, phase, coherence, deficit = {}, {}, {}, {}
    local S, Def, Coh, Con = 0.0, 0.0, 0.0, 0.0
    for bin = 1, size // 2 do
      local f = bin * sr / size
      local xx = acc.xx[bin + 1] / count
      local yy = acc.yy[bin + 1] / count
      local re = acc.re[bin + 1] / count
      local im = acc.im[bin + 1] / count
      local theta = 2 * pi * f * delay
      local ct, st = cos(theta), sin(theta)
      local rr = polarity * (re * ct - im * st)
      local ri = polarity * (re * st + im * ct)
      local baseline = xx + g * g * yy
      local p = max(0, baseline + 2 * g * rr)
      local d = max(0, baseline - p)
      local c = clamp((re * re + im * im) / max(EPS, xx * yy), 0, 1)
      local weight = band_weight(f)
      frequency[bin], primary[bin], target[bin], combined[bin] = f, xx, yy, p
      difference[bin] = max(0, baseline - 2 * g * rr)
      phase[bin] = atan(ri, rr)
      coherence[bin] = c
      deficit[bin] = d / max(EPS, baseline)
      S = S + weight * baseline
      Def = Def + weight * d
      Coh = Coh + weight * baseline * c
      Con = Con + weight * 2 * g * rr
    end
    return {
      frequency = frequency, primary = primary, target = target, combined = combined,
      difference = difference, phase = phase, coherence = coherence, deficit = deficit,
      comb = 100 * clamp(Def / max(EPS, S), 0, 1),
      mean_coherence = Coh / max(EPS, S),
      constructive = clamp(Con / max(EPS, S), -1, 1),
    }
  end

  return C
end)()
