#!/usr/bin/python3
"""Reads the PNG shots profiler-view wrote and checks them against what they
were drawn from (each shot's JSON), with an image reader of its own:

  check_pictures.py DIR

  mode-N.png (N 0 to 7)  one shot per display mode: mode 0 draws nothing,
                         every other mode the menu bar, 0xff313131 at y 5
                         between the title and the first menu;
  frame-strip.png        the Frame mode: each bar of the frame strip as high
                         as its frame's duration against the reference time;
  graph.png              the Hidden mode with a timer graphed: the timer's
                         colour is drawn inside the graph box;
  search.png             the Detailed mode after Ctrl+F and "Step": the
                         search text, yellow, in its box at (10, 63).

Prints one line per check and exits with 1 when any fails.
"""

import json
import os
import sys

from PIL import Image

BAR = (0x31, 0x31, 0x31, 0xff)
STRIP_BACKGROUND = (0x47, 0x47, 0x47, 0xff)
STRIP_TOP = 9
STRIP_HEIGHT = 50
STRIP_RIGHT_MARGIN = 50
STRIP_FRAMES = 508
MENU_BAR_BOTTOM = 10  # the menu bar is drawn over the strip's first row

failures = []


def check(ok, text):
    print(("ok   " if ok else "FAIL ") + text)
    if not ok:
        failures.append(text)


def load(folder, name):
    image = Image.open(os.path.join(folder, name + ".png"))
    state_path = os.path.join(folder, name + ".json")
    state = json.load(open(state_path)) if os.path.exists(state_path) else None
    return image.convert("RGBA"), state


def check_modes(folder):
    for mode in range(8):
        image, state = load(folder, "mode-%d" % mode)
        check(state["mode"] == mode, "mode-%d.png was drawn in mode %d" % (mode, state["mode"]))
        check(image.size == (state["width"], state["height"]),
              "mode-%d.png is %dx%d" % (mode, image.size[0], image.size[1]))
        if mode == 0:
            extrema = image.getextrema()
            check(all(e == (0, 0) for e in extrema[:3]), "mode 0 draws nothing")
            continue
        row = [image.getpixel((x, 5)) for x in range(80, 95)]
        check(all(p == BAR for p in row),
              "mode %d: the menu bar is 0xff313131 at (80..94, 5): %s" % (mode, sorted(set(row))))


def check_frame_strip(folder):
    image, state = load(folder, "frame-strip")
    width = state["width"]
    frames = state["frames"]
    current = state["current"]
    ms_per_tick = 1000.0 / state["ticksPerSecond"]
    reference = state["referenceMs"]
    bar_width = (width - STRIP_RIGHT_MARGIN) / STRIP_FRAMES
    check(bar_width == int(bar_width), "the shot's width gives whole bars (%g)" % bar_width)
    bar_width = int(bar_width)
    checked = 0
    heights = set()
    for n in range(STRIP_FRAMES):
        index = (current - n) % 512
        following = (index + 1) % 512
        duration = frames[following] - frames[index]
        # The newest frames lie under the view's outline; frames never
        # recorded have no duration.
        if n < 8 or frames[index] == 0 or duration <= 0:
            continue
        fraction = min(duration * ms_per_tick / reference, 1.0)
        expected = max(STRIP_TOP + (1.0 - fraction) * STRIP_HEIGHT, MENU_BAR_BOTTOM)
        right = width - STRIP_RIGHT_MARGIN - n * bar_width
        x = right - 1
        top = STRIP_TOP + STRIP_HEIGHT
        for y in range(MENU_BAR_BOTTOM, STRIP_TOP + STRIP_HEIGHT):
            if image.getpixel((x, y)) != STRIP_BACKGROUND:
                top = y
                break
        if abs(top - expected) > 1.0:
            check(False, "frame %d back (%.2f ms): bar top %d, expected %.1f" %
                  (n, duration * ms_per_tick, top, expected))
        checked += 1
        heights.add(top)
    check(checked >= 20, "%d frame-strip bars follow their frames' durations" % checked)
    check(len(heights) >= 2, "the bars have %d different heights" % len(heights))


def check_graph(folder):
    image, state = load(folder, "graph")
    width, height = state["width"], state["height"]
    check(len(state["graphs"]) >= 1, "a timer is graphed")
    box = image.crop((width - 256, height - 256, width, height))
    pixels = list(box.getdata())
    for graph in state["graphs"]:
        colour = int(graph["colour"], 16)
        want = ((colour >> 16) & 0xff, (colour >> 8) & 0xff, colour & 0xff, 0xff)
        count = sum(1 for p in pixels if p == want)
        check(count >= 10, "the line of %s (%s) is in the graph box: %d pixels" %
              (graph["timer"], graph["colour"], count))
        outside = image.crop((0, 20, width - 256, height))
        check(sum(1 for p in outside.getdata() if p == want) == 0,
              "nothing else of %s's colour outside the box" % graph["timer"])


def check_search(folder):
    image, state = load(folder, "search")
    check(state["mode"] == 2, "search.png was drawn in the Detailed mode")
    # "Search: Step_" from (14, 67), 13 characters of 6 pixels.
    text = image.crop((14, 67, 14 + 13 * 6, 75))
    yellow = sum(1 for p in text.getdata() if p == (0xff, 0xff, 0x00, 0xff))
    check(yellow > 13 * 8, "the search text is drawn at (14, 67): %d yellow pixels" % yellow)
    above = image.crop((14, 55, 14 + 13 * 6, 62))
    check(all(p != (0xff, 0xff, 0x00, 0xff) for p in above.getdata()),
          "and nothing yellow above the box")


def main():
    folder = sys.argv[1]
    check_modes(folder)
    check_frame_strip(folder)
    check_graph(folder)
    check_search(folder)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
