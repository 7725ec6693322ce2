#!/usr/bin/python3
"""The main job's window on the host's screen, where the viewer's click and
keys land so that the pictures show them arriving.

  demo_window.py X Y WIDTH HEIGHT

First moves every window named "Palvero Remote" (the host's home window) to
the screen's top left corner, out of the way; then shows itself at X, Y,
takes the keyboard, and shows each click as a red dot and lists the keys, in
Portuguese like the program beside it ("Tela do computador acessado",
"cliques", "teclas"). Prints "ready" once it shows, then "click X Y" and
"key NAME" as they come, for the main job to read.
"""
import ctypes
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

HOME_TITLE = b"Palvero Remote"


def move_home_windows_aside():
    """Moves the host's home window to (0, 0). There is no window manager on
    the virtual display, so a plain move of the top-level window is all it takes."""
    x = ctypes.CDLL("libX11.so.6")
    Window = ctypes.c_ulong
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = Window
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                             ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
    x.XMoveWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    # A window that goes away while we look is no reason to stop.
    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    ignore = handler_type(lambda display, event: 0)
    x.XSetErrorHandler.argtypes = [handler_type]
    x.XSetErrorHandler(ignore)

    display = x.XOpenDisplay(None)
    if not display:
        return 0
    moved = 0
    root, parent = Window(), Window()
    children, count = ctypes.POINTER(Window)(), ctypes.c_uint()
    if x.XQueryTree(display, x.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                    ctypes.byref(children), ctypes.byref(count)):
        for i in range(count.value):
            name = ctypes.c_char_p()
            if x.XFetchName(display, children[i], ctypes.byref(name)) and name.value == HOME_TITLE:
                x.XMoveWindow(display, children[i], 0, 0)
                moved += 1
    x.XSync(display, 0)
    x.XCloseDisplay(display)
    return moved


CSS = b"""
#demo { background: #f7f7fa; }
#title { background: #111c32; color: #ffffff; font: 20px "DejaVu Sans"; padding: 8px 14px; }
#status { color: #20252b; font: 20px "DejaVu Sans"; }
.dot { background: #e11b2e; border-radius: 9px; }
"""


class DemoWindow(Gtk.Window):
    """Plain widgets only: a title, a dot for each click, the keys below."""

    def __init__(self, left, top, width, height):
        super().__init__(title="Demonstração do Palvero Remote")
        self.clicks = 0
        self.keys = []
        self.set_default_size(width, height)
        self.set_resizable(False)
        self.move(left, top)
        style = Gtk.CssProvider()
        style.load_from_data(CSS)
        Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), style,
                                                 Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        self.area = Gtk.EventBox(name="demo")
        self.area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
        self.area.connect("button-press-event", self.on_click)
        self.fixed = Gtk.Fixed()
        self.area.add(self.fixed)
        self.add(self.area)
        title = Gtk.Label(label="Tela do computador acessado", name="title", xalign=0)
        title.set_size_request(width, 44)
        self.fixed.put(title, 0, 0)
        self.status = Gtk.Label(name="status", xalign=0)
        self.status.set_size_request(width - 28, 60)
        self.fixed.put(self.status, 14, height - 72)
        self.show_status()
        self.connect("key-press-event", self.on_key)
        self.connect("map-event", self.on_map)
        self.connect("destroy", Gtk.main_quit)

    def show_status(self):
        keys = " ".join(self.keys[-8:]) or "nenhuma ainda"
        self.status.set_text(f"cliques: {self.clicks}\nteclas: {keys}")

    def on_map(self, *_):
        # No window manager hands out the keyboard: take it.
        self.present()
        print("ready", flush=True)

    def on_click(self, _, event):
        self.present_with_time(event.time)
        self.clicks += 1
        x, y = int(event.x), int(event.y)
        dot = Gtk.Box()
        dot.get_style_context().add_class("dot")
        dot.set_size_request(18, 18)
        self.fixed.put(dot, max(x - 9, 0), max(y - 9, 0))
        dot.show()
        self.show_status()
        print(f"click {x} {y}", flush=True)
        return True

    def on_key(self, _, event):
        name = Gdk.keyval_name(event.keyval) or str(event.keyval)
        if event.state & Gdk.ModifierType.CONTROL_MASK:
            name = "Ctrl+" + name
        self.keys.append(name)
        self.show_status()
        print(f"key {name}", flush=True)
        return True


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    left, top, width, height = (int(v) for v in sys.argv[1:])
    if move_home_windows_aside() == 0:
        print("no window named Palvero Remote to move aside", file=sys.stderr)
    window = DemoWindow(left, top, width, height)
    window.show_all()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)  # SIGTERM ends it cleanly
    Gtk.main()
    return 0


sys.exit(main())
