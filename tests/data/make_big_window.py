#!/usr/bin/env python3
"""Writes big_window.json: a Tracks window of 64 tracks and 1000 regions, with full side panes (inspector,
library, mixer, loop browser, editors) the way a large session shows them. The "expect" key holds the project
this window shows, as the project document writes it; the fixture loader ignores it.

Run from this folder: python3 make_big_window.py"""

import json

TRACKS, REGIONS = 64, 1000
ORIGIN, PPB, LANE = 200.0, 12.0, 30.0   # bar 1 at x 200, 12 points per bar, 30-point lanes from y 100
NAMES = ["Kick", "Snare", "Bass", "Keys", "Pad", "Lead", "Vox", "Guitar"]
KINDS = [("Region, MIDI region", "midi"), ("Region, Audio region", "audio"),
         ("Region, Drummer region", "drummer"), ("Region, Pattern region", "pattern"),
         ("Region, Take folder", "audio"), ("Region, Session Player region", "drummer")]
PALETTE = ["3FA2D8", "E0A030", "60C060", "C04080", "8060D0", "D05050", "40B0A0", "A0A040"]


def x(bar):
    return ORIGIN + (bar - 1) * PPB


def el(role, description=None, children=None, **extra):
    e = {"role": role}
    if description is not None:
        e["description"] = description
    e.update(extra)
    if children:
        e["children"] = children
    return e


def filler(name, groups, per_group):
    return el("AXGroup", name, [el("AXGroup", f"{name} {g + 1}", [
        el("AXButton", f"{name} {g + 1} item {i + 1}", frame=[0, 0, 10, 10]) for i in range(per_group)])
        for g in range(groups)])


tracks, regions, headers, lanes = [], [], [], []
counts = [REGIONS // TRACKS + (1 if k < REGIONS % TRACKS else 0) for k in range(TRACKS)]
for k in range(TRACKS):
    n = k + 1
    name = f"{NAMES[k % len(NAMES)]} {k // len(NAMES) + 1}"
    y = 100 + k * LANE
    mute, solo, rec, inp, sel = k % 7 == 3, k % 11 == 5, k % 13 == 2, k % 17 == 4, n == 9
    help_text, kind = KINDS[k % len(KINDS)]
    description = f"Track {n} \u201c{name}\u201d"
    headers.append(el("AXGroup", description, [
        el("AXImage", "icon", frame=[10, y + 1, 28, 28]),
        el("AXTextField", "name", value=name),
        el("AXCheckBox", "Mute", value=int(mute), frame=[56, y + 8, 14, 14]),
        el("AXCheckBox", "Solo", value=int(solo), frame=[72, y + 8, 14, 14]),
        el("AXCheckBox", "Record Enable", value=int(rec), frame=[88, y + 8, 14, 14]),
        el("AXCheckBox", "Input Monitoring", value=int(inp), frame=[104, y + 8, 14, 14]),
        el("AXSlider", "Volume", value=0.8), el("AXSlider", "Pan", value=0),
        el("AXLevelIndicator", "Level")], frame=[0, y, 190, LANE], selected=sel, color=PALETTE[k % len(PALETTE)]))
    track_kind = ""
    lane = []
    for i in range(counts[k]):
        start = 1 + 8 * i + (k % 4) * 0.25
        end = start + 2 + (k + i) % 5 + 0.5 * ((k * i) % 2)
        muted = (k * 16 + i) % 9 == 4
        rname = f"{name} {i + 1}"
        lane.append({"description": rname + (", muted" if muted else ""), "help": help_text,
                     "frame": [x(start), y + 2, x(end) - x(start), LANE - 4],
                     "color": PALETTE[(k + i) % len(PALETTE)]})
        regions.append({"t": n, "s": start, "e": end, "n": rname, "k": kind, "m": muted})
        track_kind = track_kind or kind
    lanes.append(el("AXLayoutArea", description, lane, frame=[ORIGIN, y, 1600, LANE]))
    tracks.append({"n": n, "name": name, "m": mute, "s": solo, "r": rec, "i": inp, "sel": sel, "k": track_kind})

ruler = el("AXRuler", "Tracks time ruler", [
    el("AXValueIndicator", "Start Marker", frame=[ORIGIN - 10, 50, 10, 16]),
    el("AXValueIndicator", "cycle region", frame=[x(17), 50, x(33) - x(17), 8]),
    el("AXValueIndicator", "End Marker", frame=[ORIGIN - 10 + 128 * PPB, 50, 10, 16], valueDescription="128 1 1 1"),
] + [el("AXStaticText", f"bar {b}", frame=[x(b), 66, 20, 10]) for b in range(1, 129, 8)])

control_bar = el("AXGroup", "Control Bar", [
    el("AXGroup", "Transport", [el("AXButton", b) for b in
                                ["Go to Beginning", "Rewind", "Forward", "Stop", "Play", "Record", "Cycle",
                                 "Metronome", "Count-in"]]),
    el("AXGroup", "LCD", [
        el("AXStaticText", "Position", value="1 1 1 1"),
        el("AXSlider", "Tempo", value=128.0),
        el("AXPopUpButton", "Time Signature", value="6/8"),
        el("AXPopUpButton", "Key Signature", value="E minor")]),
    el("AXGroup", "View", [el("AXCheckBox", v) for v in ["Library", "Inspector", "Toolbar", "Mixer", "Editors"]]),
])

tracks_area = el("AXGroup", "Tracks", [
    el("AXToolbar", "Tracks toolbar", [el("AXButton", f"tool {i}") for i in range(15)]),
    ruler,
    el("AXScrollArea", "Tracks header scroll", [el("AXList", "Tracks header", headers)]),
    el("AXScrollArea", "Tracks contents scroll",
       [el("AXGroup", "Tracks contents", lanes, frame=[ORIGIN, 100, 1600, TRACKS * LANE])]),
])

window = el("AXWindow", None, [
    control_bar,
    el("AXSplitGroup", None, [
        filler("Library", 20, 20),
        filler("Inspector", 6, 20),
        tracks_area,
        filler("Loop Browser", 30, 20),
    ]),
    el("AXSplitGroup", None, [filler("Mixer", TRACKS, 30), filler("Editors", 10, 30)]),
], title="Big Session.logicx - Tracks", frame=[0, 0, 1920, 2200], document="file:///nonexistent/Big%20Session.logicx")

menus = [
    {"title": "Logic Pro", "items": [{"title": t} for t in ["About Logic Pro", "Settings", "Quit Logic Pro"]]},
    {"title": "File", "items": [{"title": t} for t in ["New", "Open", "Save", "Close Project"]]},
    {"title": "Edit", "items": [{"title": "Undo History"}, {"title": "Undo Region Move", "id": "undo"},
                                {"title": "Redo Region Move", "id": "redo"}, {"title": "Cut"}, {"title": "Copy"}]},
    {"title": "Navigate", "items": [{"title": "Create Marker for Selected Regions"},
                                    {"title": "Create Marker Without Rounding"},
                                    {"title": "Create Marker", "id": "create marker"},
                                    {"title": "Delete Marker at Playhead Position", "id": "delete marker"}]},
]

fixture = {
    "application": {"bundleID": "com.apple.logic10", "pid": 4242},
    "windows": [el("AXWindow", None, title="Big Session - Mixer"), window],
    "menus": menus,
    "expect": {"name": "Big Session", "tempo": 128.0, "sig": "6/8", "key": "E minor", "end": 129.0,
               "cycleStart": 17.0, "cycleEnd": 33.0, "tracks": tracks, "regions": regions},
}

with open("big_window.json", "w") as out:
    # Compact: the file is generated, never edited by hand.
    json.dump(fixture, out, separators=(",", ":"), ensure_ascii=False)
    out.write("\n")
