#!/usr/bin/python3
# A stand-in for systemd-logind's Inhibit on a private bus (there is no system bus on the build machines).
# Each Inhibit hands out the write end of a new pipe and reports on stdout when every copy of it is closed,
# which is how logind learns that a lock was released. Lines: "ready", "inhibit <what>|<who>|<why>|<mode>",
# "released <why>". A lock whose reason is "refuse" is denied, as logind denies an unauthorised caller.
# Usage: fake-logind.py <bus address>
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        print(f"inhibit {what}|{who}|{why}|{mode}", flush=True)
        if why == "refuse":
            raise dbus.exceptions.DBusException("Permission denied", name="org.freedesktop.DBus.Error.AccessDenied")
        read_end, write_end = os.pipe()
        # Nothing is ever written, so the read end becomes readable only at end of file.
        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                          self.released, str(why))
        lock = dbus.types.UnixFd(write_end)  # holds its own copy
        os.close(write_end)
        return lock

    def released(self, read_end, _condition, why):
        os.close(read_end)
        print(f"released {why}", flush=True)
        return False


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    Manager(bus, "/org/freedesktop/login1")
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
