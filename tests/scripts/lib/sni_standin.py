#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in and a tray menu driver for the tray test.

  sni_standin.py watch REGISTRY   owns org.kde.StatusNotifierWatcher on the
                                  session bus, says a host is registered, and
                                  appends "sender path" to REGISTRY for every
                                  item that registers; prints "ready".
  sni_standin.py prop BUSNAME PATH NAME
                                  prints a property of the item.
  sni_standin.py click BUSNAME MENUPATH LABEL
                                  sends "clicked" to the menu item with that
                                  label, as a tray does when it is chosen.
  sni_standin.py find-menu MENUPATH
                                  prints the bus name that serves MENUPATH
                                  (a program whose icon no tray took).
"""
import sys
import time

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
MENU_IFACE = "com.canonical.dbusmenu"


def watch(registry):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            path = service if service.startswith("/") else "/StatusNotifierItem"
            self.items.append(sender + path)
            with open(registry, "a") as f:
                f.write(f"{sender} {path}\n")
            self.StatusNotifierItemRegistered(sender + path)

        @dbus.service.method(WATCHER, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, item):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, iface, prop):
            return self.GetAll(iface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, iface):
            return {
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            }

    watcher = Watcher()
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del watcher, name


def menu_items(node, out):
    item_id, props, children = node
    out.append((int(item_id), dict(props)))
    for child in children:
        menu_items(child, out)


def click(busname, menupath, label):
    bus = dbus.SessionBus()
    menu = dbus.Interface(bus.get_object(busname, menupath), MENU_IFACE)
    # The program replaces its menu once its interface has started, with new
    # item ids: a click on an id read just before that is refused, and a tray
    # host, like this one, reads the menu again and clicks the item it shows
    # now. Only a menu that keeps being replaced reaches the ceiling.
    deadline = time.monotonic() + 300
    while True:
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        items = []
        menu_items(layout, items)
        labels = [str(p.get("label", "")) for _, p in items]
        chosen = [item_id for item_id, props in items if str(props.get("label", "")) == label]
        if not chosen:
            print(f"no menu item labelled {label!r}; the menu has {labels}", file=sys.stderr)
            return 1
        try:
            menu.Event(chosen[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            return 0
        except dbus.exceptions.DBusException as e:
            if "does not refer to a menu item" not in str(e) or time.monotonic() > deadline:
                raise


def find_menu(menupath):
    bus = dbus.SessionBus()
    names = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
    for name in names.ListNames():
        if not name.startswith(":") or name == bus.get_unique_name():
            continue
        try:
            xml = dbus.Interface(bus.get_object(name, menupath), dbus.INTROSPECTABLE_IFACE).Introspect(timeout=2)
        except dbus.DBusException:
            continue
        if MENU_IFACE in xml:
            print(name)
            return 0
    return 1


def main():
    cmd = sys.argv[1]
    if cmd == "watch":
        watch(sys.argv[2])
        return 0
    if cmd == "prop":
        bus = dbus.SessionBus()
        props = dbus.Interface(bus.get_object(sys.argv[2], sys.argv[3]), dbus.PROPERTIES_IFACE)
        print(props.Get("org.kde.StatusNotifierItem", sys.argv[4]))
        return 0
    if cmd == "click":
        return click(sys.argv[2], sys.argv[3], sys.argv[4])
    if cmd == "find-menu":
        return find_menu(sys.argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
