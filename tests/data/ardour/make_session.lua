-- Makes the small Ardour sessions the reader's tests use. Run with a JACK server up:
--   ardour7-lua tests/data/ardour/make_session.lua OUTDIR
-- It writes OUTDIR/twelve/twelve.ardour: twelve named, coloured tracks (audio and MIDI, one bus), regions
-- under a tempo change and a 3/4 bar, two markers, a loop range and the session range.

local out = arg[1] or "/tmp/kestrova-ardour"
local backend = AudioEngine:set_backend("JACK", "", "")
assert(backend, "no JACK backend")
assert(AudioEngine:start(false) == 0, "JACK did not start")

local s = create_session(out .. "/twelve", "twelve", 48000)
assert(s, "could not create the session")

local rate = s:nominal_sample_rate()
local names = {"Kick In", "Snare Top", "Overheads", "Bass DI", "Rhythm Guitar L", "Rhythm Guitar R",
               "Lead Vocal", "Backing Vocals", "Piano", "Strings Pad", "Synth Lead", "FX Return Bus"}
local colors = {0xe03030ff, 0xe08030ff, 0xe0d030ff, 0x80e030ff, 0x30e060ff, 0x30e0d0ff,
                0x3090e0ff, 0x3040e0ff, 0x8030e0ff, 0xd030e0ff, 0xe03090ff, 0x808080ff}

for i, name in ipairs(names) do
  local list
  if i == 9 or i == 11 then
    list = s:new_midi_track(ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1), ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1),
                            false, ARDOUR.PluginInfo(), nil, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                            ARDOUR.TrackMode.Normal, true, false)
  elseif i == 12 then
    list = s:new_audio_route(2, 2, nil, 1, name, ARDOUR.PresentationInfo.Flag.AudioBus, ARDOUR.PresentationInfo.max_order)
  else
    list = s:new_audio_track(1, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
  end
  for r in list:iter() do r:presentation_info_ptr():set_color(colors[i]) end
end

-- Tempo 120 for the first four bars, then 90; a 3/4 bar from bar 9.
local tm = Temporal.TempoMap.fetch_writable()
tm:set_tempo(Temporal.Tempo(120, 120, 4), Temporal.timepos_t(0))
tm:set_tempo(Temporal.Tempo(90, 90, 4), Temporal.timepos_t.from_ticks(Temporal.ticks_per_beat * 16))
tm:set_meter(Temporal.Meter(3, 4), Temporal.timepos_t.from_ticks(Temporal.ticks_per_beat * 32))
Temporal.TempoMap.update(tm)

-- Silent regions bounced from the tracks' own output: bar 2 to 3 on "Kick In", bar 5 to 7 on "Bass DI".
local function secondsToSamples(seconds) return math.floor(seconds * rate + 0.5) end
local function bounce(trackName, from, to, regionName)
  local t = s:route_by_name(trackName):to_track()
  local region = t:bounce_range(from, to, ARDOUR.InterThreadInfo(), t:main_outs(), false, regionName)
  t:playlist():add_region(region, Temporal.timepos_t(from), 1, false, 0, 0, false)
  region:set_name(regionName)
end
bounce("Kick In", secondsToSamples(2), secondsToSamples(4), "Kick Take 1")
-- bar 5 starts at 8 s (4 bars of 2 s); at 90 BPM a bar lasts 8/3 s
bounce("Bass DI", secondsToSamples(8), secondsToSamples(8 + 16 / 3), "Bass Verse")


s:save_state("", false, false, false, false, false)
close_session()

-- Markers and the loop range have no constructor in the scripting interface: write them into the saved file,
-- then let Ardour load the session and save it again in its own form.
local file = out .. "/twelve/twelve.ardour"
local f = assert(io.open(file, "r"))
local xml = f:read("a")
f:close()
local sc = 282240000 -- superclock ticks per second in this Ardour
local function at(seconds) return string.format("a%d", math.floor(seconds * sc + 0.5)) end
local locations = table.concat({
  '<Locations>',
  '<Location id="90001" name="Verse" start="' .. at(4) .. '" end="' .. at(4) .. '" flags="IsMark" locked="0" timestamp="0" cue="0"/>',
  '<Location id="90002" name="Chorus" start="' .. at(8) .. '" end="' .. at(8) .. '" flags="IsMark" locked="0" timestamp="0" cue="0"/>',
  '<Location id="90003" name="Loop" start="' .. at(4) .. '" end="' .. at(8) .. '" flags="IsAutoLoop,IsHidden" locked="0" timestamp="0" cue="0"/>',
  '<Location id="90004" name="session" start="' .. at(0) .. '" end="' .. at(8 + 32 / 3) .. '" flags="IsSessionRange" locked="0" timestamp="0" cue="0"/>',
  '</Locations>'}, "\n")
local replaced, count = xml:gsub("<Locations/>", locations, 1)
assert(count == 1, "no empty Locations element in the saved session")
f = assert(io.open(file, "w"))
f:write(replaced)
f:close()

s = load_session(out .. "/twelve", "twelve")
assert(s, "Ardour could not load the session again")
s:save_state("", false, false, false, false, false)
close_session()
print("wrote " .. file)
