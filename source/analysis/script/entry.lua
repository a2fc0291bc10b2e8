-- The processor module, the native services, and the run entry crvRun.

local function newProcessor(C)
  local P = {}
  installTracker(P, C)
  installSecondLook(P, C)
  installRenderer(P, C)
  return P
end

P = newProcessor(C)
C.set_fft_backend(nativeFFT, "native")
P.sample = nativeSample
C.set_kernels({ activity = nativeWindowActivity, filter = nativeFilterPairs, fold = nativeCrossFold,
  normalise = nativeNormalise, peaks = nativePeaks,
  pool_shifts = nativePoolShifts, pool_curve = nativePoolCurve })
P.kernels = { retime = nativeRetime, sample = nativeSample, time_block = nativeTimeBlock,
  phase_pack = nativePhasePack, phase_average = nativePhaseAverage, phase_vectors = nativePhaseVectors,
  phase_targets = nativePhaseTargets, phase_slew = nativePhaseSlew, overlap_add = nativeOverlapAdd,
  phase_release = nativePhaseRelease, whitened = nativeWhitenedCurve }

do
  local floor, min, max = math.floor, math.min, math.max

  -- The polarity whose correlation peak is strongest over eight short probes
  -- spread across the clip; 1 when no probe has speech in both signals. It
  -- reports no progress, so it is not a cancellation point.
  local function probe_polarity(sr, count, rate, range, cfg)
    local duration = count / sr
    local length = min(duration, 0.25)
    local size = floor(length * rate)
    local L = floor(range * rate / 1000)
    local best, sign = -1, 1
    for k = 0, 7 do
      local start = max(0, duration - length) * k / 7
      local x = readPrimary(start, size, rate)
      local y = readTarget(start, size, rate)
      if C.activity(x, rate, cfg).activity >= 0.5 and C.activity(y, rate, cfg).activity >= 0.5 then
        local curve = C.ncc(C.preprocess(x, rate, cfg.hp), C.preprocess(y, rate, cfg.hp), L)
        local peak = C.peaks(curve, L, rate, 2)[1]
        -- Strictly greater: an earlier probe wins a tie.
        if peak and peak.value > best then
          best, sign = peak.value, peak.sign
        end
      end
    end
    return sign
  end

  -- Spectra of the primary against the dry target (before) and against the
  -- rendered output (after), from eight blocks of 2048 samples spread over the
  -- clip. The output is already corrected, so neither is turned.
  local function measure(sr, channels, count, cfg, progress)
    local N = 2048
    local x, y, z = {}, {}, {}
    local before, after
    for block = 0, 7 do
      local base = floor((count - N) * block / 7)
      for k = 1, N do
        local i = base + k - 1
        x[k] = readPrimarySample(i)
        local dry, wet = 0, 0
        for c = 1, channels do
          dry = dry + readTargetSample(i, c)
          wet = wet + readRenderedSample(i, c)
        end
        y[k], z[k] = dry / channels, wet / channels
      end
      before = C.welch_add(before, x, y, sr, N, progress)
      after = C.welch_add(after, x, z, sr, N, progress)
    end
    return C.spectral_metrics(before, 0, 1, cfg), C.spectral_metrics(after, 0, 1, cfg)
  end

  -- Correlation of 2048 analysis samples around the middle of the clip, for
  -- display; the lag range is capped at a third of the window.
  local function display_correlation(sr, count, rate, range, cfg, progress)
    local start = max(0, count / (2 * sr) - 0.064)
    local x = readPrimary(start, 2048, rate)
    local y = readTarget(start, 2048, rate)
    local L = min(682, floor(range * rate / 1000))
    local curve = C.ncc(C.preprocess(x, rate, cfg.hp), C.preprocess(y, rate, cfg.hp), L, progress)
    local values = {}
    for l = -L, L do values[l + L + 1] = curve[l] end
    return values, L / rate
  end

  -- crvRun(sr, channels, count, phase, range, polarity) analyses and corrects
  -- one target and returns the track table, the render metrics and the extra
  -- table (before, after, correlation, range).
  function crvRun(sr, channels, count, phase, range, polarity)
    local cfg = {
      search_ms = range,
      hp = 70,
      gate_db = -48,
      exclude_clipped = true,
      time_hop = 0.02,
      max_delay_slew = 0.01,
      process_fft = 2048,
      channel = "Sum",
      spectral = phase and true or false,
      sign = 1,
    }
    local rate = min(sr, 16000)

    local sign = polarity
    if polarity == 0 then sign = probe_polarity(sr, count, rate, range, cfg) end
    cfg.sign = sign
    cfg.polarity_auto = polarity == 0

    -- A boom far from the talker in a reverberant room can leave the tracker
    -- no window whose plain correlation is clear, while the whitened peaks of
    -- the direct sound still are: that refusal goes to the second look too,
    -- with no curve of its own, and stands when the second look finds none.
    local ok, track = pcall(P.track, readPrimary, readTarget, 0, count / sr, rate, cfg, sign, progress)
    local untracked = nil
    if not ok then
      if type(track) ~= "string" or not track:find("fewer than three reliable local speech windows", 1, true) then
        error(track, 0)
      end
      untracked = track
      track = { points = { { time = 0, delay = 0 }, { time = count / sr, delay = 0 } }, measured = {},
                confidence = 0, coverage = 0, hop = cfg.time_hop, slew = cfg.max_delay_slew, untracked = true }
    end
    -- Two microphones that hear the room differently correlate weakly even
    -- when the track is right; below the gate the whitened correlation of the
    -- tracked windows decides, and only runs there.
    -- The check judges the curve stretch by stretch and may rebuild it where
    -- clear whitened evidence says it strays; the rebuilt curve is the one used.
    local accepted_by = "confidence"
    if track.confidence < 65 then
      local pass, stats = P.whitened_check(readPrimary, readTarget, track, 0, count / sr, rate, cfg,
        sign, progress)
      if untracked and not pass then error(untracked, 0) end
      assert(pass, "Low-confidence timing; no correction applied.")
      accepted_by = "whitened"
      track.points = stats.points
      if stats.repaired > 0 then
        track.repaired = stats.repaired
        accepted_by = "whitened-repaired"
      end
      if stats.sign ~= sign then
        sign = stats.sign
        cfg.sign = sign
      end
    end

    local metrics = P.render(readPrimarySample, readTargetSample, sr, channels, count,
      track.points, cfg, emit, progress)
    track.sign = sign
    track.accepted_by = accepted_by
    progress("Measuring rendered output")

    local extra = {}
    if count >= 2048 then
      extra.before, extra.after = measure(sr, channels, count, cfg, progress)
    end
    extra.correlation, extra.range = display_correlation(sr, count, rate, range, cfg, progress)
    return track, metrics, extra
  end
end
