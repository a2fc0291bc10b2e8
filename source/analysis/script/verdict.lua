-- Corvane analysis module: what a result says about itself beyond its curve.
-- P.doubtful marks the stretches of shared speech where no clear window
-- confirms the curve; P.range_exit finds where the delay slides out of the
-- search range.

local function installVerdict(P, C)
  local floor, max, abs = math.floor, math.max, math.abs
  local format = string.format

  -- A window confirms the curve around it: reach seconds either side (a
  -- 2048-sample window at 16 kHz, twice over), so that a stretch of speech
  -- shorter than half a second between two confirming windows is not marked.
  -- Stretches shorter than least are not worth a listen on their own.
  P.doubt_rules = { reach = 0.25, least = 0.1 }

  -- The stretches { start, finish } in time order where the curve's speech
  -- (runs { first, last } of hop centres hop apart) lies farther than reach
  -- from every confirming window: a window { time, delay } whose delay lies
  -- within tolerance seconds of the curve, or that lies in one of the unsure
  -- spans { from, to }. Neighbouring stretches closer than a hop are one.
  function P.doubtful(points, speech, windows, hop, tolerance, unsure)
    local rules = P.doubt_rules
    if #points == 0 then return {} end
    local at = P.delay_sweep(points)
    local confirmed = {}
    table.sort(windows, function(a, b) return a.time < b.time end)
    for k = 1, #windows do
      local w = windows[k]
      if abs(w.delay - at(w.time)) <= tolerance then confirmed[#confirmed + 1] = w.time end
    end
    local stretches, j = {}, 1
    for r = 1, #speech do
      local run = speech[r]
      local t = run[1]
      while t <= run[2] + 1e-9 do
        while j <= #confirmed and confirmed[j] < t - rules.reach do j = j + 1 end
        local doubt = not (j <= #confirmed and confirmed[j] <= t + rules.reach)
        for u = 1, #(unsure or {}) do
          if t >= unsure[u][1] and t <= unsure[u][2] then doubt = true end
        end
        if doubt then
          local last = stretches[#stretches]
          if last and t - hop / 2 <= last[2] + hop + 1e-9 then
            last[2] = t + hop / 2
          else
            stretches[#stretches + 1] = { t - hop / 2, t + hop / 2 }
          end
        end
        t = t + hop
      end
    end
    local kept = {}
    for k = 1, #stretches do
      local s = stretches[k]
      if s[2] - s[1] >= rules.least - 1e-9 then kept[#kept + 1] = s end
    end
    return kept
  end

  -- m:ss (h:mm:ss from an hour), seconds cut, not rounded.
  function P.clock(t)
    local s = floor(max(0, t))
    if s >= 3600 then return format("%d:%02d:%02d", s // 3600, s % 3600 // 60, s % 60) end
    return format("%d:%02d", s // 60, s % 60)
  end

  -- Where the delay leaves the search range: the tracked frames of the last
  -- `trend` seconds (at least `frames` of them over `span` seconds) lie on a
  -- straight line within `scatter` that moves at least `slope` and reaches
  -- the edge of the range within `ahead` seconds; and once it is there, the
  -- frames of the next `after` seconds mostly lie away from the edge (the
  -- true delay has left, and what is left in the range are side peaks) while
  -- the take still has `speech` seconds of shared speech to come. A talker
  -- who walks up to the edge and stays there keeps the frames at the edge.
  -- Returns the time it reaches the edge, or nil.
  P.exit_rules = { trend = 3, frames = 20, span = 2, scatter = 0.00025, slope = 20e-6, ahead = 3,
                   after = 5, near = 0.001, speech = 2 }

  local function speech_after(speech, t)
    local total = 0
    for k = 1, #(speech or {}) do
      local run = speech[k]
      if run[2] > t then total = total + run[2] - max(t, run[1]) end
    end
    return total
  end

  function P.range_exit(measured, range, speech)
    local rules = P.exit_rules
    measured = measured or {}
    local n = #measured
    local near = max(rules.near, 0.1 * range)
    local first = 1
    local st, sd, stt, std, sdd = 0, 0, 0, 0, 0
    for i = 1, n do
      local m = measured[i]
      st, sd, stt, std, sdd = st + m.time, sd + m.delay, stt + m.time * m.time, std + m.time * m.delay,
        sdd + m.delay * m.delay
      while measured[first].time < m.time - rules.trend do
        local o = measured[first]
        st, sd, stt, std, sdd = st - o.time, sd - o.delay, stt - o.time * o.time, std - o.time * o.delay,
          sdd - o.delay * o.delay
        first = first + 1
      end
      local count = i - first + 1
      if count >= rules.frames and m.time - measured[first].time >= rules.span then
        local mt, md = st / count, sd / count
        local vt = stt / count - mt * mt
        local b = vt > 0 and (std / count - mt * md) / vt or 0
        local residual = sdd / count - md * md - b * b * vt
        if abs(b) >= rules.slope and residual <= rules.scatter * rules.scatter then
          local edge = b > 0 and range or -range
          local reach = m.time + (edge - (md + b * (m.time - mt))) / b
          if reach >= m.time - rules.trend and reach <= m.time + rules.ahead
              and speech_after(speech, reach) >= rules.speech then
            local later, at_edge = 0, 0
            for j = i + 1, n do
              local w = measured[j]
              if w.time > reach + rules.after then break end
              if w.time >= reach then
                later = later + 1
                if abs(w.delay - edge) <= near then at_edge = at_edge + 1 end
              end
            end
            if at_edge * 2 < later or later == 0 then return max(0, reach) end
          end
        end
      end
    end
    return nil
  end
end
