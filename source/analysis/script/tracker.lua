-- Corvane analysis module: the continuous timing tracker P.track.
--
-- Slides a correlation window along the clip, keeps up to five lag candidates
-- in every window with clear shared speech, picks one per window by a
-- minimum-cost path that penalises fast delay changes, then smooths the path,
-- holds it across silences, bounds its slew and returns it as a
-- piecewise-linear delay curve with confidence and coverage.

local function installTracker(P, C)
  local floor, min, max, abs = math.floor, math.min, math.max, math.abs
  local format = string.format
  local window_activity, window_ncc, peaks = C.window_activity, C.window_ncc, C.peaks
  local clamp, median, pow2 = C.clamp, C.median, C.pow2

  -- The lowest path cost per candidate from frame to frame; returns the
  -- measured points {time, delay, corr, silence_gap} of the chosen path.
  local function cheapest_path(frames)
    local first = frames[1].candidates
    for i = 1, #first do
      first[i].cost = 1 - first[i].corr
    end
    for f = 2, #frames do
      local previous, frame = frames[f - 1], frames[f]
      local dt = frame.time - previous.time
      -- 10 ms of delay change per second of gap, but at least 1 ms, costs 0.12
      local scale = max(0.001, 0.01 * dt)
      local before = previous.candidates
      local now = frame.candidates
      for i = 1, #now do
        local cand = now[i]
        local bestSum, parent = nil, nil
        for j = 1, #before do
          local q = before[j]
          local ratio = abs(cand.delay - q.delay) / scale
          local sum = q.cost + min(3, 0.12 * (ratio * ratio))
          if bestSum == nil or sum < bestSum then
            bestSum, parent = sum, j
          end
        end
        cand.cost = 1 - cand.corr + bestSum
        cand.parent = parent
      end
    end
    local last = frames[#frames].candidates
    local pick = 1
    for i = 2, #last do
      if last[i].cost < last[pick].cost then pick = i end
    end
    local measured = {}
    for f = #frames, 1, -1 do
      local frame = frames[f]
      local cand = frame.candidates[pick]
      measured[f] = { time = frame.time, delay = cand.delay, corr = cand.corr, centre = frame.centre,
                      silence_gap = frame.silence_gap }
      pick = cand.parent
    end
    return measured
  end

  -- A change of talker, a re-sync or a cut moves the delay faster than any
  -- talker walks. Where the slew bound would hold the curve back and the
  -- tracked windows on both sides settle (a window's length of them in a
  -- row, at least jump_settle, within jump_tolerance of each side's delay:
  -- windows that overlap share their errors, so fewer prove nothing), the
  -- curve jumps between the two frames instead of sliding into the new
  -- line's first words; place_jump then finds where.
  local jump_settle, jump_tolerance = 4, 0.00025

  -- The delay a side settles at, or nil: the median of delays from..to,
  -- when at least jump_share of them lie within jump_tolerance of it. The
  -- delays are the smoothed ones (median of three), so that one stray window
  -- (a side peak 14 ms off just before a re-sync) does not unsettle a side;
  -- and a share, as the last window of a line before a change can take a
  -- lobe beside the delay (0.5 ms off after twelve windows within 0.1 ms).
  local jump_share = 0.9

  local function settled(delays, from, to)
    if from < 1 or to > #delays then return nil end
    local side = {}
    for j = from, to do side[#side + 1] = delays[j] end
    local at = median(side)
    local near = 0
    for j = 1, #side do
      if abs(side[j] - at) <= jump_tolerance then near = near + 1 end
    end
    if near < jump_share * #side then return nil end
    return at
  end

  -- The time in from..to where the target starts to follow delay new rather
  -- than old, or nil: short pieces of 64 ms every 10 ms vote for the delay
  -- they correlate better at, and the change is where the new one starts to
  -- win more pieces than it loses from there on (at least three more); where
  -- quiet pieces come just before that (a pause), in the middle of them.
  -- With differences, the pieces correlate sample differences and only a
  -- clear piece votes (see jump_time); without, the plain samples (the
  -- second look's steps).
  local piece_clear = 0.2

  local function change_time(readx, ready, sr, sign, gate_db, from, to, old, new, differences)
    local size = floor(0.064 * sr)
    local first = differences and 2 or 1
    local votes = {}
    for t = from, to - 1e-9, 0.01 do
      local x = readx(t - 0.032, size, sr)
      local vote = 0
      if window_activity(x, sr, gate_db) >= 0.5 then
        local yo = ready(t - 0.032 + old, size, sr)
        local yn = ready(t - 0.032 + new, size, sr)
        local co, cn, oo, nn, xx = 0, 0, 0, 0, 0
        for i = first, size do
          local a, o, n = x[i], yo[i], yn[i]
          if differences then a, o, n = a - x[i - 1], o - yo[i - 1], n - yn[i - 1] end
          co, cn = co + a * o, cn + a * n
          oo, nn, xx = oo + o * o, nn + n * n, xx + a * a
        end
        co, cn = sign * co / math.sqrt(max(1e-30, oo)), sign * cn / math.sqrt(max(1e-30, nn))
        if not differences then
          vote = cn > co and 1 or -1
        elseif max(co, cn) >= piece_clear * math.sqrt(max(1e-30, xx)) then
          vote = cn > co and 1 or -1
        end
      end
      votes[#votes + 1] = { time = t, vote = vote }
    end
    local wins, best, at, index = 0, 0, nil, nil
    for j = #votes, 1, -1 do
      wins = wins + votes[j].vote
      if votes[j].vote > 0 and wins > best then best, at, index = wins, votes[j].time, j end
    end
    if at == nil or best < 3 then return nil end
    -- the new line's first piece after a pause: the change goes into the pause
    local quiet = index
    while quiet > 1 and votes[quiet - 1].vote == 0 do quiet = quiet - 1 end
    if quiet < index then at = 0.5 * (votes[quiet].time + votes[index - 1].time) end
    return at
  end
  P.change_time = change_time

  -- Where a jump of the tracked curve lies: change_time on sample
  -- differences, each piece voting only where one of the two delays
  -- correlates clearly (piece_clear). In a room the low frequencies of a
  -- piece that short are the room's modes, whose sign is anyone's (a close
  -- boom whose plain pieces correlated -0.75 at the right delay, so that a
  -- re-sync landed 55 ms early), while the differences weigh the direct
  -- sound's upper band, as the tracker's high-passed windows do; pieces of
  -- noise in a pause correlate within 0.1 at either delay, and their chance
  -- votes pulled a jump 0.5 s ahead into the line before the pause.
  function P.jump_time(readx, ready, sr, sign, gate_db, from, to, old, new)
    return change_time(readx, ready, sr, sign, gate_db, from, to, old, new, true)
  end

  -- A jump that delay_curve put between two frames (points k - 1 and k)
  -- lies within a window's length of them: the windows that straddle it
  -- hold both delays and can keep the old one for a while. The change is
  -- sought from half a window before the last frame before it to half a
  -- window after the first one after it; the curve takes the old delay
  -- before it and the new one after. Where the pieces never decide, the
  -- jump stays in the middle between the two frames.
  local function place_jump(points, k, readx, ready, sr, sign, window, gate_db)
    local old, new = points[k - 1].delay, points[k].delay
    local last, first = points[k - 2], points[k + 1]
    if last == nil or first == nil then return points end
    local from, to = max(points[1].time, last.time - window / 2), min(points[#points].time, first.time + window / 2)
    local at = P.jump_time(readx, ready, sr, sign, gate_db, from, to, old, new)
    if at == nil then return points end
    local placed = {}
    for j = 1, #points do
      local p = points[j]
      if j == k - 1 then
        placed[#placed + 1] = { time = at - 0.001, delay = old, corr = 0 }
        placed[#placed + 1] = { time = at, delay = new, corr = 0, jump = true }
      elseif j ~= k then
        if p.time >= from and p.time <= to then
          p.delay = p.time < at and old or new
        end
        if not (p.time >= at - 0.001 and p.time <= at) then
          -- points are kept in time order
          local q = placed[#placed]
          if q == nil or p.time >= q.time then placed[#placed + 1] = p
          else
            local i = #placed
            while i >= 1 and placed[i].time > p.time do i = i - 1 end
            table.insert(placed, i + 1, p)
          end
        end
      end
    end
    return placed
  end

  -- Median-of-three smoothing, hold points across gaps and the slew bound
  -- (except at a jump; window nil: never a jump).
  local function delay_curve(measured, start, finish, hop, slew, window)
    local points = {}
    local previous = nil
    local n = #measured
    local settle = window and max(jump_settle, math.ceil(window / hop - 1e-9))
    local smooth = {}
    for i = 1, n do
      local around = {}
      for j = max(1, i - 1), min(n, i + 1) do
        around[#around + 1] = measured[j].delay
      end
      smooth[i] = median(around)
    end
    for i = 1, n do
      local m = measured[i]
      local d = smooth[i]
      if previous ~= nil then
        local last = previous
        local gap = m.time - previous.time
        local hold = nil
        -- evidence points of a repair are spaced wider than the hop: no hold
        if gap > 0.25 and not m.evidence and (m.silence_gap or gap > 0.5) then
          hold = { time = m.time - hop, delay = previous.delay, corr = 0 }
        end
        local step = (m.time - (hold or previous).time) * slew
        local before = settle and abs(d - last.delay) > step + jump_tolerance and settled(smooth, i - settle, i - 1)
        local after = before and settled(smooth, i, i + settle - 1)
        if after and abs(after - before) > step + jump_tolerance then
          local middle = 0.5 * (last.time + m.time)
          points[#points + 1] = { time = middle, delay = last.delay, corr = 0 }
          points[#points + 1] = { time = min(middle + 0.001, m.time), delay = d, corr = 0, jump = true }
        else
          if hold then
            previous = hold
            points[#points + 1] = hold
          end
          d = clamp(d, previous.delay - step, previous.delay + step)
        end
      end
      previous = { time = m.time, delay = d, corr = m.corr }
      points[#points + 1] = previous
    end
    table.insert(points, 1, { time = start, delay = points[1].delay })
    points[#points + 1] = { time = finish, delay = points[#points].delay }
    return points
  end

  P.delay_curve = delay_curve

  -- 25 windows are half a second of speech; at 0.8 of the range no case of
  -- the checksum table moves (its farthest delay reaches 0.76 of its range);
  -- 50 ppm moves 0.1 ms in 2 s, four blocks of half a second of speech or more.
  -- A clock slides the delay at most follow_rate (1 ms/s, five times the
  -- fastest of two recorders, 200 ppm): a block median that moved faster
  -- than that from the one before holds side peaks (a weak close take whose
  -- windows fell on a peak 14 ms off, followed there, and refused as
  -- leaving the range while its delay stayed within 8 ms).
  local follow_frames, follow_at, follow_blocks, follow_trend = 25, 0.8, 4, 0.0001
  local follow_rate = 0.001

  -- The block medians from..to move no faster than a clock slides them
  -- (with the tolerance of a settled delay for each step).
  local function steady(blocks, times, from, to)
    for j = from + 1, to do
      if abs(blocks[j] - blocks[j - 1]) > follow_rate * (times[j] - times[j - 1]) + jump_tolerance then return false end
    end
    return true
  end

  function P.track(readx, ready, start, finish, sr, cfg, sign, progress)
    local search_ms = cfg.search_ms
    local hop = cfg.time_hop or 0.02
    local slew = cfg.max_delay_slew or 0.01
    local hp = cfg.hp or 70
    local exclude_clipped = cfg.exclude_clipped ~= false
    local gate_db = cfg.gate_db or -48

    local size = pow2(max(0.128 * sr, 3.1 * sr * search_ms / 1000))
    local length = size / sr
    local L = min(size // 3, floor(sr * search_ms / 1000))

    assert(finish - start >= length,
      "Continuous timing needs at least " .. format("%.2f", length) .. " s of overlapping audio.")

    -- One curve per run, refilled by every correlation; only the peaks
    -- taken from it are kept.
    local curve = {}

    -- Correlates two windows of primary and target (sx, sy: their sums);
    -- returns the peaks, the best and its prominence.
    local function examine(px, py, sx, sy)
      window_ncc(px, py, sx, sy, sr, hp, L, progress, curve)
      local found = peaks(curve, L, sr, 5, sign)
      local best = found[1]
      if best == nil then return nil end
      local second = found[2]
      return found, best, best.value - (second and second.value or 0)
    end

    local frames = {}
    local speech = {}
    local centre, recent, blocks, blockTimes, followed = 0, {}, {}, {}, nil
    local quiet = 0
    local span = finish - start
    local t = start + length / 2
    while t <= finish - length / 2 + 1e-9 do
      local from = t - length / 2
      local px = readx(from, size, sr)
      local ax, cx, sx = window_activity(px, sr, gate_db)
      local py, ay, cy, sy
      -- a quiet primary makes the window quiet whatever the target holds
      if ax >= 0.5 then
        py = ready(from + centre, size, sr)
        ay, cy, sy = window_activity(py, sr, gate_db)
      end
      local shared = ax >= 0.5 and ay >= 0.5
      if shared then
        -- runs of hops with speech in both, for the doubtful stretches
        local last = speech[#speech]
        if last and t - last[2] <= 1.5 * hop then last[2] = t else speech[#speech + 1] = { t, t } end
      end
      if not shared then
        quiet = quiet + 1
      elseif not exclude_clipped or (cx <= 0.001 and cy <= 0.001) then
        local found, best, prominence = examine(px, py, sx, sy)
        -- An ambiguous window gets a second look over twice the length.
        if best ~= nil and best.value >= 0.45 and prominence < 0.04
            and t - length >= start and t + length <= finish then
          local lx = readx(t - length, 2 * size, sr)
          local ly = ready(t - length + centre, 2 * size, sr)
          local _, _, lsx = window_activity(lx, sr, gate_db)
          local _, _, lsy = window_activity(ly, sr, gate_db)
          local found2, best2, prominence2 = examine(lx, ly, lsx, lsy)
          if best2 ~= nil and prominence2 > prominence then
            found, best, prominence = found2, best2, prominence2
          end
        end
        if best ~= nil and best.value >= 0.5 and abs(best.lag) < L - 2
            and prominence >= 0.04 then
          local candidates = {}
          for i = 1, #found do
            local p = found[i]
            if p.value >= 0.45 then
              candidates[#candidates + 1] = { delay = centre + p.lag / sr, corr = p.value }
            end
          end
          frames[#frames + 1] = {
            time = t,
            candidates = candidates,
            prominence = prominence,
            silence_gap = quiet * hop >= 0.06,
            centre = centre,
          }
          quiet = 0
          -- The search follows a delay that slides towards its edge (two
          -- recorders' clocks slide it for the whole take): once the last
          -- follow_frames windows' best delays hold a median beyond follow_at
          -- of the range from the search's centre, and it has moved outwards
          -- by follow_trend since follow_blocks such medians before, the
          -- centre moves there, in whole samples. A still delay near the edge
          -- leaves the search where it is.
          recent[#recent + 1] = centre + best.lag / sr
          if #recent >= follow_frames then
            local now = median(recent)
            blocks[#blocks + 1] = now
            blockTimes[#blocks] = t
            local earlier = blocks[#blocks - follow_blocks]
            local out = now - centre
            if earlier and abs(out) > follow_at * search_ms / 1000
                and (out > 0 and now - earlier or earlier - now) > follow_trend
                and steady(blocks, blockTimes, #blocks - follow_blocks, #blocks) then
              centre = floor(now * sr + 0.5) / sr
              followed = followed or t
            end
            recent = {}
          end
        end
      end
      if progress then
        progress(format("Tracking speech %.2f / %.2f s", t - start, span))
      end
      t = t + hop
    end

    assert(#frames >= 3,
      "Continuous timing found fewer than three reliable local speech windows. "
        .. "Try a clearer shared-speech range.")

    local measured = cheapest_path(frames)
    local points = delay_curve(measured, start, finish, hop, slew, length)
    local k = 2
    while k <= #points do
      if points[k].jump and not points[k].placed then
        points = place_jump(points, k, readx, ready, sr, sign, length, gate_db)
        for j = 1, #points do
          if points[j].jump then points[j].placed = true end
        end
        k = 2
      end
      k = k + 1
    end

    local corrs = {}
    for i = 1, #measured do corrs[i] = measured[i].corr end
    local confidence = 100 * clamp((median(corrs) - 0.3) / 0.7, 0, 1)
    local coverage = #frames / max(1, floor((finish - start - length) / hop) + 1)

    return {
      points = points,
      measured = measured,
      confidence = confidence,
      coverage = coverage,
      hop = hop,
      window = length,
      slew = slew,
      speech = speech,
      followed = followed,
    }
  end
end
