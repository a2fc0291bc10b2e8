-- The processor module, the native services, and the run entry crvRun.

local function newProcessor(C)
  local P = {}
  installTracker(P, C)
  installSecondLook(P, C)
  installVerdict(P, C)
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
  phase_primary = nativePhasePrimary, phase_pack = nativePhasePack, phase_average = nativePhaseAverage,
  phase_analysis = nativePhaseAnalysis, phase_vectors = nativePhaseVectors,
  phase_share = nativePhaseShare, phase_clear = nativePhaseClear, phase_targets = nativePhaseTargets,
  phase_slew = nativePhaseSlew, phase_synthesis = nativePhaseSynthesis, overlap_add = nativeOverlapAdd,
  phase_release = nativePhaseRelease, whitened = nativeWhitenedCurve }

do
  local floor, min, max, abs = math.floor, math.min, math.max, math.abs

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

  -- The comb-filter score over the whole take's shared speech, before and
  -- after, and after with the output turned over; zeros without the service.
  local function comb_take()
    if nativeCombTake == nil then return 0, 0, 0 end
    return nativeCombTake(C.bands, C.band_weights)
  end

  -- Two sums within a point of each other sound alike: the measure moves by
  -- a few tenths between two renders of one curve.
  P.comb_margin = 1

  -- The tracked frames and the second look's evidence windows confirm the
  -- curve where they agree with it within two analysis samples; the speech
  -- is the tracker's, with the second look's windows (a take the tracker
  -- could not follow has only those).
  local function doubtful_stretches(track, second, rate)
    local windows, speech = {}, {}
    for k = 1, #(track.measured or {}) do
      local m = track.measured[k]
      windows[#windows + 1] = { time = m.time, delay = m.delay }
    end
    for k = 1, #(track.speech or {}) do speech[k] = track.speech[k] end
    local hop = track.hop or 0.02
    if second and second.looked then
      local wlen = 0
      for k = 1, #second.looked do
        local w = second.looked[k]
        if w.evidence ~= nil then windows[#windows + 1] = { time = w.time, delay = w.evidence / rate } end
      end
      if track.untracked then
        -- the windows looked at, each hop centre within one
        wlen = second.window
        for k = 1, #second.looked do
          local c = second.looked[k].time
          local last = speech[#speech]
          if last and c - wlen / 2 <= last[2] + hop then
            last[2] = max(last[2], c + wlen / 2 - hop / 2)
          else
            speech[#speech + 1] = { c - wlen / 2 + hop / 2, c + wlen / 2 - hop / 2 }
          end
        end
      end
    end
    return P.doubtful(track.points, speech, windows, hop, 2 / rate, track.steps)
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
    -- A curve that slides to the edge of the range holds a delay that is no
    -- longer measured beyond it: refused, whatever its confidence.
    if not untracked then
      local exit = P.range_exit(track.measured, range / 1000, track.speech)
      if exit then
        error(P.range_refusal(range, exit), 0)
      end
    end

    -- Two microphones that hear the room differently correlate weakly even
    -- when the track is right; below the gate the whitened correlation of the
    -- tracked windows decides, and only runs there.
    -- The check judges the curve stretch by stretch and may rebuild it where
    -- clear whitened evidence says it strays; the rebuilt curve is the one used.
    -- The second look searches around no delay: a curve the search followed
    -- out of the range is beyond it, and below the gate nothing confirms it.
    if track.followed and track.confidence < 65 then
      for k = 1, #track.points do
        if abs(track.points[k].delay) >= range / 1000 then
          error(P.range_refusal(range, track.points[k].time), 0)
        end
      end
    end

    local accepted_by = "confidence"
    local second = nil
    if track.confidence < 65 then
      local pass, stats = P.whitened_check(readPrimary, readTarget, track, 0, count / sr, rate, cfg,
        sign, progress)
      if untracked and not pass then error(untracked, 0) end
      assert(pass, "Low-confidence timing; no correction applied.")
      second = stats
      accepted_by = "whitened"
      track.points, track.steps = P.stepped(stats.points, readPrimary, readTarget, rate, stats.sign, cfg.gate_db,
        stats.window / 2, stats.turn_steps)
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
    local before, after, flipped = comb_take()
    -- The probes choose the sign before the curve is known; the whole take
    -- summed decides once it is rendered.
    if cfg.polarity_auto and flipped < after - P.comb_margin then
      sign = -sign
      cfg.sign = sign
      restartRender()
      metrics = P.render(readPrimarySample, readTargetSample, sr, channels, count,
        track.points, cfg, emit, progress)
      before, after, flipped = comb_take()
    end
    track.comb_take_before, track.comb_take_after = before, after
    -- A forced sign that sums worse than the other one is as bad as a sum
    -- made worse: the user is told either way.
    -- The curve of a wrong forced sign can rest on a side lobe, where the
    -- other sign sums no better; the clear peaks still say which sign is right.
    track.worse_after = after > before + P.comb_margin
      or (not cfg.polarity_auto and flipped < after - P.comb_margin)
      or (second ~= nil and second.against == true)
    track.doubtful = doubtful_stretches(track, second, rate)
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
