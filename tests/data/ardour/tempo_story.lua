-- A session with a tempo ramp and a BBT marker into 6/8, saved by Ardour itself, and Ardour's own report of it.
--   ardour7-lua tests/data/ardour/tempo_story.lua OUTDIR make     (a JACK server up; JACK_DEFAULT_SERVER names it)
--   ardour7-lua tests/data/ardour/tempo_story.lua OUTDIR report
-- "make" makes OUTDIR/story/story.ardour: one audio track with regions placed in seconds, in the 4/4 start, in the
-- ramp and in the 6/8 section; markers and a range. The tempo map has no Lua constructor for a BBT marker or a
-- ramp in this Ardour, so it is written into the saved file. "report" has Ardour load the session, save it in its
-- own form and report, through its own tempo map, where everything falls:
--   @@ region NAME START END | @@ marker NAME BAR | @@ range NAME START END | @@ end BAR | @@ tempo BAR BPM SIG
-- Bars are bar positions: bar number plus the fraction of the bar.

-- Two runs of Ardour rather than one that closes the session and loads it again: this Ardour's close_session
-- crashes now and then when run from Lua.
local out = arg[1] or "/tmp/kestrova-tempo-story"
local mode = arg[2] or "make"
assert(AudioEngine:set_backend("JACK", "", ""), "no JACK backend")
assert(AudioEngine:start(false) == 0, "JACK did not start")

local folder, name = out .. "/story", "story"
local file = folder .. "/" .. name .. ".ardour"
local rate = 48000
local function samples(seconds) return math.floor(seconds * rate + 0.5) end
-- 120 in 4/4 to bar 3 (4 s); bars 3 and 4 ramp from 120 to 180 over 8 quarters (8 ln 1.5 s); 6/8 at 90 from
-- bar 5, where a 6/8 bar lasts 2 s.
local S = 282240000
local ramp = 8 * math.log(1.5)
local five = 4 + ramp

if mode == "make" then
  local s = assert(create_session(folder, name, rate), "could not create the session")
  s:new_audio_track(1, 2, nil, 1, "Gtr", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
  local t = s:route_by_name("Gtr"):to_track()
  local function place(from, to, label)
    local region = t:bounce_range(samples(0), samples(to - from), ARDOUR.InterThreadInfo(), t:main_outs(), false, label)
    t:playlist():add_region(region, Temporal.timepos_t(samples(from)), 1, false, 0, 0, false)
    region:set_name(label)
  end
  place(1, 3, "Start")
  place(5, 6.5, "Ramp")
  place(five + 2 + 2 / 3, five + 6, "SixEight")
  s:save_state("", false, false, false, false, false)

  local f = assert(io.open(file, "r"))
  local xml = f:read("a")
  f:close()
  local function a(seconds) return string.format("a%d", math.floor(seconds * S + 0.5)) end
  local tempo = table.concat({
    '<TempoMap superclocks-per-second="282240000">',
    '<Tempos>',
    '<Tempo npm="120" enpm="120" note-type="4" type="Tempo::Constant" active="1" locked-to-meter="0" continuing="0" sclock="0" quarters="0:0" bbt="1|1|0" omega="0"/>',
    string.format('<Tempo npm="120" enpm="180" note-type="4" type="Tempo::Ramped" active="1" locked-to-meter="0" continuing="0" sclock="%d" quarters="8:0" bbt="3|1|0" omega="%.17g"/>', 4 * S, 1 / (8 * S)),
    '</Tempos>',
    '<Meters><Meter note-value="4" divisions-per-bar="4" sclock="0" quarters="0:0" bbt="1|1|0"/></Meters>',
    string.format('<MusicTimes><MusicTime sclock="%d" quarters="16:0" bbt="5|1|0">', math.floor(five * S + 0.5)),
    '<Tempo npm="90" enpm="90" note-type="4" type="Tempo::Constant" active="1" locked-to-meter="0" continuing="0"/>',
    '<Meter note-value="8" divisions-per-bar="6"/></MusicTime></MusicTimes>',
    '</TempoMap>'}, "\n")
  local replaced, count = xml:gsub("<TempoMap.-</TempoMap>", function() return tempo end, 1)
  assert(count == 1, "no tempo map in the saved session")
  local locations = table.concat({
    '<Locations>',
    '<Location id="90001" name="Verse" start="' .. a(2) .. '" end="' .. a(2) .. '" flags="IsMark" locked="0" timestamp="0" cue="0"/>',
    '<Location id="90002" name="Bridge" start="' .. a(five + 1 / 3) .. '" end="' .. a(five + 1 / 3) .. '" flags="IsMark" locked="0" timestamp="0" cue="0"/>',
    '<Location id="90003" name="Solo" start="' .. a(4) .. '" end="' .. a(five + 2) .. '" flags="IsRangeMarker" locked="0" timestamp="0" cue="0"/>',
    '<Location id="90004" name="session" start="' .. a(0) .. '" end="' .. a(five + 8) .. '" flags="IsSessionRange" locked="0" timestamp="0" cue="0"/>',
    '</Locations>'}, "\n")
  replaced, count = replaced:gsub("<Locations/>", function() return locations end, 1)
  assert(count == 1, "no empty Locations element in the saved session")
  f = assert(io.open(file, "w"))
  f:write(replaced)
  f:close()
  io.write("@@ made\n")
  io.flush()
  -- The session is saved and rewritten: end without closing it.
  os.exit(0)
end

local s = assert(load_session(folder, name), "Ardour could not load the session")
s:save_state("", false, false, false, false, false)
-- A failed report still closes the session, so that Ardour ends rather than waits.
local ok, problem = pcall(function()
  local tm = Temporal.TempoMap.read()
  local function bar(pos)
    local bbt = tm:bbt_at(pos)
    local m = tm:meter_at(pos)
    local ticksPerBeat = Temporal.ticks_per_beat * 4 / m:note_value()
    return bbt.bars + ((bbt.beats - 1) + bbt.ticks / ticksPerBeat) / m:divisions_per_bar()
  end
  local function say(...) io.write("@@ ", table.concat({...}, " "), "\n") end
  local function num(x) return string.format("%.9f", x) end
  -- "end" is a word of Lua: Ardour names the method _end.
  local function finish(l) return l:_end() end
  local gtr = s:route_by_name("Gtr"):to_track()
  for r in gtr:playlist():region_list():iter() do
    local from = r:position()
    local to = Temporal.timepos_t(from:samples() + r:length():samples())
    say("region", r:name(), num(bar(from)), num(bar(to)))
  end
  for l in s:locations():list():iter() do
    if l:is_session_range() then
      say("end", num(bar(finish(l))))
    elseif l:is_mark() then
      say("marker", l:name(), num(bar(l:start())))
    elseif l:is_range_marker() then
      say("range", l:name(), num(bar(l:start())), num(bar(finish(l))))
    end
  end
  for _, seconds in ipairs({1, 4, five + 1}) do
    local pos = Temporal.timepos_t(samples(seconds))
    local tp = tm:tempo_at(pos)
    local m = tm:meter_at(pos)
    say("tempo", num(bar(pos)), num(tp:note_types_per_minute()), m:divisions_per_bar() .. "/" .. m:note_value())
  end
end)
if not ok then io.write("@@ failed ", tostring(problem), "\n") end
io.write("@@ done\n")
io.flush()
-- Closing a session this Ardour has loaded and saved can hang in it; the session is saved, so end here.
os.exit(0)
