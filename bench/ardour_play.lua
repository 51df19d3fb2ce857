-- Loads a session in headless Ardour and plays it in a loop until stopped: the peer of bench/ardour_live_cost.sh.
--   ardour7-lua bench/ardour_play.lua SESSION_FOLDER SNAPSHOT
local backend = AudioEngine:set_backend("JACK", "", "")
assert(backend and AudioEngine:start(false) == 0, "JACK did not start")
local s = load_session(arg[1], arg[2])
assert(s, "could not load the session")
s:request_play_loop(true, true)
if not pcall(function() s:request_transport_speed(1.0, ARDOUR.TransportRequestSource.TRS_UI) end) then
  s:request_transport_speed(1.0, true, ARDOUR.TransportRequestSource.TRS_UI)
end
for _ = 1, 50 do
  if s:transport_rolling() then break end
  ARDOUR.LuaAPI.usleep(100000)
end
assert(s:transport_rolling(), "the transport did not start")
print("playing")
while true do ARDOUR.LuaAPI.usleep(100000) end
