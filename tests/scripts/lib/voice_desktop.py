#!/usr/bin/env python3
"""The desktop side of the voice window test.

  voice_desktop.py target STATE_FILE   a GTK window with one entry that takes
      the keyboard focus and writes the entry's text to STATE_FILE on every
      change ("ready" once it has the focus); it puts "kept by the user" on
      the clipboard first and writes what the clipboard holds to
      STATE_FILE.clip every 200 ms; once ready, every loss and return of
      the focus adds a line ("out", "in") to STATE_FILE.focus.
  voice_desktop.py keys KEY...         XTest key events: "+F1" presses F1,
      "-F1" releases it, "~200" waits 200 ms, "?TITLE" waits until a window
      titled TITLE is shown (a hang's ceiling: 300 s).
  voice_desktop.py focus               prints the window that has the
      keyboard focus: its id, its title and the process that owns it.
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
    open(state_file + ".focus", "w").close()
    focused = []

    def note(what):
        def handler(*_):
            if focused:
                with open(state_file + ".focus", "a") as f:
                    f.write(what + "\n")
            return False
        return handler

    win.connect("focus-out-event", note("out"))
    win.connect("focus-in-event", note("in"))

    def focus():
        win.present_with_time(0)
        entry.grab_focus()
        if win.has_toplevel_focus():
            focused.append(True)
            write("ready")
            return False
        return True

    GLib.timeout_add(100, focus)
    Gtk.main()


def shown(title, ceiling=300):
    """Waits until a window titled `title` is viewable on the display."""
    import subprocess
    end = time.monotonic() + ceiling
    while time.monotonic() < end:
        info = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True).stdout
        if "IsViewable" in info:
            return
        time.sleep(0.1)
    sys.exit("no window titled %r was shown" % title)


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
        if step.startswith("?"):
            shown(step[1:])
            continue
        code = x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(step[1:].encode()))
        xtst.XTestFakeKeyEvent(dpy, code, 1 if step[0] == "+" else 0, 0)
        x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def focus():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit("no display")
    window, revert = ctypes.c_ulong(), ctypes.c_int()
    x11.XGetInputFocus(dpy, ctypes.byref(window), ctypes.byref(revert))
    chain, w = [], window.value
    # The title sits on the toplevel: walk up from the focus window.
    while w > 1:
        name = ctypes.c_char_p()
        x11.XFetchName(dpy, w, ctypes.byref(name))
        chain.append("0x%x %r" % (w, name.value.decode(errors="replace") if name.value else None))
        root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x11.XQueryTree(dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                              ctypes.byref(count)):
            break
        w = parent.value if parent.value != root.value else 0
    print("focus: " + " in ".join(chain or ["0x%x" % window.value]))

    class Attrs(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Attrs)]
    root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XQueryTree(dpy, x11.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
    for i in range(count.value):
        w = children[i]
        a = Attrs()
        x11.XGetWindowAttributes(dpy, w, ctypes.byref(a))
        name = ctypes.c_char_p()
        x11.XFetchName(dpy, w, ctypes.byref(name))
        print("  top 0x%x %r %dx%d+%d+%d class=%d mapped=%d override=%d" % (w, name.value, a.width, a.height, a.x, a.y, a.c_class, a.map_state, a.override_redirect))


if __name__ == "__main__":
    if sys.argv[1] == "target":
        target(sys.argv[2])
    elif sys.argv[1] == "focus":
        focus()
    else:
        keys(sys.argv[2:])
