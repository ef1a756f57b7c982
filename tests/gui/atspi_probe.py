#!/usr/bin/python3
"""What a screen reader learns of a running program, through AT-SPI.

  atspi_probe.py tree PID     prints every accessible object of the program
                              whose process is PID, one JSON object a line
  atspi_probe.py listen PID   prints "ready", then one JSON line for each
                              object of that program that comes to be shown,
                              until its standard input closes

Each line has the object's role, name, description, its text (for objects
with a text interface) and whether it is showing.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# Deep enough for the window's tree; a cycle or a huge tree cannot hang the probe.
MAX_DEPTH = 40
MAX_OBJECTS = 5000
MAX_TEXT = 4000


def describe(obj):
    entry = {"role": obj.get_role_name(), "name": obj.get_name() or "",
             "description": obj.get_description() or ""}
    try:
        entry["showing"] = obj.get_state_set().contains(Atspi.StateType.SHOWING)
    except GLib.Error:
        entry["showing"] = False
    try:
        if "Text" in obj.get_interfaces():
            count = Atspi.Text.get_character_count(obj)
            entry["text"] = Atspi.Text.get_text(obj, 0, min(count, MAX_TEXT))
    except GLib.Error:
        pass
    return entry


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def tree(pid):
    app = application(pid)
    if app is None:
        print(json.dumps({"error": "no accessible application with process %d" % pid}))
        return 1
    seen = 0
    stack = [(app, 0)]
    while stack and seen < MAX_OBJECTS:
        obj, depth = stack.pop()
        seen += 1
        print(json.dumps(describe(obj)))
        if depth >= MAX_DEPTH:
            continue
        for i in reversed(range(obj.get_child_count())):
            child = obj.get_child_at_index(i)
            if child is not None:
                stack.append((child, depth + 1))
    return 0


def listen(pid):
    def shown(event):
        try:
            if event.detail1 == 1 and event.source.get_process_id() == pid:
                print(json.dumps(describe(event.source)), flush=True)
        except GLib.Error:
            pass

    listener = Atspi.EventListener.new(shown)
    listener.register("object:state-changed:showing")
    # Ends when the test closes the pipe (or goes away).
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: Atspi.event_quit())
    print("ready", flush=True)
    Atspi.event_main()
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("tree", "listen"):
        print(__doc__, file=sys.stderr)
        return 2
    Atspi.init()
    pid = int(sys.argv[2])
    return tree(pid) if sys.argv[1] == "tree" else listen(pid)


if __name__ == "__main__":
    sys.exit(main())
