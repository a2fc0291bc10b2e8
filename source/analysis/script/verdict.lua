-- Corvane analysis module: what a result says about itself beyond its curve.
-- P.doubtful marks the stretches of shared speech where no clear window
-- confirms the curve; P.range_exit finds where the delay leaves the search
-- range for good.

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
  -- within tolerance seconds of the curve. Neighbouring stretches closer than
  -- a hop are one.
  function P.doubtful(points, speech, windows, hop, tolerance)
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
        if not (j <= #confirmed and confirmed[j] <= t + rules.reach) then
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

  -- Where the delay leaves the search range and stays out: the first window
  -- whose best peak lies at the range's edge from which on such windows
  -- outnumber the tracked ones over the next `span` seconds and over the
  -- rest of the take, with at least `least` of them. nil when it never does.
  -- A take beyond the range from the start leaves it at its first edge window.
  P.exit_rules = { span = 5, least = 25 }

  function P.range_exit(edge, measured)
    local rules = P.exit_rules
    edge, measured = edge or {}, measured or {}
    if #edge < rules.least then return nil end
    local tracked = {}
    for k = 1, #measured do tracked[k] = measured[k].time end
    -- counts from index onwards, found by walking both lists once from the end
    local suffix_edge, suffix_tracked = {}, {}
    local j = #tracked
    for k = #edge, 1, -1 do
      while j >= 1 and tracked[j] >= edge[k] do j = j - 1 end
      suffix_edge[k], suffix_tracked[k] = #edge - k + 1, #tracked - j
    end
    local a, b, c = 1, 1, 1
    for k = 1, #edge do
      local t = edge[k]
      while a <= #edge and edge[a] < t + rules.span do a = a + 1 end
      while b <= #tracked and tracked[b] < t do b = b + 1 end
      while c <= #tracked and tracked[c] < t + rules.span do c = c + 1 end
      if a - k > c - b and suffix_edge[k] > suffix_tracked[k] and suffix_edge[k] >= rules.least then
        return t
      end
    end
    return nil
  end
end
