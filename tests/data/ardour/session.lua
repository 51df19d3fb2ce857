-- Runs a headless Ardour for the tests: makes a session (named, coloured tracks, two markers, a loop range, the
-- Mackie Control surface switched on) unless it exists, opens it, and answers questions on standard input:
--   muted N | soloed N | recarmed N | selected N | name N   (track N in Ardour's order, from 1)
--   mutes        (the names of every muted track, bus and VCA, separated by "|")
--   channels     (every track, bus and VCA as "name:flags:order", separated by "|", by presentation order)
--   save | quit
--   load DIR NAME   (closes the session and opens the one in folder DIR named NAME, in the same process)
-- Settings come from the environment: KESTROVA_ARDOUR_DIR (the session folder), KESTROVA_ARDOUR_NAME,
-- KESTROVA_ARDOUR_TRACKS (a count), KESTROVA_ARDOUR_TRACK_NAMES (names separated by "|", optional; a name
-- "vca:NAME" makes a VCA and "foldback:NAME" a foldback bus in that place instead of a track);
-- KESTROVA_ARDOUR_MAKE_ONLY makes the session and ends without opening it; KESTROVA_ARDOUR_NO_OSC leaves Ardour's
-- OSC server off.

local dir = assert(os.getenv("KESTROVA_ARDOUR_DIR"), "KESTROVA_ARDOUR_DIR is not set")
local name = os.getenv("KESTROVA_ARDOUR_NAME") or "kestrova"
local count = tonumber(os.getenv("KESTROVA_ARDOUR_TRACKS") or "12")
local names = {}
for n in string.gmatch(os.getenv("KESTROVA_ARDOUR_TRACK_NAMES") or "", "[^|]+") do names[#names + 1] = n end

-- Answers start with "@@ ": Ardour writes its own messages to the same output.
local function say(...)
  io.write("@@ ", table.concat({...}, " "), "\n")
  io.flush()
end

AudioEngine:set_backend("JACK", "", "")

local file = dir .. "/" .. name .. ".ardour"
local function exists(path)
  local f = io.open(path, "r")
  if f then f:close() end
  return f ~= nil
end

if not exists(file) then
  local s = assert(create_session(dir, name, 48000), "could not create the session")
  for i = 1, count do
    local title = names[i] or string.format("Track %02d", i)
    local kind, rest = title:match("^(%a+):(.+)$")
    local list
    if kind == "vca" then
      list = s:vca_manager():create_vca(1, rest)
    elseif kind == "foldback" then
      -- Ardour 7.3's Lua does not name the foldback flag: 0x2000 is the one type bit of TypeMask it leaves out.
      list = s:new_audio_route(1, 2, nil, 1, rest, 0x2000, ARDOUR.PresentationInfo.max_order)
    else
      list = s:new_audio_track(1, 2, nil, 1, title, ARDOUR.PresentationInfo.max_order,
                               ARDOUR.TrackMode.Normal, true, false)
    end
    -- A distinct colour per track: red rises, blue falls; alpha opaque.
    local rgba = ((i * 20) % 256) * 0x1000000 + 0x800000 + ((255 - i * 20) % 256) * 0x100 + 0xff
    for t in list:iter() do t:presentation_info_ptr():set_color(rgba) end
  end
  -- A two-second region on the first track, from 0.5 s: a loaded session holds its audio file open.
  local first
  for r in s:get_routes():iter() do
    if r:presentation_info_ptr():order() == 1 then first = r end
  end
  local t = first:to_track()
  local region = t:bounce_range(24000, 120000, ARDOUR.InterThreadInfo(), t:main_outs(), false, "Intro")
  t:playlist():add_region(region, Temporal.timepos_t(24000), 1, false, 0, 0, false)
  region:set_name("Intro")
  s:save_state("", false, false, false, false, false)
  close_session()

  -- Markers and the loop range have no constructor in Ardour's Lua; the surface is switched on per session in
  -- the same file. Both are written into the saved session before it is opened.
  local f = assert(io.open(file, "r"))
  local xml = f:read("a")
  f:close()
  local second = 282240000  -- Ardour's superclock ticks per second
  local function at(seconds) return "a" .. string.format("%d", seconds * second) end
  local locations = "<Locations>\n" ..
    '    <Location id="900001" name="Verse" start="' .. at(2) .. '" end="' .. at(2) ..
    '" flags="IsMark" locked="0" timestamp="1" cue="0"/>\n' ..
    '    <Location id="900002" name="Chorus" start="' .. at(8) .. '" end="' .. at(8) ..
    '" flags="IsMark" locked="0" timestamp="1" cue="0"/>\n' ..
    '    <Location id="900003" name="Loop" start="' .. at(4) .. '" end="' .. at(12) ..
    '" flags="IsAutoLoop,IsHidden" locked="0" timestamp="1" cue="0"/>\n' ..
    "  </Locations>"
  xml = xml:gsub("<Locations/>", function() return locations end, 1)
  xml = xml:gsub('<Protocol name="Mackie" active="0"/>', '<Protocol name="Mackie" active="1"/>', 1)
  -- The OSC server too, for the Ardour reader's live link, unless KESTROVA_ARDOUR_NO_OSC is set.
  if not os.getenv("KESTROVA_ARDOUR_NO_OSC") then
    xml = xml:gsub('<Protocol name="Open Sound Control %(OSC%)" active="0"[^>]*/>',
                   '<Protocol name="Open Sound Control (OSC)" active="1"/>', 1)
  end
  f = assert(io.open(file, "w"))
  f:write(xml)
  f:close()
end

-- Making the session once, for copies to be opened later, ends here.
if os.getenv("KESTROVA_ARDOUR_MAKE_ONLY") then return end

local s = assert(load_session(dir, name), "could not open the session")

local function track(n)
  local found
  for r in s:get_routes():iter() do
    local t = r:to_track()
    if not t:isnil() and r:presentation_info_ptr():order() == n then found = r end
  end
  return found
end

say("ready", s:path())
while true do
  local line = io.read("l")
  if not line or line == "quit" then break end
  local word, n = line:match("^(%a+)%s*(%d*)$")
  n = tonumber(n)
  local r = n and track(n)
  local loadDir, loadName = line:match("^load (%S+) (%S+)$")
  if loadDir then
    close_session()
    s = load_session(loadDir, loadName)
    if s then say("loaded", s:path()) else say("error", line) end
  elseif word == "mutes" or word == "channels" then
    local list = {}
    for st in s:get_stripables():iter() do list[#list + 1] = st end
    table.sort(list, function(a, b) return a:presentation_info_ptr():order() < b:presentation_info_ptr():order() end)
    local out = {}
    for _, st in ipairs(list) do
      local info = st:presentation_info_ptr()
      if word == "channels" then
        out[#out + 1] = st:name() .. ":" .. string.format("%d", info:flags()) .. ":" .. info:order()
      elseif st:mute_control():get_value() > 0 then
        out[#out + 1] = st:name()
      end
    end
    say(word, table.concat(out, "|"))
  elseif word == "save" then
    s:save_state("", false, false, false, false, false)
    say("saved")
  elseif not r then
    say("error", line)
  elseif word == "muted" then
    say(word, n, r:muted() and "1" or "0")
  elseif word == "soloed" then
    say(word, n, r:soloed() and "1" or "0")
  elseif word == "recarmed" then
    say(word, n, r:rec_enable_control():get_value() > 0 and "1" or "0")
  elseif word == "selected" then
    say(word, n, r:is_selected() and "1" or "0")
  elseif word == "name" then
    say(word, n, r:name())
  else
    say("error", line)
  end
end
close_session()
