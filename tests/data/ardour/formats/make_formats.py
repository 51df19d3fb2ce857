#!/usr/bin/env python3
"""Writes the small sessions, one per Ardour file format, that the reader's tempo-map tests read.

All four hold the same song, so that one table of expectations serves them all:
  bars 1-2   4/4 at 120 quarter notes a minute
  bars 3-4   a ramp from 120 to 180, even over the 8 quarter notes (Ardour's omega)
  bar 5 on   a BBT marker: 6/8 at 90 quarter notes a minute
Regions: one placed and measured in audio time from bar 4 (inside the ramp) to bar 6; one at bar 5 beat 4 in
beat time with an audio-time length of one second (to bar 6). Markers: "Verse" at bar 5 beat 2 (1/6 bar in), cue
B at bar 3, the range "Solo" over bar 3, a hidden marker; the loop over bar 5, the session to bar 7.

The attributes each version writes follow Ardour's own get_state code of that version (libs/temporal/tempo.cc
and libs/ardour/location.cc): 6 places tempos and meters directly under <TempoMap> in samples and whole notes;
7 has <Tempos>, <Meters> and <MusicTimes> with omega on each tempo; 8 adds the BBT marker's name and arrangement
sections; 9 writes the tempo map as 8 does. Run: python3 make_formats.py (writes next to itself).
"""
import math
import os

S = 282240000  # superclock ticks a second
RATE = 48000
OMEGA = 1 / (8 * S)  # 2 to 3 quarters a second over 8 quarters


def sclock(q):
    """Superclock ticks at q quarter notes."""
    if q <= 8:
        return q / 2 * S
    if q <= 16:
        return 4 * S + math.log1p(OMEGA * (q - 8) * S / 2) / OMEGA
    return sclock(16) + (q - 16) / 1.5 * S


def a(q):
    return "a%d" % round(sclock(q))


def samples(q):
    return "%d" % round(sclock(q) / S * RATE)


def locations(pos, cue_flags):
    return f"""  <Locations>
    <Location id="1" name="session" start="{pos(0)}" end="{pos(22)}" flags="IsSessionRange" locked="0" timestamp="1"/>
    <Location id="2" name="Loop" start="{pos(16)}" end="{pos(19)}" flags="IsAutoLoop,IsHidden" locked="0" timestamp="1"/>
    <Location id="3" name="Verse" start="{pos(16.5)}" end="{pos(16.5)}" flags="IsMark" locked="0" timestamp="1"/>
    <Location id="4" name="" start="{pos(8)}" end="{pos(8)}" flags="{cue_flags}" locked="0" timestamp="1" cue="1"/>
    <Location id="5" name="Solo" start="{pos(8)}" end="{pos(12)}" flags="IsRangeMarker" locked="0" timestamp="1"/>
    <Location id="6" name="gone" start="{pos(4)}" end="{pos(4)}" flags="IsMark,IsHidden" locked="0" timestamp="1"/>
  </Locations>
"""


def routes():
    return """  <Routes>
    <Route version="7003" id="10" name="Master" default-type="audio"><PresentationInfo order="0" flags="MasterOut,OrderSet" color="0"/></Route>
    <Route version="7003" id="11" name="Gtr" default-type="audio" audio-playlist="20"><PresentationInfo order="0" flags="AudioTrack,OrderSet" color="4278190335"/></Route>
  </Routes>
"""


def playlist(regions):
    return f"""  <Playlists>
    <Playlist id="20" name="Gtr" type="audio" orig-track-id="11">
{regions}    </Playlist>
  </Playlists>
"""


def current_regions():
    ramp = f'      <Region name="Ramp" muted="0" start="a0" length="a{round(sclock(19)) - round(sclock(12))}@{a(12)}" type="audio"/>\n'
    mixed = f'      <Region name="Mixed" muted="0" start="a0" length="a{S}@b{int(17.5 * 1920)}" type="audio"/>\n'
    return ramp + mixed


def tempo_map_7(with_names):
    name = ' name="Five"' if with_names else ""
    ramp_omega = repr(OMEGA)
    return f"""  <TempoMap superclocks-per-second="{S}">
    <Tempos>
      <Tempo npm="120" enpm="120" note-type="4" type="Tempo::Constant" locked-to-meter="0" continuing="0" active="1" sclock="0" quarters="0:0" bbt="1|1|0" omega="0"/>
      <Tempo npm="120" enpm="180" note-type="4" type="Tempo::Ramped" locked-to-meter="0" continuing="0" active="1" sclock="{round(sclock(8))}" quarters="8:0" bbt="3|1|0" omega="{ramp_omega}"/>
    </Tempos>
    <Meters>
      <Meter note-value="4" divisions-per-bar="4" sclock="0" quarters="0:0" bbt="1|1|0"/>
    </Meters>
    <MusicTimes>
      <MusicTime sclock="{round(sclock(16))}" quarters="16:0" bbt="5|1|0"{name}>
        <Tempo npm="90" enpm="90" note-type="4" type="Tempo::Constant" locked-to-meter="0" continuing="0" active="1"/>
        <Meter note-value="8" divisions-per-bar="6"/>
      </MusicTime>
    </MusicTimes>
  </TempoMap>
"""


def tempo_map_6():
    def frame(q):
        return samples(q)
    return f"""  <TempoMap>
    <Tempo pulse="0" frame="0" movable="0" lock-style="AudioTime" beats-per-minute="120" note-type="4" clamped="0" end-beats-per-minute="120" active="1" locked-to-meter="0"/>
    <Meter pulse="0" frame="0" movable="0" lock-style="AudioTime" bbt="1|1|0" beat="0" note-type="4" divisions-per-bar="4"/>
    <Tempo pulse="2" frame="{frame(8)}" movable="1" lock-style="MusicTime" beats-per-minute="120" note-type="4" clamped="0" end-beats-per-minute="180" active="1" locked-to-meter="0"/>
    <Tempo pulse="4" frame="{frame(16)}" movable="1" lock-style="MusicTime" beats-per-minute="90" note-type="4" clamped="0" end-beats-per-minute="90" active="1" locked-to-meter="1"/>
    <Meter pulse="4" frame="{frame(16)}" movable="1" lock-style="MusicTime" bbt="5|1|0" beat="16" note-type="8" divisions-per-bar="6"/>
  </TempoMap>
"""


def session(version, created, body):
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<Session version="{version}" name="formats" sample-rate="{RATE}">
  <ProgramVersion created-with="{created}" modified-with="{created}"/>
{body}</Session>
"""


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    legacy_regions = (f'      <Region name="Ramp" muted="0" position="{samples(12)}" length="{int(samples(19)) - int(samples(12))}" start="0" type="audio"/>\n'
                      f'      <Region name="Mixed" muted="0" position="{samples(17.5)}" length="{RATE}" start="0" type="audio"/>\n')
    files = {
        "ardour6.ardour": session("6000", "Ardour 6.9", locations(samples, "IsMark,IsCueMarker") + routes() +
                                  playlist(legacy_regions) + tempo_map_6()),
        "ardour7.ardour": session("7002", "Ardour 7.3.0", locations(a, "IsCueMarker") + routes() +
                                  playlist(current_regions()) + tempo_map_7(False)),
        "ardour8.ardour": session("7003", "Ardour 8.12.0", locations(a, "IsCueMarker") + routes() +
                                  playlist(current_regions()) + tempo_map_7(True)),
        "ardour9.ardour": session("7003", "Ardour 9.0.0", locations(a, "IsCueMarker") + routes() +
                                  playlist(current_regions()) + tempo_map_7(True)),
    }
    for name, text in files.items():
        with open(os.path.join(here, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
