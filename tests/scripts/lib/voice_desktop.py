#!/usr/bin/env python3
"""The desktop side of the voice window test.

  voice_desktop.py target STATE_FILE   a GTK window with one entry that takes
      the keyboard focus and writes the entry's text to STATE_FILE on every
      change ("ready" once it has the focus); it puts "kept by the user" on
      the clipboard first and writes what the clipboard holds to
      STATE_FILE.clip every 200 ms.
  voice_desktop.py keys KEY...         XTest key events: "+F1" presses F1,
      "-F1" releases it, "~200" waits 200 ms.
"""
import ctypes
import ctypes.util
import os
import sys
import time


def target(state_file):
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GLib, Gtk

    def write(text, path=state_file):
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)

    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    clipboard.set_text("kept by the user", -1)

    def watch_clipboard():
        clipboard.request_text(lambda c, text: write(text or "", state_file + ".clip"))
        return True

    GLib.timeout_add(200, watch_clipboard)

    win = Gtk.Window(title="voice-target")
    win.set_default_size(400, 80)
    win.move(0, 0)
    entry = Gtk.Entry()
    win.add(entry)
    entry.connect("changed", lambda e: write("text:" + e.get_text()))
    win.connect("destroy", Gtk.main_quit)
    win.show_all()

    def focus():
        win.present_with_time(0)
        entry.grab_focus()
        if win.has_toplevel_focus():
            write("ready")
            return False
        return True

    GLib.timeout_add(100, focus)
    Gtk.main()


def keys(steps):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit("no display")
    for step in steps:
        if step.startswith("~"):
            time.sleep(int(step[1:]) / 1000)
            continue
        code = x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(step[1:].encode()))
        xtst.XTestFakeKeyEvent(dpy, code, 1 if step[0] == "+" else 0, 0)
        x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


if __name__ == "__main__":
    if sys.argv[1] == "target":
        target(sys.argv[2])
    else:
        keys(sys.argv[2:])
