#!/usr/bin/python3
# A stand-in for NetworkManager's Wi-Fi devices on a private bus (there is no system bus on the build machines):
# GetDeviceByIpIface, each device's Device.Wireless.ActiveAccessPoint, the access point's Ssid, and
# Device.Disconnect. Devices: "wlan0" connected to "Office 5G"; "wlan1" wireless, not connected; "wlan2" connected
# to a network whose SSID is not UTF-8; "eth0" wired. Lines on stdout: "ready", "disconnect <interface>".
# Usage: fake-networkmanager.py <bus address>
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NM = "org.freedesktop.NetworkManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
NO_OBJECT = dbus.ObjectPath("/")


def invalid_property(interface, name):
    return dbus.exceptions.DBusException(f"No property {interface}.{name}",
                                         name="org.freedesktop.DBus.Error.InvalidArgs")


class AccessPoint(dbus.service.Object):
    def __init__(self, bus, path, ssid):
        super().__init__(bus, path)
        self.ssid = ssid

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == NM + ".AccessPoint" and name == "Ssid":
            return dbus.ByteArray(self.ssid)
        raise invalid_property(interface, name)


class Device(dbus.service.Object):
    def __init__(self, bus, path, interface_name, wireless, access_point):
        super().__init__(bus, path)
        self.interface_name = interface_name
        self.wireless = wireless
        self.access_point = access_point

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if self.wireless and interface == NM + ".Device.Wireless" and name == "ActiveAccessPoint":
            return dbus.ObjectPath(self.access_point)
        raise invalid_property(interface, name)

    @dbus.service.method(NM + ".Device", in_signature="", out_signature="")
    def Disconnect(self):
        print(f"disconnect {self.interface_name}", flush=True)
        if self.access_point == NO_OBJECT:
            raise dbus.exceptions.DBusException("This device is not active", name=NM + ".Device.NotActive")
        self.access_point = NO_OBJECT


class Manager(dbus.service.Object):
    def __init__(self, bus, devices):
        super().__init__(bus, "/org/freedesktop/NetworkManager")
        self.devices = devices

    @dbus.service.method(NM, in_signature="s", out_signature="o")
    def GetDeviceByIpIface(self, interface_name):
        if interface_name not in self.devices:
            raise dbus.exceptions.DBusException("No device found for the requested iface.", name=NM + ".UnknownDevice")
        return self.devices[interface_name]


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    objects = [
        AccessPoint(bus, "/org/freedesktop/NetworkManager/AccessPoint/7", b"Office 5G"),
        AccessPoint(bus, "/org/freedesktop/NetworkManager/AccessPoint/8", b"caf\xe9"),
    ]
    devices = {}
    for number, (interface_name, wireless, access_point) in enumerate([
            ("wlan0", True, "/org/freedesktop/NetworkManager/AccessPoint/7"),
            ("wlan1", True, "/"),
            ("wlan2", True, "/org/freedesktop/NetworkManager/AccessPoint/8"),
            ("eth0", False, "/")], start=2):
        path = f"/org/freedesktop/NetworkManager/Devices/{number}"
        objects.append(Device(bus, path, interface_name, wireless, access_point))
        devices[interface_name] = dbus.ObjectPath(path)
    objects.append(Manager(bus, devices))
    name = dbus.service.BusName(NM, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, objects


if __name__ == "__main__":
    main()
