-- Corrective renderer: the whole target re-timed along the delay curve, with
-- the chosen polarity and, for "Time + phase", a slowly varying per-bin phase
-- rotation towards the primary where the two are coherent.
--
-- Output goes to emit in blocks of 4096 frames. Every per-index value (the
-- re-timed samples, the primary, the overlap-add sums) lives in ring buffers
-- indexed modulo a power of two, so memory stays flat whatever the length.

local function installRenderer(P, C)
  local abs, sqrt, floor, min, max = math.abs, math.sqrt, math.floor, math.min, math.max
  local exp, cos, sin, atan, log = math.exp, math.cos, math.sin, math.atan, math.log
  local huge, pi = math.huge, math.pi
  local format = string.format
  local fft = C.fft

  local BLOCK = 4096
  local NONFINITE = "Processing produced a non-finite sample."

  ---------------------------------------------------------------------------
  -- Fractional read in plain Lua: the same 1025 x 32 Blackman-windowed sinc
  -- table as the host's read, over reader(index, channel). The host replaces
  -- this with its native read; it remains for interpreters without one.

  local kernel
  local function sinc_kernel()
    local k = {}
    for p = 0, 1024 do
      local f = p / 1024
      local row, sum = {}, 0
      for j = -15, 16 do
        local x = j - f
        local s = abs(x) < 1e-12 and 1 or sin(pi * x) / (pi * x)
        local w = abs(x) >= 16 and 0 or 0.42 + 0.5 * cos(pi * x / 16) + 0.08 * cos(2 * pi * x / 16)
        row[j + 16] = s * w
        sum = sum + s * w
      end
      for j = 1, 32 do k[p * 32 + j] = row[j] / sum end
    end
    return k
  end

  -- span is the kernel radius of the host's read (always 16); it is accepted
  -- for the same signature and not used.
  function P.sample(reader, position, channel, span)
    if position ~= position or position == huge or position == -huge then return 0 end
    local c = floor(position)
    local f = position - c
    if f < 1e-12 then return reader(c, channel) end
    kernel = kernel or sinc_kernel()
    local p = floor(f * 1024 + 0.5)
    if p > 1024 then p = 1024 end
    local row = p * 32 + 16
    local s = 0
    for j = -15, 16 do
      s = s + kernel[row + j] * reader(c + j, channel)
    end
    return s
  end

  ---------------------------------------------------------------------------
  -- Delay curve and read positions.

  -- Times and delays as flat arrays with at least two entries, so that one
  -- segment always exists, and the fade length at both ends of the clip: it
  -- is long enough for the largest delay to fade to 0 without reading past
  -- the clip's edge.
  local function flatten_curve(points, sr, frame)
    local pt, pd = {}, {}
    local edge = max(0.06, frame / sr)
    for k = 1, #points do
      local p = points[k]
      pt[k], pd[k] = p.time, p.delay
      edge = max(edge, 2 * abs(p.delay) + 16 / sr)
    end
    if #pt == 0 then pt[1], pd[1] = 0, 0 end
    if #pt == 1 then pt[2], pd[2] = pt[1], pd[1] end
    return pt, pd, edge
  end

  -- A function that writes sign x the re-timed sample of every index first to
  -- last into slot (index & mask) + 1 of r1 (and r2 for a second channel).
  -- Indices must come in increasing order; the segment cursor follows them.
  local function retimer(points, sr, count, sign, ready, edge, mask)
    local pt, pd = points[1], points[2]
    local sample = P.sample
    local last = #pt - 1
    local duration = count / sr
    local top = count - 1
    -- The current segment [ta, tb] with its delays; the cursor only moves when
    -- a time falls outside it.
    local j = 1
    local ta, tb, da, db = pt[1], pt[2], pd[1], pd[2]
    local scale = tb > ta and 1 / (tb - ta) or 0
    -- Times whose boundary factor is 1.
    local inner_lo, inner_hi = edge, duration - edge
    -- the native loop reads through the host's sinc read, so only with it
    local kernels = P.kernels
    if kernels and kernels.retime and sample == kernels.sample then
      local native = kernels.retime
      return function(first, final, r1, r2)
        j = native(pt, pd, sr, count, sign, edge, mask, j, first, final, r1, r2)
      end
    end
    return function(first, final, r1, r2)
      for i = first, final do
        local t = i / sr
        if t < ta or t > tb then
          while j > 1 and t < pt[j] do j = j - 1 end
          while j < last and t > pt[j + 1] do j = j + 1 end
          ta, tb, da, db = pt[j], pt[j + 1], pd[j], pd[j + 1]
          scale = tb > ta and 1 / (tb - ta) or 0
        end
        local d = da
        local f = (t - ta) * scale
        if f > 0 then
          if f > 1 then f = 1 end
          d = d + (db - d) * f
        end
        if t < inner_lo or t > inner_hi then
          local b = duration - t
          if t < b then b = t end
          b = b / edge
          if b < 1 then
            if b < 0 then b = 0 end
            d = d * b
          end
        end
        local pos = i + d * sr
        if pos < 0 then pos = 0 elseif pos > top then pos = top end
        local slot = (i & mask) + 1
        r1[slot] = sign * sample(ready, pos, 1, 16)
        if r2 then r2[slot] = sign * sample(ready, pos, 2, 16) end
      end
    end
  end

  -- Boundary factor: 0 at both ends of the clip, 1 from edge seconds inside.
  local function boundary(t, duration, edge)
    local b = duration - t
    if t < b then b = t end
    b = b / edge
    if b < 0 then return 0 elseif b > 1 then return 1 end
    return b
  end

  -- Emits the first `values` entries of the reused block table; a short final
  -- block drops the stale tail first, so that emit sees exactly those entries.
  local function flush(out, values, emit)
    for k = #out, values + 1, -1 do out[k] = nil end
    emit(out)
  end

  local function finish_metrics(m, ein, eout)
    m.gain_db = 10 * log(max(1e-24, eout) / max(1e-24, ein), 10)
    return m
  end

  ---------------------------------------------------------------------------
  -- "Dynamic time": re-timed, signed samples, nothing else.

  local function render_time(ready, sr, channels, count, curve, edge, sign, emit, progress)
    local r1, r2 = {}, channels == 2 and {} or nil
    local mask = BLOCK - 1
    local retime = retimer(curve, sr, count, sign, ready, edge, mask)
    local out = {}
    local ein, eout, peak = 0, 0, 0
    local duration = count / sr
    -- the native block reads the raw target as readTargetSample does
    local block = P.kernels and P.kernels.time_block
    if block and ready ~= readTargetSample then block = nil end
    for first = 0, count - 1, BLOCK do
      local final = min(count, first + BLOCK) - 1
      retime(first, final, r1, r2)
      local n = 0
      if block then
        local finite
        n, ein, eout, peak, finite = block(r1, r2, first, final, mask, sign, out, ein, eout, peak)
        if not finite then error(NONFINITE) end
      else
        for i = first, final do
          local slot = (i & mask) + 1
          local v = r1[slot]
          if v - v ~= 0 then error(NONFINITE) end
          local dry = sign * ready(i, 1)
          ein = ein + dry * dry
          eout = eout + v * v
          if v > peak then peak = v elseif -v > peak then peak = -v end
          n = n + 1
          out[n] = v
          if r2 then
            v = r2[slot]
            if v - v ~= 0 then error(NONFINITE) end
            dry = sign * ready(i, 2)
            ein = ein + dry * dry
            eout = eout + v * v
            if v > peak then peak = v elseif -v > peak then peak = -v end
            n = n + 1
            out[n] = v
          end
        end
      end
      flush(out, n, emit)
      if progress then
        progress(format("Rendering %.2f / %.2f s", min(count, first + BLOCK) / sr, duration))
      end
    end
    return finish_metrics({
      samples = count,
      channels = channels,
      rate = sr,
      phase_frames = 0,
      max_rotation = 0,
      peak = peak,
      boundary_fade = edge,
    }, ein, eout)
  end

  ---------------------------------------------------------------------------
  -- "Time + phase".

  -- Square root of a periodic Hann window, and its square.
  local windows = {}
  local function sqrt_hann(n)
    local w = windows[n]
    if w == nil then
      local a, a2 = {}, {}
      for k = 1, n do
        local h = 0.5 - 0.5 * cos(2 * pi * (k - 1) / n)
        a[k], a2[k] = sqrt(h), h
      end
      w = { a, a2 }
      windows[n] = w
    end
    return w[1], w[2]
  end

  -- Coherence-weighted phase vectors of the averaged spectra (xx, yy, re, im
  -- hold bins 0 to half at index bin + 1) as running sums over bins 1 to
  -- half - 1: c?[b + 1] is the sum over bins 1 to b and c?[1] = 0, so any range
  -- of bins sums in constant time. Vectors are averaged, never wrapped angles.
  -- upto (default half - 1) is the last bin whose sum is wanted.
  function P.phase_vectors(xx, yy, re, im, half, gate, cx, cy, cw, upto)
    cx, cy, cw = cx or {}, cy or {}, cw or {}
    upto = upto or half - 1
    local kernels = P.kernels
    if kernels and kernels.phase_vectors then
      return kernels.phase_vectors(xx, yy, re, im, half, gate, cx, cy, cw, upto)
    end
    local maxpower = 0
    for k = 1, half + 1 do
      local a, c = xx[k], yy[k]
      if c < a then a = c end
      if a > maxpower then maxpower = a end
    end
    local floor_power = 1e-5 * maxpower
    if gate > floor_power then floor_power = gate end
    local sx, sy, sw = 0, 0, 0
    cx[1], cy[1], cw[1] = 0, 0, 0
    for k = 2, upto + 1 do
      local a, c = xx[k], yy[k]
      local power = a < c and a or c
      if power > floor_power then
        local r, i = re[k], im[k]
        local m2 = r * r + i * i
        local coherence = m2 / max(1e-24, a * c)
        if coherence > 0.65 then
          local w = (coherence - 0.65) / 0.25
          if w > 1 then w = 1 end
          w = w * sqrt(power)
          local m = sqrt(m2)
          sx = sx + w * r / m
          sy = sy + w * i / m
          sw = sw + w
        end
      end
      cx[k], cy[k], cw[k] = sx, sy, sw
    end
    return cx, cy, cw
  end

  local function render_phase(readx, ready, sr, channels, count, curve, edge, sign, cfg, emit, progress)
    local N = cfg.process_fft or 2048
    local hop = N // 4
    local half = N // 2
    local ring = 4096
    while ring < 2 * N do ring = ring * 2 end
    local mask = ring - 1
    local win, win2 = sqrt_hann(N)
    local duration = count / sr
    local gate = 10 ^ ((cfg.gate_db or -48) / 10)
    local bin_gate = gate * N * N * 0.01
    local alpha = 1 - exp(-(hop / sr) / 0.12)
    local step = 6 * hop / sr
    local stereo = channels == 2
    local half_pi = pi / 2

    -- Bins with 80 Hz <= f <= min(12000 Hz, 0.45 sr); f grows with the bin, so
    -- they form one range. Each target bin averages the vectors of the bins
    -- within max(2, floor(0.04 b)) of it.
    local fmax = min(12000, 0.45 * sr)
    local blo, bhi = half + 1, 0
    for b = 1, half do
      local f = b * sr / N
      if f >= 80 and f <= fmax then
        if b < blo then blo = b end
        bhi = b
      end
    end
    local tlo, thi = blo, min(bhi, half - 1)
    local near_lo, near_hi, upto = {}, {}, 0
    for b = tlo, thi do
      local width = max(2, floor(0.04 * b))
      near_lo[b], near_hi[b] = max(1, b - width), min(half - 1, b + width)
      upto = near_hi[b]
    end

    local r1, r2 = {}, stereo and {} or nil       -- re-timed, signed target
    local px = {}                                 -- primary
    local a1, a2, an = {}, {}, {}                 -- overlap-add sums and window norm
    for k = 1, ring do a1[k], a2[k], an[k] = 0, 0, 0 end
    local retime = retimer(curve, sr, count, sign, ready, edge, mask)
    -- the native loops; the release reads the raw target as readTargetSample does, and the
    -- primary's kernel the primary as readPrimarySample does
    local kernels = P.kernels or {}
    local pack, average, overlap = kernels.phase_pack, kernels.phase_average, kernels.overlap_add
    local targets, slew = kernels.phase_targets, kernels.phase_slew
    local share, clear = kernels.phase_share, kernels.phase_clear
    -- the native analysis and synthesis transform as C.fft does only where C.fft hands N to
    -- the backend
    local synthesis = C.fft_on_backend(N) and kernels.phase_synthesis or nil
    local analysis = C.fft_on_backend(N) and kernels.phase_analysis or nil
    -- with both, the analysed frame goes from one to the other without zr, zi
    local handed = analysis ~= nil and synthesis ~= nil
    local release = ready == readTargetSample and kernels.phase_release or nil
    local prime = readx == readPrimarySample and kernels.phase_primary or nil

    local sxx, syy, sre, sim = {}, {}, {}, {}     -- averaged spectra, bins 0 to half
    for k = 1, half + 1 do sxx[k], syy[k], sre[k], sim[k] = 0, 0, 0, 0 end
    local averaged, quiet = 0, 0                  -- frames since reset; inactive run, s
    local applied, target, angle = {}, {}, {}
    for b = 1, half - 1 do applied[b], target[b], angle[b] = 0, 0, 0 end
    local cx, cy, cw = {}, {}, {}
    local zr, zi = {}, {}
    for k = 1, N do zr[k], zi[k] = 0, 0 end

    local out, pending, n = {}, 0, 0
    local ein, eout, peak = 0, 0, 0
    local phase_frames, bypass_frames, max_rotation = 0, 0, 0
    local filled, primed, emitted = -1, -1, 0
    local rotating = false
    -- Indices whose boundary factor is 1.
    local inner_lo, inner_hi = edge * sr, (duration - edge) * sr

    local base = -N + hop
    while base <= count - 1 do
      local final = base + N - 1
      local upper = min(count - 1, final)
      if upper > filled then
        retime(filled + 1, upper, r1, r2)
        filled = upper
      end
      local centre = boundary((base + half) / sr, duration, edge)
      -- For a mono target the transform of the estimate also holds the frame
      -- to be synthesised.
      local transformed = false

      if base >= 0 and final < count then
        if final > primed then
          if prime then
            prime(px, max(primed + 1, base), final, mask)
          else
            for i = max(primed + 1, base), final do px[(i & mask) + 1] = readx(i) end
          end
          primed = final
        end

        -- Primary and the channel mean of the re-timed target, packed as one
        -- complex signal: both real spectra come out of one transform.
        local active
        if analysis then
          -- the packing and, when the frame is active, its transform and the averages in one
          active = analysis(px, r1, r2, base, mask, win, N, zr, zi, gate, averaged == 0, alpha, sxx, syy, sre, sim,
            not handed)
        else
          local ex, ey = 0, 0
          if pack then
            ex, ey = pack(px, r1, r2, base, mask, win, N, zr, zi)
          else
            for k = 1, N do
              local slot = ((base + k - 1) & mask) + 1
              local x = px[slot]
              local y = r1[slot]
              if stereo then y = (y + r2[slot]) * 0.5 end
              ex = ex + x * x
              ey = ey + y * y
              local w = win[k]
              zr[k], zi[k] = x * w, y * w
            end
          end
          active = min(ex, ey) / N >= gate
          if active then
            fft(zr, zi, false)
            local fresh = averaged == 0
            if average then
              average(zr, zi, N, half, fresh, alpha, sxx, syy, sre, sim)
            else
              for k = 1, half + 1 do
                local m = k == 1 and 1 or N - k + 2
                local ar, ai, mr, mi = zr[k], zi[k], zr[m], zi[m]
                local xr, xi = (ar + mr) * 0.5, (ai - mi) * 0.5
                local yr, yi = (ai + mi) * 0.5, (mr - ar) * 0.5
                local vxx, vyy = xr * xr + xi * xi, yr * yr + yi * yi
                -- X times the conjugate of Y: its angle turns Y onto X.
                local vre, vim = xr * yr + xi * yi, xi * yr - xr * yi
                if fresh then
                  sxx[k], syy[k], sre[k], sim[k] = vxx, vyy, vre, vim
                else
                  sxx[k] = sxx[k] + alpha * (vxx - sxx[k])
                  syy[k] = syy[k] + alpha * (vyy - syy[k])
                  sre[k] = sre[k] + alpha * (vre - sre[k])
                  sim[k] = sim[k] + alpha * (vim - sim[k])
                end
              end
            end
          end
        end
        local shared = false
        if active then
          transformed = not stereo
          quiet = 0
          averaged = averaged + 1
          if share then
            shared = share(sxx, syy, sre, blo, bhi) > 0.35
          else
            local s_xx, s_yy, s_re = 0, 0, 0
            for k = blo + 1, bhi + 1 do
              s_xx = s_xx + sxx[k]
              s_yy = s_yy + syy[k]
              s_re = s_re + sre[k]
            end
            shared = s_re / sqrt(max(1e-24, s_xx * s_yy)) > 0.35
          end
        else
          quiet = quiet + hop / sr
          bypass_frames = bypass_frames + 1
          -- A long enough silence forgets the averages: the next active frame
          -- starts them afresh.
          if quiet >= 0.06 then averaged = 0 end
        end

        -- Targets stay 0 unless the frame is shared and enough frames have
        -- been averaged since the last silence.
        local steering, turning = false, false
        if clear then
          clear(target, tlo, thi)
        else
          for b = tlo, thi do target[b] = 0 end
        end
        if shared and averaged >= 8 then
          P.phase_vectors(sxx, syy, sre, sim, half, bin_gate, cx, cy, cw, upto)
          if targets then
            turning, steering = targets(cx, cy, cw, near_lo, near_hi, tlo, thi, target)
          else
            for b = tlo, thi do
              local lo, hi = near_lo[b], near_hi[b] + 1
              local W = cw[hi] - cw[lo]
              if W > 0 then
                local re, im = cx[hi] - cx[lo], cy[hi] - cy[lo]
                local g = (sqrt(re * re + im * im) / W - 0.6) / 0.3
                if g > 0 then
                  if g > 1 then g = 1 end
                  local a = atan(im, re)
                  if a > half_pi then a = half_pi elseif a < -half_pi then a = -half_pi end
                  a = a * g
                  target[b] = a
                  if a ~= 0 then turning = true end
                  if a > 0.01 or a < -0.01 then steering = true end
                end
              end
            end
          end
          if steering then phase_frames = phase_frames + 1 end
        end

        -- Slew every applied angle towards its target, at most 6 rad/s. Only
        -- target bins ever turn, so the others stay at 0.
        if (turning or rotating) and slew then
          rotating, max_rotation = slew(target, applied, angle, tlo, thi, step, centre, max_rotation)
        elseif turning or rotating then
          rotating = false
          for b = tlo, thi do
            local d = target[b] - applied[b]
            if d >= pi or d < -pi then d = d - 2 * pi * floor((d + pi) / (2 * pi)) end
            if d > step then d = step elseif d < -step then d = -step end
            local a = applied[b] + d
            applied[b] = a
            if a ~= 0 then rotating = true end
            a = a * centre
            angle[b] = a
            if a < 0 then a = -a end
            if a > max_rotation then max_rotation = a end
          end
        end
      elseif rotating then
        for b = tlo, thi do angle[b] = applied[b] * centre end
      end

      -- Synthesis. Without rotation the transform pair is the identity, so
      -- the windowed samples are added straight away.
      local k0, k1 = max(1, 1 - base), min(N, count - base)
      if rotating and centre > 0 and synthesis then
        synthesis(zr, zi, transformed, r1, r2, base, mask, win, win2, N, tlo, thi, angle, k0, k1, a1, a2, an, handed)
      elseif rotating and centre > 0 then
        if transformed then
          -- The target's spectrum from the packed one: Y = (Z - conj Z*) / 2i.
          for b = 0, half do
            local k, m = b + 1, b == 0 and 1 or N - b + 1
            local ar, ai, mr, mi = zr[k], zi[k], zr[m], zi[m]
            local yr, yi = (ai + mi) * 0.5, (mr - ar) * 0.5
            zr[k], zi[k] = yr, yi
            zr[m], zi[m] = yr, -yi
          end
        else
          if k0 > 1 or k1 < N then
            for k = 1, N do zr[k], zi[k] = 0, 0 end
          end
          for k = k0, k1 do
            local slot = ((base + k - 1) & mask) + 1
            local w = win[k]
            zr[k] = r1[slot] * w
            zi[k] = stereo and r2[slot] * w or 0
          end
          -- Both channels share the rotation, and a Hermitian filter keeps the
          -- two packed real signals apart.
          fft(zr, zi, false)
        end
        for b = tlo, thi do
          local a = angle[b]
          if a ~= 0 then
            local c, s = cos(a), sin(a)
            local k, m = b + 1, N - b + 1
            local ur, ui = zr[k], zi[k]
            zr[k], zi[k] = ur * c - ui * s, ur * s + ui * c
            ur, ui = zr[m], zi[m]
            zr[m], zi[m] = ur * c + ui * s, ui * c - ur * s
          end
        end
        fft(zr, zi, true)
        for k = k0, k1 do
          local slot = ((base + k - 1) & mask) + 1
          local w = win[k]
          a1[slot] = a1[slot] + zr[k] * w
          if stereo then a2[slot] = a2[slot] + zi[k] * w end
          an[slot] = an[slot] + win2[k]
        end
      elseif overlap then
        overlap(r1, r2, a1, a2, an, base, mask, win2, k0, k1)
      else
        for k = k0, k1 do
          local slot = ((base + k - 1) & mask) + 1
          local w = win2[k]
          a1[slot] = a1[slot] + r1[slot] * w
          if stereo then a2[slot] = a2[slot] + r2[slot] * w end
          an[slot] = an[slot] + w
        end
      end

      -- Every index before the next frame's start is final: fade it back to
      -- the signed source near the ends and release its slots.
      local stop = min(count, base + hop)
      local i = emitted
      while release and i < stop do
        local finite
        i, n, pending, ein, eout, peak, finite = release(a1, stereo and a2 or nil, an, i, stop - 1, mask, sr,
          duration, edge, inner_lo, inner_hi, sign, out, n, pending, BLOCK, ein, eout, peak)
        if not finite then error(NONFINITE) end
        if pending == BLOCK then
          flush(out, n, emit)
          pending, n = 0, 0
        end
      end
      if not release then
        for i = emitted, stop - 1 do
          local slot = (i & mask) + 1
          local norm = an[slot]
          if norm < 1e-24 then norm = 1e-24 end
          local b = 1
          if i < inner_lo or i > inner_hi then b = boundary(i / sr, duration, edge) end
          local dry = sign * ready(i, 1)
          local v = dry + (a1[slot] / norm - dry) * b
          if v - v ~= 0 then error(NONFINITE) end
          ein = ein + dry * dry
          eout = eout + v * v
          if v > peak then peak = v elseif -v > peak then peak = -v end
          n = n + 1
          out[n] = v
          if stereo then
            dry = sign * ready(i, 2)
            v = dry + (a2[slot] / norm - dry) * b
            if v - v ~= 0 then error(NONFINITE) end
            ein = ein + dry * dry
            eout = eout + v * v
            if v > peak then peak = v elseif -v > peak then peak = -v end
            n = n + 1
            out[n] = v
          end
          a1[slot], a2[slot], an[slot] = 0, 0, 0
          pending = pending + 1
          if pending == BLOCK then
            flush(out, n, emit)
            pending, n = 0, 0
          end
        end
      end
      if stop > emitted then emitted = stop end

      if progress then
        progress(format("Rendering %.2f / %.2f s", max(0, base) / sr, duration))
      end
      base = base + hop
    end
    if pending > 0 then flush(out, n, emit) end

    return finish_metrics({
      samples = emitted,
      channels = channels,
      rate = sr,
      phase_frames = phase_frames,
      bypass_frames = bypass_frames,
      max_rotation = max_rotation,
      peak = peak,
      boundary_fade = edge,
    }, ein, eout)
  end

  ---------------------------------------------------------------------------

  -- P.render(readx, ready, sr, channels, count, points, cfg, emit, progress)
  -- renders the whole corrected target through emit and returns its metrics.
  -- readx(index) is the primary at a target sample index, ready(index,
  -- channel) the raw target sample; the re-timed target is read through
  -- P.sample.
  function P.render(readx, ready, sr, channels, count, points, cfg, emit, progress)
    count = math.tointeger(count) or floor(count)
    local sign = cfg.sign or 1
    local pt, pd, edge = flatten_curve(points or {}, sr, cfg.process_fft or 2048)
    local curve = { pt, pd }
    if cfg.spectral then
      return render_phase(readx, ready, sr, channels, count, curve, edge, sign, cfg, emit, progress)
    end
    return render_time(ready, sr, channels, count, curve, edge, sign, emit, progress)
  end
end
