-- Corvane analysis module: the second look at a track below the confidence
-- gate, P.whitened_check (the whitened correlation, the pooled look, the
-- guided curve and the direct sound's timing), and the curve readers
-- P.delay_at and P.delay_sweep.

local function installSecondLook(P, C)
  local floor, min, max, abs = math.floor, math.min, math.max, math.abs
  local window_activity, peaks = C.window_activity, C.peaks
  local clamp, median, pow2 = C.clamp, C.median, C.pow2
  local pool_shifts, pool_curve = C.pool_shifts, C.pool_curve
  local delay_curve = P.delay_curve

  -- The delay at time t on the straight line from point a to point b (a's
  -- where they share a time).
  local function between(a, b, t)
    if b.time > a.time then
      return a.delay + (b.delay - a.delay) * (t - a.time) / (b.time - a.time)
    end
    return a.delay
  end

  -- The delay of a curve at time t: straight lines between points, flat
  -- beyond the ends.
  local function delay_at(points, t)
    if t <= points[1].time then return points[1].delay end
    for k = 2, #points do
      if t <= points[k].time then return between(points[k - 1], points[k], t) end
    end
    return points[#points].delay
  end

  -- delay_at along times that rise, each search taken up where the last one
  -- stopped: every point it passed lies before the last time, so before this
  -- one too. The same figures without a scan from the start (a time that is
  -- not above the last one starts the search afresh).
  local function delay_sweep(points)
    local k, last = 2, -math.huge
    return function(t)
      if not (t > last) then k = 2 end
      last = t
      if t <= points[1].time then return points[1].delay end
      while k <= #points and not (t <= points[k].time) do k = k + 1 end
      if k > #points then return points[#points].delay end
      return between(points[k - 1], points[k], t)
    end
  end
  P.delay_at, P.delay_sweep = delay_at, delay_sweep

  -- Whitened correlation of two windows of n samples for lags -L to +L: the
  -- cross-spectrum of the tapered windows divided by its magnitude in every
  -- bin of the speech band (80 Hz to min(7000 Hz, 0.45 sr)) that carries
  -- power. Each bin then votes with its phase alone, so how each microphone
  -- and the room colour the sound no longer decides the peak. A pure delay
  -- gives 1 at its lag. The correlation is circular over n samples: the taper
  -- leaves little to wrap round at lags up to L.
  --
  -- Also returns the spread of the cross-power over the band,
  -- (sum m)^2 / (bins x sum m^2): near 1 for a flat spectrum, a few bins'
  -- worth for a tone; the larger fraction of clipped samples of x and y; and
  -- appends the level in dB of every 20 ms frame of x and y to levels_x and
  -- levels_y.
  --
  -- Both windows go through one complex transform (x real, y imaginary);
  -- the arrays are kept per size for the run. The native kernel computes the
  -- same (the loops below stay for an interpreter without it); the module
  -- reports its two transforms after it.
  local whitened_work = {}

  -- The bins of an N-point transform at rate sr that the whitening keeps:
  -- 80 Hz to min(7000 Hz, 0.45 sr).
  local function speech_band(N, sr)
    return math.ceil(80 * N / sr), min(N // 2 - 1, floor(min(7000, 0.45 * sr) * N / sr))
  end

  function P.whitened_curve(x, y, sr, L, progress, levels_x, levels_y)
    local n = #x
    local N = pow2(n)
    local work = whitened_work[N]
    if work == nil then
      local taper = {}
      for k = 1, n do taper[k] = 0.5 - 0.5 * math.cos(2 * math.pi * (k - 1) / max(1, n - 1)) end
      work = { re = {}, im = {}, mags = {}, taper = taper }
      whitened_work[N] = work
    end
    local kernels = P.kernels
    if kernels and kernels.whitened and C.fft_on_backend(N) then
      local curve, spread, clipped = kernels.whitened(x, y, sr, L, work.taper, levels_x, levels_y)
      if progress then
        progress("FFT")
        progress("FFT")
      end
      return curve, spread, clipped
    end
    local re, im, mags, taper = work.re, work.im, work.mags, work.taper
    local frame = max(1, floor(0.02 * sr))
    local ex, ey, filled = 0.0, 0.0, 0
    local cx, cy, sx, sy = 0, 0, 0.0, 0.0
    for k = 1, n do
      local u, v = x[k], y[k]
      if u >= 0.999 or u <= -0.999 then cx = cx + 1 end
      if v >= 0.999 or v <= -0.999 then cy = cy + 1 end
      sx, sy = sx + u, sy + v
      ex, ey, filled = ex + u * u, ey + v * v, filled + 1
      if filled == frame then
        if levels_x then
          levels_x[#levels_x + 1] = 10 * math.log(max(1e-20, ex / frame), 10)
          levels_y[#levels_y + 1] = 10 * math.log(max(1e-20, ey / frame), 10)
        end
        ex, ey, filled = 0.0, 0.0, 0
      end
    end
    -- the mean goes, as in the tracker's conditioning: a tapered offset
    -- would leak the same phases into both spectra
    local mx, my = sx / max(1, n), sy / max(1, n)
    for k = 1, N do
      if k <= n then
        local w = taper[k]
        re[k], im[k] = (x[k] - mx) * w, (y[k] - my) * w
      else
        re[k], im[k] = 0.0, 0.0
      end
    end
    C.fft(re, im, false, progress)
    local lo, hi = speech_band(N, sr)
    -- X = (Z[b] + conj Z[N-b]) / 2, Y = (Z[b] - conj Z[N-b]) / 2i; the cross
    -- term conj(X) Y as in the tracker's correlation, kept in the band bins.
    local top = 0.0
    for b = lo, hi do
      local ar, ai, mr, mi = re[b + 1], im[b + 1], re[N - b + 1], -im[N - b + 1]
      local xr, xi = (ar + mr) / 2, (ai + mi) / 2
      local yr, yi = (ai - mi) / 2, (mr - ar) / 2
      local cr, ci = xr * yr + xi * yi, xr * yi - xi * yr
      mags[2 * b - 1], mags[2 * b] = cr, ci
      local m = math.sqrt(cr * cr + ci * ci)
      if m > top then top = m end
    end
    for k = 1, N do re[k], im[k] = 0.0, 0.0 end
    local used, sum, sum2 = 0, 0.0, 0.0
    -- bins 200 dB below the strongest are rounding noise, not signal
    local floor_m = max(1e-300, top * 1e-10)
    for b = lo, hi do
      local cr, ci = mags[2 * b - 1], mags[2 * b]
      local m = math.sqrt(cr * cr + ci * ci)
      sum, sum2 = sum + m, sum2 + m * m
      if m > floor_m then
        cr, ci = cr / m, ci / m
        re[b + 1], im[b + 1] = cr, ci
        re[N - b + 1], im[N - b + 1] = cr, -ci
        used = used + 1
      end
    end
    local bins = max(1, hi - lo + 1)
    local spread = sum2 > 0 and sum * sum / (bins * sum2) or 0
    C.fft(re, im, true, progress)
    local scale = used > 0 and N / (2 * used) or 0
    local curve = {}
    for l = -L, L do
      curve[l] = clamp(re[l >= 0 and l + 1 or N + l + 1] * scale, -1, 1)
    end
    return curve, spread, max(cx, cy) / max(1, n)
  end

  -- The spread of frame levels, 90th minus 10th percentile, in dB.
  local function level_range(levels)
    local n = #levels
    if n == 0 then return 0 end
    local s = table.move(levels, 1, n, 1, {})
    table.sort(s)
    return s[max(1, math.ceil(0.9 * n))] - s[max(1, math.ceil(0.1 * n))]
  end

  -- Whose line it is, from the levels alone. A lavalier at its talker's
  -- mouth is far louder while that talker speaks than while it holds
  -- another's bleed, so the target's level in 100 ms frames where it holds
  -- sound splits in two: its own lines and the rest. The others' lines are
  -- the rest where the bleed stands over the target's quietest frames and
  -- the boom hears their talker better, against the target, than it hears
  -- the target's own (its level over the boom's a median own one or less).
  -- (The level over the boom's alone does not split where the boom stands
  -- near one talker.) Returns { own = runs, others = runs } of { from, to },
  -- or nil where the levels do not split or no others' line is found: one
  -- talker, or a target that is not at a mouth.
  P.turn_rules = {
    frame = 0.02,    -- level frames, s
    smooth = 5,      -- frames averaged for a level (100 ms)
    active = 30,     -- dB below the target's loud frames that still count as speech
    split = 8,       -- dB between the two classes' means
    above = 6,       -- dB over the target's quietest frames that the others' bleed reaches
    louder = 0,      -- dB by which the others' level over the boom's lies below the own talker's median
    share = 0.1,     -- least share of the speech frames in either class
    least = 0.3,     -- shortest run of the target's own speech, s, and the longest gap within a run
    others = 1.0,    -- shortest run of the others' speech, s: a line of theirs, not a word's quiet tail
    margin = 0.05,   -- a step without a pause lies this far into the other's side, s
    guard = 0.1,     -- evidence of a line from this long after its start, s
    reach = 3,       -- farthest evidence either side of a change, s
    beside = 1,      -- farthest the others' speech lies from a change, s
  }

  function P.own_turns(readx, ready, sr, start, finish)
    local rules = P.turn_rules
    local n = max(1, floor(rules.frame * sr))
    local block = 50 * n
    local ex, ey = {}, {}
    local t = start
    while t < finish - 1e-9 do
      local x, y = readx(t, block, sr), ready(t, block, sr)
      for f = 0, 49 do
        local a, b = 0.0, 0.0
        for i = f * n + 1, f * n + n do
          local u, v = x[i] or 0, y[i] or 0
          a, b = a + u * u, b + v * v
        end
        ex[#ex + 1], ey[#ey + 1] = a / n, b / n
      end
      t = t + block / sr
    end
    local frames = min(#ex, floor((finish - start) / rules.frame))
    if frames < 2 * rules.smooth then return nil end
    local half = rules.smooth // 2
    local lx, ly, sorted = {}, {}, {}
    for f = 1, frames do
      local a, b, c = 0.0, 0.0, 0
      for g = max(1, f - half), min(frames, f + half) do a, b, c = a + ex[g], b + ey[g], c + 1 end
      lx[f], ly[f] = 10 * math.log(max(1e-20, a / c), 10), 10 * math.log(max(1e-20, b / c), 10)
      sorted[f] = ly[f]
    end
    table.sort(sorted)
    local loud = sorted[max(1, math.ceil(0.95 * frames))]
    local levels, speech = {}, {}
    for f = 1, frames do
      speech[f] = ly[f] >= loud - rules.active and lx[f] > -120
      if speech[f] then levels[#levels + 1] = ly[f] end
    end
    local m = #levels
    if m < 2 * rules.smooth then return nil end
    table.sort(levels)
    -- the split with the largest variance between the two classes (Otsu)
    local total = 0.0
    for i = 1, m do total = total + levels[i] end
    local best, cut, low_mean, high_mean = -1, nil, 0, 0
    local sum = 0.0
    for i = 1, m - 1 do
      sum = sum + levels[i]
      local w0, w1 = i / m, (m - i) / m
      local m0, m1 = sum / i, (total - sum) / (m - i)
      local between = w0 * w1 * (m0 - m1) ^ 2
      if between > best and w0 >= rules.share and w1 >= rules.share then
        best, cut, low_mean, high_mean = between, 0.5 * (levels[i] + levels[i + 1]), m0, m1
      end
    end
    if cut == nil or high_mean - low_mean < rules.split then return nil end
    -- runs of own frames and of the others', each joined across gaps
    -- shorter than least (a syllable's dip does not end a line), own ones
    -- kept from least on, the others' from a line's length
    local least = rules.least / rules.frame
    local longest = rules.others / rules.frame
    -- a quiet syllable of the target's own talker is quiet in both signals
    local bleed = sorted[max(1, math.ceil(0.01 * frames))] + rules.above
    local own_ratios = {}
    for f = 1, frames do
      if speech[f] and ly[f] > cut then own_ratios[#own_ratios + 1] = ly[f] - lx[f] end
    end
    local other_ratio = median(own_ratios) - rules.louder
    local function runs_of(state)
      local runs = {}
      for f = 1, frames do
        local here = speech[f] and ((ly[f] > cut) == state)
          and (state or (ly[f] >= bleed and ly[f] - lx[f] <= other_ratio))
        if here then
          local last = runs[#runs]
          if last and f - last[2] - 1 < least then last[2] = f else runs[#runs + 1] = { f, f } end
        end
      end
      local kept = {}
      for i = 1, #runs do
        local r = runs[i]
        if r[2] - r[1] + 1 >= (state and least or longest) then kept[#kept + 1] = { start + (r[1] - 1) * rules.frame, start + r[2] * rules.frame } end
      end
      return kept
    end
    local own, others = runs_of(true), runs_of(false)
    if #own == 0 or #others == 0 then return nil end
    return { own = own, others = others }
  end

  -- The second look at a track whose confidence is low. Two microphones that
  -- colour the sound differently (a boom in the room, a lavalier on the
  -- chest) correlate weakly even where the track is right; whitened
  -- correlation does not care about colouring. The take is cut into windows
  -- that do not overlap; every window with a tracked frame or with both
  -- signals active gives its whitened peaks of the track's polarity.
  --
  -- A window is clear when its best peak stands out from the next-best by
  -- the prominence; when two peaks stand out together from the rest they
  -- compete (a direct sound and a strong reflection). The clear peaks are
  -- joined into one evidence path by a minimum-cost path that penalises
  -- delay changes faster than a talker moves; between competing peaks the
  -- one on the direct side wins unless its neighbours disagree (the side is
  -- where the take's second peaks are not: reflections come after the direct
  -- sound, in the signal that hears the room). Evidence that no
  -- neighbouring window confirms is no evidence.
  --
  -- The curve is then judged stretch by stretch: where a run of evidence
  -- windows disagrees with it, it is rebuilt there from the evidence (with
  -- the tracker's smoothing and slew bound) and judged again; a curve that
  -- still disagrees anywhere is refused. The whole-take rules follow.
  --
  -- A track marked untracked (the tracker found too few clear windows) has
  -- no curve of its own: the curve is the evidence's alone, and the
  -- whole-take rules count every window looked at.
  --
  -- A run refused so far gets a pooled look: each window's curve summed with
  -- its neighbours' along the slope that lines them up best, its peaks
  -- measured against the floor of the sum. Where a whole room's reverberant
  -- part leaves every window's direct peak low, the pooled one can still
  -- stand clear; its clear peaks (then guided ones next to them) carry the
  -- whole curve, judged as a repaired one. A curve so accepted is then timed
  -- at the direct sound alone (direct_sound), which that reverberant part
  -- pulls too.
  --
  -- The thresholds come from the evaluation table (bench_rooms, README):
  -- - a clear window has prominence >= 0.04 and agrees within 2 samples
  --   (125 us at 16 kHz): pairs accepted keep a median prominence of 0.034
  --   or more, those to refuse (the behind and wall microphones, delays
  --   beyond the range) 0.019 or less;
  -- - at least 0.4 of the windows at tracked frames clear and agreeing:
  --   0.58 or more for pairs accepted, 0.42 or less for those to refuse;
  -- - a stretch is 2 evidence windows in a row (half a second): one window
  --   alone can be a stray peak that a neighbour happens to confirm;
  -- - evidence moves at most 3 ms/s between windows (the bench's talkers
  --   reach 0.8 ms/s; reflections lie 1 ms or more from the direct sound);
  -- - the polarity turns when 0.6 of the voting windows peak higher in the
  --   other sign, by a median factor of 1.15: a probe's wrong sign gave
  --   0.74 to 0.93 and 1.17 to 1.42, a right one 0.07 and 0.80 at most;
  -- - a sign left as it was while 0.3 of the voting windows peak higher in
  --   the other one is refused: the evidence then sits on side lobes, as
  --   consistent as the real peak (a 3 s cut of the array5 room was
  --   accepted 175 us off without this rule);
  -- - the level of 20 ms frames spans >= 6 dB (10th to 90th percentile) in
  --   both signals: speech comes and goes (9 dB or more even at 10 dB SNR)
  --   while two microphones sharing only a steady noise source (1 to 3 dB)
  --   give a peak as clear as speech, at the noise source's delay;
  -- - the cross-power is spread over the band (median >= 0.005; speech
  --   windows 0.02 to 0.09): a tone's whitened correlation peaks at every
  --   period, and whitened rounding noise peaks anywhere;
  -- - at least 5 windows (1.3 s of speech at 20 ms range): no verdict on a
  --   handful of windows.
  -- The pooled look (bench_rooms' "pool" column):
  -- - a pooled peak is clear at 6 floor deviations and 2 above the pooled
  --   next-best; with the first look's 0.4 of the windows (here all of them)
  --   clear and agreeing: the seminar ear pairs keep 0.50 or more, the pairs
  --   to refuse that reach the pooled look 0.15 or less (close/behind, whose
  --   two sources peak alike), the mono seminar pairs (whose direct sound is
  --   the best pooled peak in 1 or 2 of 48 windows) 0.06 or less. At 5
  --   deviations and a margin of 1 close/behind reaches 0.42 and is accepted;
  -- - the pooling follows delay changes up to 1 ms/s (the bench's walks
  --   reach 0.8 ms/s) in steps of one sample at the farther neighbour
  --   (steps of two lost 4 of the 7 ear pairs in a trial);
  -- - a window next to evidence takes the highest pooled peak within 4
  --   samples of the curve (or of the trend of the last two evidence windows
  --   beyond them) at 4 floor deviations: among 9 lags, Gaussian noise
  --   reaches that about once in 3000 windows;
  -- - the direct sound timed alone moves a pooled curve from 24 windows on,
  --   when the odd and the even windows agree within half a sample: the
  --   ear pairs (39 to 95 windows) agree within 0.43 and gain 3 to 17 us
  --   of median error;
  --   3 s cuts (10 or 11 windows) disagree by 2 samples or in sign, or,
  --   where they agree, lose up to 8 us.
  -- Windows with clipped samples are skipped, as the tracker skips them.
  P.whitened_rules = {
    span = 2,            -- window length, in tracker windows
    spacing = 1,         -- gap between window starts, in window lengths
    tolerance = 2,       -- lag agreement with the curve, analysis samples
    prominence = 0.04,   -- a window is clear when its prominence reaches this
    windows = 5,         -- fewest windows looked at
    agree = 0.4,         -- fraction of windows clear and agreeing
    median = 0.04,       -- median prominence over the windows
    modulation = 6,      -- dB between loud and quiet frames, in both signals
    spread = 0.005,      -- median spread of the cross-power over the windows
    motion = 0.003,      -- delay change between evidence windows, s per s
    reach = 1.0,         -- farthest neighbour that can confirm evidence, s
    stretch = 2,         -- evidence windows in a row that disagree: a stretch
    repair = true,       -- rebuild disagreeing stretches before refusing
    flip = 0.6,          -- share of voting windows whose clear peak has the other sign
    flip_ratio = 1.15,   -- and the median height of the other sign's peak over this one's
    doubt = 0.3,         -- share of the other sign that refuses a polarity left as it was
    pool = true,         -- a run refused above gets a look at windows pooled with their neighbours
    pool_reach = 0.7,    -- farthest neighbour pooled, s
    pool_motion = 0.001, -- fastest delay change the pooling follows, s per s
    pool_z = 6,          -- a pooled peak is clear this high over the floor (deviations of the floor)
    pool_margin = 2,     -- and this far above the pooled next-best, in the same units
    pool_near = 4,       -- a window next to evidence looks this far from the curve, samples
    pool_near_z = 4,     -- for a pooled peak this high
    direct = true,       -- a curve from the pooled look is moved to the direct sound timed alone
    direct_windows = 24, -- from this many windows (a dozen time it no better than the curve)
    direct_halves = 0.5, -- when the odd and the even windows time it this close, samples
    blind = 3,           -- speech without evidence, s, across which a rebuilt curve may not move
  }

  -- The clear peaks of one window: the best alone when it stands out, the
  -- best two when they stand out together, else none.
  local function clear_peaks(found, L, rules)
    local a, b, c = found[1], found[2], found[3]
    local va, vb, vc = a and a.value or 0, b and b.value or 0, c and c.value or 0
    local out = {}
    if a == nil then return out end
    if va - vb >= rules.prominence then
      out[1] = a
    elseif b ~= nil and vb - vc >= rules.prominence then
      out[1], out[2] = a, b
    end
    for i = #out, 1, -1 do
      if abs(out[i].lag) >= L - 2 then table.remove(out, i) end
    end
    return out
  end

  -- One evidence lag per window with clear peaks (looked[k].evidence, in
  -- samples), nil where no neighbour within reach confirms it.
  local function evidence_path(looked, sr, rules, side)
    local clear = {}
    for k = 1, #looked do
      if #looked[k].clear > 0 then clear[#clear + 1] = looked[k] end
    end
    -- minimum-cost path: weaker peaks and peaks on the reflection side cost
    -- a little, changes faster than a talker moves cost much
    for i = 1, #clear do
      local w = clear[i]
      local best = w.clear[1].value
      w.cost, w.parent = {}, {}
      for c = 1, #w.clear do
        local p = w.clear[c]
        local own = best - p.value
        if side ~= 0 and #w.clear == 2 then
          local other = w.clear[3 - c]
          if (p.lag - other.lag) * side > 0 then own = own + 0.05 end
        end
        local bestSum, parent = 0, nil
        if i > 1 then
          local v = clear[i - 1]
          local allow = rules.tolerance + rules.motion * sr * (w.time - v.time)
          bestSum = nil
          for q = 1, #v.clear do
            local r = abs(p.lag - v.clear[q].lag) / allow
            local sum = v.cost[q] + min(1, 0.25 * r * r)
            if bestSum == nil or sum < bestSum then bestSum, parent = sum, q end
          end
        end
        w.cost[c], w.parent[c] = own + bestSum, parent
      end
    end
    local pick = nil
    for i = #clear, 1, -1 do
      local w = clear[i]
      if pick == nil then
        pick = 1
        for c = 2, #w.clear do
          if w.cost[c] < w.cost[pick] then pick = c end
        end
      end
      w.evidence = w.clear[pick].lag
      pick = w.parent[pick]
    end
    -- confirmation by a neighbour on either side
    local confirmed = {}
    for i = 1, #clear do
      local w = clear[i]
      local ok = false
      for j = i - 1, i + 1, 2 do
        local v = clear[j]
        if v ~= nil and abs(v.time - w.time) <= rules.reach then
          local allow = rules.tolerance + rules.motion * sr * abs(w.time - v.time)
          if abs(v.evidence - w.evidence) <= allow then ok = true end
        end
      end
      confirmed[i] = ok
    end
    for i = 1, #clear do
      if not confirmed[i] then clear[i].evidence = nil end
    end
  end

  -- The runs of evidence windows that disagree with the curve (first and
  -- last index into looked, length), and whether any run is a stretch.
  -- clear_only leaves out the windows whose evidence was only sought next
  -- to other evidence.
  local function disagreements(looked, points, sr, rules, clear_only)
    local runs, open = {}, nil
    local curve_at = delay_sweep(points)
    for k = 1, #looked do
      local w = looked[k]
      if w.evidence ~= nil and not (clear_only and w.guided) and not w.straddles then
        local off = abs(w.evidence - curve_at(w.time) * sr) > rules.tolerance
        if off then
          if open == nil then open = { k, k, 1 } else open[2], open[3] = k, open[3] + 1 end
        elseif open ~= nil then
          runs[#runs + 1], open = open, nil
        end
      end
    end
    if open ~= nil then runs[#runs + 1] = open end
    local stretch = false
    for i = 1, #runs do
      if runs[i][3] >= rules.stretch then stretch = true end
    end
    return runs, stretch
  end

  -- Whether a curve rebuilt from the evidence moves by more than the
  -- tolerance across a stretch of speech that holds none: at least blind
  -- seconds of windows looked at between two evidence windows. There the
  -- straight line between them is a guess; a talker who walks in it is
  -- missed (a still one leaves it flat).
  local function moves_unseen(looked, points, sr, rules, wlen)
    local curve_at, previous, unseen = delay_sweep(points), nil, 0
    for k = 1, #looked do
      local w = looked[k]
      if w.evidence == nil then
        unseen = unseen + 1
      else
        local here = curve_at(w.time)
        if previous ~= nil and unseen * wlen >= rules.blind and abs(here - previous) * sr > rules.tolerance then
          return true
        end
        previous, unseen = here, 0
      end
    end
    return false
  end

  -- The curve rebuilt from the evidence alone, by the tracker's own
  -- smoothing and slew bound. A track that strays over a stretch where the
  -- evidence is clear is not trusted between the evidence windows either
  -- (it can agree at a window's centre by chance and wander in between), so
  -- the evidence windows carry the whole curve, joined by straight lines.
  local function repaired_curve(track, looked, sr, start, finish)
    local merged = {}
    for k = 1, #looked do
      local w = looked[k]
      if w.evidence ~= nil and not w.straddles then
        merged[#merged + 1] = { time = w.time, delay = w.evidence / sr, corr = 0, evidence = true }
      end
    end
    if #merged < 2 then return nil end
    return delay_curve(merged, start, finish, track.hop or 0.02, track.slew or 0.01)
  end

  -- Changes of talker the levels locate (P.own_turns) where the evidence on
  -- the two sides disagrees: at each edge of one of the target's own runs,
  -- the nearest evidence window wholly inside the run, from guard after its
  -- start (the boom still rings with the other talker there) and agreeing
  -- with the next one inside, against the nearest wholly outside it. Where they differ by more than the tolerance,
  -- the windows between them straddle the change (they hold the other
  -- talker's sound beside the new line's first words) and carry no curve;
  -- the curve steps in the middle of the pause between the other talker's
  -- speech and the edge, or without a pause the margin into the other
  -- talker's side. Returns the steps { time, old, new } (old and new: the
  -- times of the windows either side).
  local function turn_steps(looked, turns, sr, rules)
    local steps = {}
    if turns == nil then return steps end
    local margin, guard, reach, eps = P.turn_rules.margin, P.turn_rules.guard, P.turn_rules.reach, 1e-9
    local function straddle(a, b)
      for k = 1, #looked do
        local w = looked[k]
        if w.time > a.time and w.time < b.time then w.straddles = true end
      end
    end
    local function disagree(a, b)
      return a ~= nil and b ~= nil and abs(a.evidence - b.evidence) > rules.tolerance
    end
    -- the others' speech nearest before and after time t
    local function others_end_before(t)
      local e = nil
      for i = 1, #turns.others do
        if turns.others[i][2] <= t + eps then e = turns.others[i][2] end
      end
      return e
    end
    local function others_start_after(t)
      for i = 1, #turns.others do
        if turns.others[i][1] >= t - eps then return turns.others[i][1] end
      end
      return nil
    end
    for r = 1, #turns.own do
      local from, to = turns.own[r][1], turns.own[r][2]
      local inside, before, after = {}, nil, nil
      for k = 1, #looked do
        local w = looked[k]
        if w.evidence ~= nil then
          if w.from >= from + guard - eps and w.to <= to - guard + eps then
            inside[#inside + 1] = w
          elseif w.to <= from + eps and from - w.to <= reach then
            before = w
          elseif w.from >= to - eps and after == nil and w.from - to <= reach then
            after = w
          end
        end
      end
      -- the line's side of a change rests on two of its windows that agree
      local function agree(a, b)
        return abs(a.evidence - b.evidence) <= rules.tolerance + rules.motion * sr * abs(a.time - b.time)
      end
      local first_in, last_in = nil, nil
      if #inside >= 2 and agree(inside[1], inside[2]) then first_in = inside[1] end
      if #inside >= 2 and agree(inside[#inside], inside[#inside - 1]) then last_in = inside[#inside] end
      local e, b = others_end_before(from), others_start_after(to)
      if e ~= nil and from - e > P.turn_rules.beside then e = nil end
      if b ~= nil and b - to > P.turn_rules.beside then b = nil end
      if e ~= nil and disagree(before, first_in) then
        straddle(before, first_in)
        local at = from - margin
        if e < at then at = 0.5 * (e + from) end
        steps[#steps + 1] = { time = clamp(at, before.time + 0.002, first_in.time - 0.002), old = before.time, new = first_in.time }
      end
      if b ~= nil and disagree(last_in, after) then
        straddle(last_in, after)
        local at = to + margin
        if b > at then at = 0.5 * (to + b) end
        steps[#steps + 1] = { time = clamp(at, last_in.time + 0.002, after.time - 0.002), old = last_in.time, new = after.time }
      end
    end
    return steps
  end

  -- The share of the take where a rebuilt curve lies more than the
  -- tolerance from the track's.
  local function moved_share(track, points, sr, start, finish, tolerance)
    local moved, steps = 0, 0
    local after, before = delay_sweep(points), delay_sweep(track.points)
    for t = start, finish, 0.01 do
      steps = steps + 1
      if abs(after(t) - before(t)) * sr > tolerance then moved = moved + 1 end
    end
    return moved / max(1, steps)
  end

  -- A window's whitened curve summed with its neighbours' (the one before
  -- and the one after, within reach), each shifted along a straight line of
  -- delay change at the slope (within the pooling's motion bound, in steps
  -- of one sample at the farther neighbour) that gives the highest peak. A
  -- direct sound that is weak in every window but in the same place lines
  -- up; a reverberant floor that changes from window to window does not.
  -- Peaks are measured against the floor, not against the next-best peak:
  -- (peak - mean) over the mean absolute deviation of all lags (x 1.2533, a
  -- standard deviation for Gaussian noise), so that a correlation whose
  -- peaks are all low can still show one that stands out. For both
  -- polarities: w.pooled[s] holds the clear peak of sign s (or nothing),
  -- w.pooled_z[s] the best peak's height, w.pooled_curve[s] and
  -- w.pooled_floor[s] (mean, deviation) the pooled curve.
  local function pooled_peaks(looked, L, sr, rules)
    local reach = rules.pool_reach
    for k = 1, #looked do
      local w = looked[k]
      local c0 = w.curve
      local left, right = looked[k - 1], looked[k + 1]
      if left ~= nil and w.time - left.time > reach then left = nil end
      if right ~= nil and right.time - w.time > reach then right = nil end
      local dl = left and left.time - w.time or 0
      local dr = right and right.time - w.time or 0
      local steps = floor(rules.pool_motion * sr * max(-dl, dr) + 0.5)
      local cl, cr = left and left.curve, right and right.curve
      local shifts = {}
      shifts[1], shifts[-1] = {}, {}
      shifts[1][1], shifts[1][2], shifts[-1][1], shifts[-1][2] =
        pool_shifts(c0, cl, cr, L, steps, dl, dr, rules.pool_motion, sr)
      w.pooled, w.pooled_z, w.pooled_curve, w.pooled_floor = {}, {}, {}, {}
      for sg = -1, 1, 2 do
        local curve, mid, spread = pool_curve(c0, cl, cr, L, shifts[sg][1], shifts[sg][2], sg)
        w.pooled_curve[sg] = curve
        local dev = max(1e-12, 1.2533 * spread / (2 * L + 1))
        local found = peaks(curve, L, sr, 2, 1)
        local z1 = found[1] and (found[1].value - mid) / dev or 0
        local z2 = found[2] and (found[2].value - mid) / dev or 0
        w.pooled_z[sg], w.pooled_floor[sg] = z1, { mid, dev }
        w.pooled[sg] = {}
        if found[1] and z1 >= rules.pool_z and z1 - z2 >= rules.pool_margin and abs(found[1].lag) < L - 2 then
          w.pooled[sg][1] = { lag = found[1].lag, value = z1 }
        end
      end
    end
  end

  -- Windows next to evidence: a pooled peak near the curve needs less
  -- height to be evidence, since it is sought among a few lags, not all of
  -- them. Found ones extend the curve, and their neighbours are looked at
  -- next, outwards from the clear windows as a tracker follows a talker.
  -- They shape the curve only; a verdict counts the clear windows. Returns
  -- the curve rebuilt with them and how many were found.
  local function guided_curve(looked, rebuilt, track, sr, L, start, finish, rules, use)
    local guided = 0
    while rebuilt ~= nil do
      local found, first, last = {}, math.huge, -math.huge
      local curve_at = delay_sweep(rebuilt)
      for k = 1, #looked do
        if looked[k].evidence ~= nil then first, last = min(first, k), max(last, k) end
      end
      for k = 1, #looked do
        local w = looked[k]
        local beside = (looked[k - 1] and looked[k - 1].evidence ~= nil)
          or (looked[k + 1] and looked[k + 1].evidence ~= nil)
        if w.evidence == nil and beside and not w.straddles then
          local curve, floor_ = w.pooled_curve[use], w.pooled_floor[use]
          local centre = curve_at(w.time) * sr
          -- beyond the evidence the curve is held flat; a talker keeps
          -- moving, so look along the trend of the last two evidence windows
          local edge, inner = nil, nil
          if k < first then
            edge, inner = looked[first], looked[first + 1]
          elseif k > last then
            edge, inner = looked[last], looked[last - 1]
          end
          if edge ~= nil and inner ~= nil and inner.evidence ~= nil and inner.time ~= edge.time then
            local bound = rules.pool_motion * sr
            local slope = clamp((inner.evidence - edge.evidence) / (inner.time - edge.time), -bound, bound)
            centre = edge.evidence + slope * (w.time - edge.time)
          end
          local lo = max(-L + 1, math.ceil(centre - rules.pool_near))
          local hi = min(L - 1, floor(centre + rules.pool_near))
          local at, top = nil, -math.huge
          for l = lo, hi do
            local v = curve[l]
            if v > top and v >= curve[l - 1] and v >= curve[l + 1] then at, top = l, v end
          end
          if at ~= nil and (top - floor_[1]) / floor_[2] >= rules.pool_near_z then
            local a, b, c = curve[at - 1], top, curve[at + 1]
            local den = a - 2 * b + c
            found[#found + 1] = { k, at + (den < 0 and 0.5 * (a - c) / den or 0) }
          end
        end
      end
      if #found == 0 then break end
      for i = 1, #found do
        looked[found[i][1]].evidence, looked[found[i][1]].guided = found[i][2], true
      end
      guided = guided + #found
      rebuilt = repaired_curve(track, looked, sr, start, finish)
    end
    return rebuilt, guided
  end

  -- The direct sound in one sum over lags -J .. J (reach + 1 ms + 1): its
  -- offset from the curve in samples and its sign. side is where the
  -- reflections lie (1: at larger lags, -1: smaller, 0: unknown).
  local function direct_in(sum, sr, sign, side, auto, reach, half)
    local top = 0.0
    for j = -reach, reach do top = max(top, abs(sum[j])) end
    if top <= 0 then return nil end
    local lobe = nil
    if auto and side ~= 0 then
      for j = -side * reach, side * reach, side do
        local v = abs(sum[j])
        if v >= 0.5 * top and v >= abs(sum[j - 1]) and v >= abs(sum[j + 1]) then lobe = j break end
      end
    end
    local use = sign
    if lobe ~= nil then
      use = sum[lobe] >= 0 and 1 or -1
    else
      lobe = 0
      for j = -reach, reach do
        if sign * sum[j] > sign * sum[lobe] then lobe = j end
      end
    end
    -- 1 ms either side of it, whitened over the speech band
    local N = pow2(0.256 * sr)
    local re, im = {}, {}
    for i = 1, N do re[i], im[i] = 0.0, 0.0 end
    for i = -half, half do re[(i % N) + 1] = sum[lobe + i] end
    C.fft(re, im, false)
    local lo, hi = speech_band(N, sr)
    for b = 0, N - 1 do
      local f = min(b, N - b)
      local m = math.sqrt(re[b + 1] * re[b + 1] + im[b + 1] * im[b + 1])
      if f >= lo and f <= hi and m > 0 then
        re[b + 1], im[b + 1] = re[b + 1] / m, im[b + 1] / m
      else
        re[b + 1], im[b + 1] = 0.0, 0.0
      end
    end
    C.fft(re, im, true)
    local function at(i) return use * re[(i % N) + 1] end
    local best = 0
    for i = -1, 1 do
      if at(i) > at(best) then best = i end
    end
    local a, b, c = at(best - 1), at(best), at(best + 1)
    local den = a - 2 * b + c
    return lobe + best + (den < 0 and clamp(0.5 * (a - c) / den, -0.5, 0.5) or 0), use
  end

  -- Where the direct sound is, timed alone. A whole room's later arrivals
  -- pull each window's phase-only peak: in the seminar room at an ear the
  -- take's summed peak sat a third of a sample from the direct sound. So the
  -- windows' whitened curves are summed along the curve (sub-sample, with a
  -- windowed sinc), and 1 ms either side of the direct sound's lobe in the
  -- sum is whitened on its own: the direct sound without the room. Where
  -- the side the reflections lie on is plain, the lobe is the first one from
  -- the other side at half the height of the highest within reach: the
  -- direct sound's leading edge, whose sign a polarity chosen automatically
  -- takes (a direct sound of both signs, as at an ear, peaks in either);
  -- else it is the highest of the polarity used. The sums of the odd and of
  -- the even windows must each say the same within half a sample, and the
  -- take must hold enough windows: a short take's sum is too noisy to time
  -- the direct sound better than the curve already does, and then nothing
  -- moves. Returns the offset in samples to add to the curve and the sign,
  -- or nil.
  local function direct_sound(looked, points, sr, L, sign, auto, rules)
    local reach, half, taps = rules.pool_near, floor(0.001 * sr + 0.5), 16
    local J = reach + half + 1
    local odd_sum, even_sum = {}, {}
    for j = -J, J do odd_sum[j], even_sum[j] = 0.0, 0.0 end
    local used = 0
    -- the room's side: the whole take on the curve, to 10 ms either side
    local W = min(floor(0.01 * sr), L)
    local wide = {}
    for j = -W, W do wide[j] = 0.0 end
    local curve_at = delay_sweep(points)
    for k = 1, #looked do
      local w = looked[k]
      local curve, d = w.curve, curve_at(w.time) * sr
      local base = floor(d)
      if curve ~= nil then
        local r = floor(d + 0.5)
        for j = max(-W, -L - r), min(W, L - r) do wide[j] = wide[j] + curve[r + j] end
      end
      if curve ~= nil and abs(base) + J + taps + 1 < L then
        local frac = d - base
        -- the curve at base + frac + j: a Hann-windowed sinc over 2 * taps lags
        local weights = {}
        for i = -taps + 1, taps do
          local x = i - frac
          local s = abs(x) < 1e-12 and 1 or math.sin(math.pi * x) / (math.pi * x)
          weights[i] = s * (0.5 + 0.5 * math.cos(math.pi * x / (taps + 1)))
        end
        used = used + 1
        local part = used % 2 == 1 and odd_sum or even_sum
        for j = -J, J do
          local v = 0.0
          for i = -taps + 1, taps do v = v + weights[i] * curve[base + j + i] end
          part[j] = part[j] + v
        end
      end
    end
    -- reflections come after the direct sound: the side holding twice the
    -- other's (the ear room's takes 2.4 to 3 times, 3 s cuts 1.8 at most)
    if used < rules.direct_windows then return nil end
    local before, after = 0.0, 0.0
    for j = half + 1, W do after, before = after + abs(wide[j]), before + abs(wide[-j]) end
    local side = after >= 2 * before and 1 or before >= 2 * after and -1 or 0
    local sum = {}
    for j = -J, J do sum[j] = odd_sum[j] + even_sum[j] end
    local offset, use = direct_in(sum, sr, sign, side, auto, reach, half)
    local odd, odd_use = direct_in(odd_sum, sr, sign, side, auto, reach, half)
    local even, even_use = direct_in(even_sum, sr, sign, side, auto, reach, half)
    if offset == nil or odd == nil or even == nil or use ~= odd_use or use ~= even_use
        or abs(odd - even) > rules.direct_halves or abs(offset) > reach then
      return nil
    end
    return offset, use
  end

  -- A copy of a curve moved by a delay (s); the track's own curve stays as
  -- it was.
  local function shifted(points, by)
    local moved = {}
    for i, p in ipairs(points) do
      local q = {}
      for key, value in pairs(p) do q[key] = value end
      q.delay = p.delay + by
      moved[i] = q
    end
    return moved
  end

  -- Returns whether the track passes, and the figures behind the verdict:
  -- stats.points is the curve to use (rebuilt when stats.repaired > 0, the
  -- share of the take it moved), stats.sign the polarity to use.
  function P.whitened_check(readx, ready, track, start, finish, sr, cfg, sign, progress)
    local rules = P.whitened_rules
    local search_ms = cfg.search_ms
    local size = pow2(max(0.128 * sr, 3.1 * sr * search_ms / 1000))
    local L = min(size // 3, floor(sr * search_ms / 1000))
    local wsize = size * rules.span
    local wlen = wsize / sr
    local gate_db = cfg.gate_db or -48
    local stats = { windows = 0, agreeing = 0, prominences = {}, spreads = {}, errors = {}, heights = {},
                    repaired = 0, points = track.points }
    local levels_x, levels_y = {}, {}
    local measured = track.measured or {}
    local looked = {}
    local opposite, flips, voters, ratios = {}, 0, 0, {}
    -- Windows at tracked frames, spaced a window length apart, and in the
    -- gaps between them windows where both signals are active (the curve is
    -- used there too).
    local step = wlen * rules.spacing
    local at_frames, last = {}, -math.huge
    for i = 1, #measured do
      local t = measured[i].time
      if t >= last + step and t - wlen / 2 >= start and t + wlen / 2 <= finish then
        last = t
        at_frames[#at_frames + 1] = t
      end
    end
    local plan, previous = {}, start - wlen / 2
    for k = 1, #at_frames + 1 do
      local following = at_frames[k] or finish + wlen / 2
      local t = previous + step
      while t + step <= following + 1e-9 do
        if t - wlen / 2 >= start and t + wlen / 2 <= finish + 1e-9 then
          plan[#plan + 1] = { t, false }
        end
        t = t + step
      end
      if at_frames[k] then
        plan[#plan + 1] = { at_frames[k], true }
        previous = at_frames[k]
      end
    end
    local track_at = delay_sweep(track.points)
    for p = 1, #plan do
      local t, tracked = plan[p][1], plan[p][2]
      local x = readx(t - wlen / 2, wsize, sr)
      local y
      local use = tracked
      if not use then
        local ax = window_activity(x, sr, gate_db)
        if ax >= 0.5 then
          y = ready(t - wlen / 2, wsize, sr)
          use = window_activity(y, sr, gate_db) >= 0.5
        end
      end
      if use then
        y = y or ready(t - wlen / 2, wsize, sr)
        local first = #levels_x + 1
        local curve, spread, clipped = P.whitened_curve(x, y, sr, L, progress, levels_x, levels_y)
        -- The peak tells the delay where the shared sound is loud: on a
        -- moving delay it belongs to the window's centre of shared power,
        -- not to its middle.
        local frame = max(1, floor(0.02 * sr)) / sr
        local weight, moment = 0.0, 0.0
        for f = first, #levels_x do
          local w = 10 ^ (min(levels_x[f], levels_y[f]) / 10)
          weight, moment = weight + w, moment + w * (f - first + 0.5) * frame
        end
        local centre = weight > 0 and t - wlen / 2 + moment / weight or t
        local found = clipped <= 0.001 and peaks(curve, L, sr, 3, sign) or nil
        if found then
          -- the other polarity's peaks too, from the same curve, for the vote below
          local other = peaks(curve, L, sr, 3, -sign)
          if found[1] and other[1] then
            local own = found[1].value - (found[2] and found[2].value or 0)
            local theirs = other[1].value - (other[2] and other[2].value or 0)
            if max(own, theirs) >= rules.prominence then
              flips = flips + (other[1].value > found[1].value and 1 or -1)
              voters = voters + 1
              ratios[voters] = other[1].value / max(1e-9, found[1].value)
            end
          end
          opposite[#looked + 1] = other
        end
        if found then
          local best, second = found[1], found[2]
          local prominence = best and best.value - (second and second.value or 0) or 0
          local err = best and abs(best.lag - track_at(t) * sr) or math.huge
          local n = stats.windows + 1
          stats.windows = n
          stats.prominences[n], stats.spreads[n], stats.errors[n] = prominence, spread, err
          stats.heights[n] = best and best.value or 0
          looked[#looked + 1] = { time = centre, found = found, clear = clear_peaks(found, L, rules), tracked = tracked, curve = curve,
                                  from = t - wlen / 2, to = t + wlen / 2 }
        end
      end
    end

    -- The polarity probe correlates plainly, and in a reverberant room its
    -- strongest peak can be of the wrong sign; when it was chosen
    -- automatically and the clear whitened peaks mostly say the other sign,
    -- they decide (the whole curve is then rebuilt from them below).
    stats.sign, stats.flips, stats.voters = sign, flips, voters
    stats.ratio = median(ratios)
    local share = voters > 0 and (voters + flips) / (2 * voters) or 0
    stats.flip_share = share
    local plainly_other = voters >= rules.windows and share >= rules.flip and stats.ratio >= rules.flip_ratio
    -- a forced sign the clear peaks plainly contradict, which the user is told of
    stats.against = not cfg.polarity_auto and plainly_other
    if cfg.polarity_auto and plainly_other then
      stats.sign = -sign
      local track_again = delay_sweep(track.points)
      for k = 1, #looked do
        local w = looked[k]
        w.found = opposite[k]
        w.clear = clear_peaks(w.found, L, rules)
        local best, second = w.found[1], w.found[2]
        stats.prominences[k] = best and best.value - (second and second.value or 0) or 0
        stats.errors[k] = best and abs(best.lag - track_again(w.time) * sr) or math.huge
        stats.heights[k] = best and best.value or 0
      end
    end

    -- the reflection side: where the second peaks of the take lie
    local votes, voters = 0, 0
    for k = 1, #looked do
      local f = looked[k].found
      if f[2] ~= nil and f[1].value - f[2].value < 0.5 * f[1].value then
        voters = voters + 1
        votes = votes + (f[2].lag > f[1].lag and 1 or -1)
      end
    end
    local side = 0
    if voters >= 3 and abs(votes) >= 0.5 * voters then side = votes > 0 and 1 or -1 end
    evidence_path(looked, sr, rules, side)

    -- Without a track (the tracker found too few clear windows) the curve is
    -- the evidence's alone, and every window looked at counts below.
    local untracked = track.untracked == true
    local points = track.points
    local runs, stretch = disagreements(looked, points, sr, rules)
    local turns, steps = false, {}
    local function changes_of_talker()
      if turns == false then turns = P.own_turns(readx, ready, sr, start, finish) end
      for k = 1, #looked do looked[k].straddles = nil end
      steps = turn_steps(looked, turns, sr, rules)
    end
    if (stretch or untracked) and rules.repair then
      changes_of_talker()
      local rebuilt = repaired_curve(track, looked, sr, start, finish)
      if rebuilt ~= nil then
        local share = moved_share(track, rebuilt, sr, start, finish, rules.tolerance)
        points = rebuilt
        stats.repaired = untracked and 1 or max(share, 1e-9)
        runs, stretch = disagreements(looked, points, sr, rules)
      end
    end
    stats.points, stats.stretch, stats.side, stats.looked = points, stretch, side, looked
    stats.window = wlen

    -- The whole-take figures count the windows that hold a tracked frame;
    -- the others (speech the tracker found nothing clear in) only add
    -- evidence for the stretches.
    local tracked, tracked_prominences = 0, {}
    local curve_at = delay_sweep(points)
    for k = 1, #looked do
      local w = looked[k]
      local best = w.found[1]
      local prominence = best.value - (w.found[2] and w.found[2].value or 0)
      local agrees = false
      local here = curve_at(w.time) * sr
      if abs(best.lag - here) <= rules.tolerance and abs(best.lag) < L - 2
          and prominence >= rules.prominence then
        agrees = true
      elseif w.evidence ~= nil and abs(w.evidence - here) <= rules.tolerance then
        -- a direct sound chosen over a competing reflection agrees too
        agrees = true
      end
      if w.tracked or untracked then
        tracked = tracked + 1
        -- two competing peaks that stand out together are as clear as one
        local f = w.found
        if #w.clear == 2 then prominence = f[2].value - (f[3] and f[3].value or 0) end
        tracked_prominences[tracked] = prominence
        if agrees then stats.agreeing = stats.agreeing + 1 end
      end
    end
    stats.tracked = tracked
    stats.prominence = median(tracked_prominences)
    stats.spread = median(stats.spreads)
    stats.modulation = min(level_range(levels_x), level_range(levels_y))
    stats.fraction = stats.agreeing / max(1, tracked)
    -- A polarity the clear peaks do not plainly confirm leaves the evidence
    -- on the side lobes of the other sign's peaks, as consistent as the real
    -- thing: no verdict then.
    stats.doubt = stats.sign == sign and share >= rules.doubt
    local pass = not stretch and not stats.doubt and tracked >= rules.windows and stats.fraction >= rules.agree
      and (not untracked or stats.repaired > 0)
      and stats.prominence >= rules.median and stats.spread >= rules.spread
      and stats.modulation >= rules.modulation
    -- A curve rebuilt from the clear windows joins them with straight lines,
    -- which in a long gap between them miss a talker who moves there (a
    -- walk, then a long still part, passes on the whole take). Its evidence
    -- is extended as the pooled look's is, and the curve judged again.
    local pooled_ready = false
    if pass and stats.repaired > 0 and rules.pool then
      pooled_peaks(looked, L, sr, rules)
      pooled_ready = true
      local rebuilt, guided = guided_curve(looked, points, track, sr, L, start, finish, rules, stats.sign)
      if guided > 0 then
        local _, bad = disagreements(looked, rebuilt, sr, rules, true)
        if bad then
          pass = false
        else
          points, stats.points, stats.guided = rebuilt, rebuilt, guided
          stats.repaired = untracked and 1 or max(moved_share(track, rebuilt, sr, start, finish, rules.tolerance), 1e-9)
        end
      end
      if pass and moves_unseen(looked, points, sr, rules, wlen) then pass, stats.unseen = false, true end
    end
    -- A curve the windows accept is timed at the direct sound too: on a long
    -- take through a whole room they accept it on the room's pull as well.
    if pass and rules.direct then
      local offset, direct_sign = direct_sound(looked, points, sr, L, stats.sign, cfg.polarity_auto, rules)
      if offset ~= nil then
        stats.points, stats.sign, stats.direct_offset = shifted(points, offset / sr), direct_sign, offset
      end
    end
    -- A run refused so far gets a second chance from the pooled windows
    -- (the same windows, each summed with its neighbours): where their
    -- clear peaks agree with each other they carry the whole curve, which
    -- is then judged as a repaired one (no stretch may disagree with the
    -- clear pooled evidence) and by the share of all windows looked at
    -- whose clear pooled peak agrees with it.
    if not pass and rules.pool and (#measured > 0 or untracked) and stats.windows >= rules.windows
        and stats.spread >= rules.spread and stats.modulation >= rules.modulation then
      if not pooled_ready then pooled_peaks(looked, L, sr, rules) end
      -- the polarity whose pooled peaks are clear more often (the probe's
      -- when it was set by hand)
      local use = stats.sign
      if cfg.polarity_auto then
        local count = { [1] = 0, [-1] = 0 }
        for k = 1, #looked do
          for sg = -1, 1, 2 do
            if #looked[k].pooled[sg] > 0 then count[sg] = count[sg] + 1 end
          end
        end
        if count[-use] > count[use] then use = -use end
      end
      local zs = {}
      for k = 1, #looked do
        local w = looked[k]
        w.clear, w.evidence, w.guided = w.pooled[use], nil, nil
        zs[k] = w.pooled_z[use]
      end
      evidence_path(looked, sr, rules, 0)
      changes_of_talker()
      local rebuilt, guided = guided_curve(looked, repaired_curve(track, looked, sr, start, finish), track, sr, L,
        start, finish, rules, use)
      if rebuilt ~= nil then
        local _, bad = disagreements(looked, rebuilt, sr, rules, true)
        local agreeing = 0
        local curve_at = delay_sweep(rebuilt)
        for k = 1, #looked do
          local w = looked[k]
          if w.evidence ~= nil and not w.guided and abs(w.evidence - curve_at(w.time) * sr) <= rules.tolerance then
            agreeing = agreeing + 1
          end
        end
        stats.pooled_fraction, stats.guided = agreeing / #looked, guided
        stats.pooled_z = median(zs)
        stats.unseen = moves_unseen(looked, rebuilt, sr, rules, wlen)
        if not bad and not stats.unseen and stats.pooled_fraction >= rules.agree then
          pass = true
          local moved = moved_share(track, rebuilt, sr, start, finish, rules.tolerance)
          if rules.direct then
            local offset, direct_sign = direct_sound(looked, rebuilt, sr, L, use, cfg.polarity_auto, rules)
            if offset ~= nil then
              rebuilt, use, stats.direct_offset = shifted(rebuilt, offset / sr), direct_sign, offset
            end
          end
          stats.points, stats.stretch, stats.pooled, stats.sign = rebuilt, false, true, use
          stats.repaired = max(untracked and 1 or moved, 1e-9)
        end
      end
    end
    stats.turn_steps = stats.repaired > 0 and steps or {}
    return pass, stats
  end

  -- A curve rebuilt from evidence windows joins them by straight lines; at a
  -- change of talker or a re-sync between two of them that line slides into
  -- the new line's first words. Where two neighbouring points differ by more
  -- than 2 ms/s (the bench's walks reach 0.8 ms/s; at 1 ms/s a drifting pair
  -- of the whitened tests lost its 95th percentile) and by at least 1 ms, the
  -- curve steps where short pieces between them find the change
  -- (P.change_time), else keeps the line. Also returns the spans { from, to }
  -- between the two points of every step or line kept, widened to reach
  -- either side of the change: no window confirms where in them the change
  -- lies (the other talker's reverberation can hold the boom on the old delay
  -- for the new line's first syllable), and an evidence window whose middle
  -- lies within reach of it holds both delays' sound (two talkers at once).
  P.step_rules = { rate = 0.002, least = 0.001 }

  -- The slope of a curve at point k from its neighbour on side dir (1:
  -- after, -1: before), within a second and at most the pooling's motion
  -- bound; 0 without one.
  local function trend(points, k, dir)
    local p, q = points[k], points[k + dir]
    if q == nil or abs(q.time - p.time) < 0.01 or abs(q.time - p.time) > 1 then return 0 end
    local bound = P.whitened_rules.pool_motion
    return clamp((q.delay - p.delay) / (q.time - p.time), -bound, bound)
  end

  function P.stepped(points, readx, ready, sr, sign, gate_db, reach, turns)
    local rules = P.step_rules
    reach = reach or 0
    local out, spans = { points[1] }, {}
    for k = 2, #points do
      local a, b = points[k - 1], points[k]
      local dt = b.time - a.time
      local turn = nil
      for i = 1, #(turns or {}) do
        local s = turns[i]
        if s.time - 0.001 > a.time and s.time < b.time and s.old <= a.time + 1e-6 and s.new >= b.time - 1e-6 then turn = s end
      end
      if turn ~= nil and abs(b.delay - a.delay) * sr > P.whitened_rules.tolerance then
        -- each side goes on along its own trend up to the change: a talker
        -- who walks keeps walking into the new line's first words
        out[#out + 1] = { time = turn.time - 0.001, delay = a.delay + trend(points, k - 1, -1) * (turn.time - 0.001 - a.time) }
        out[#out + 1] = { time = turn.time, delay = b.delay - trend(points, k, 1) * (b.time - turn.time) }
      elseif dt > 0.002 and abs(b.delay - a.delay) > max(rules.least, rules.rate * dt) then
        local at = P.change_time(readx, ready, sr, sign, gate_db, a.time, b.time, a.delay, b.delay)
        if at and at - 0.001 > a.time and at < b.time then
          out[#out + 1] = { time = at - 0.001, delay = a.delay }
          out[#out + 1] = { time = at, delay = b.delay }
          spans[#spans + 1] = { min(a.time, at - reach), max(b.time, at + reach) }
        else
          spans[#spans + 1] = { a.time - reach, b.time + reach }
        end
      end
      out[#out + 1] = b
    end
    return out, spans
  end
end
