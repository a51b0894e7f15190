#!/usr/bin/python3
# A stand-in for NetworkManager's Wi-Fi devices on a private bus (there is no system bus on the build machines),
# modelled on what NetworkManager does: GetDeviceByIpIface; each device's Device.State (NMDeviceState: 10
# unmanaged, 30 disconnected, 100 activated), Device.ActiveConnection (an active connection whose Connection is
# the settings connection), Device.Wireless.ActiveAccessPoint and the access point's Ssid; Device.Disconnect,
# which takes the device to 30 and blocks autoconnect on it (it never reconnects by itself); and
# ActivateConnection(connection, device, specific object), which activates (100) only when asked.
# Devices: "wlan0" activated on "Office 5G" (settings connection 1); "wlan1" wireless, disconnected; "wlan2"
# activated on a network whose SSID is not UTF-8 (connection 2); "wlan3" wireless, unmanaged; "eth0" wired,
# activated (connection 3). Connection 4 is "Home", known but not active.
# Lines on stdout: "ready", "disconnect <interface>", "activate <connection number> <interface>".
# Usage: fake-networkmanager.py <bus address>
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NM = "org.freedesktop.NetworkManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
NO_OBJECT = dbus.ObjectPath("/")
SETTINGS = "/org/freedesktop/NetworkManager/Settings/"
ACCESS_POINTS = "/org/freedesktop/NetworkManager/AccessPoint/"

STATE_UNMANAGED = 10
STATE_DISCONNECTED = 30
STATE_ACTIVATED = 100

# Settings connection number -> the access point it joins (None: a wired connection).
CONNECTIONS = {1: ACCESS_POINTS + "7", 2: ACCESS_POINTS + "8", 3: None, 4: ACCESS_POINTS + "9"}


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


class ActiveConnection(dbus.service.Object):
    serial = 0

    def __init__(self, bus, connection):
        ActiveConnection.serial += 1
        self.path = f"/org/freedesktop/NetworkManager/ActiveConnection/{ActiveConnection.serial}"
        super().__init__(bus, self.path)
        self.settings = connection

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == NM + ".Connection.Active" and name == "Connection":
            return dbus.ObjectPath(self.settings)
        if interface == NM + ".Connection.Active" and name == "State":
            return dbus.UInt32(2)  # NM_ACTIVE_CONNECTION_STATE_ACTIVATED
        raise invalid_property(interface, name)


class Device(dbus.service.Object):
    def __init__(self, bus, path, interface_name, wireless, state, connection):
        super().__init__(bus, path)
        self.owner_bus = bus
        self.interface_name = interface_name
        self.wireless = wireless
        self.state = state
        self.active = None
        self.autoconnect_blocked = False
        if connection is not None:
            self.activate(connection)

    def activate(self, connection):
        if self.active is not None:
            self.active.remove_from_connection()
        self.active = ActiveConnection(self.owner_bus, connection)
        self.state = STATE_ACTIVATED
        self.autoconnect_blocked = False

    def access_point(self):
        if self.active is None:
            return NO_OBJECT
        return dbus.ObjectPath(CONNECTIONS[int(self.active.settings.rsplit("/", 1)[1])] or "/")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == NM + ".Device" and name == "State":
            return dbus.UInt32(self.state)
        if interface == NM + ".Device" and name == "ActiveConnection":
            return dbus.ObjectPath(self.active.path if self.active is not None else "/")
        if interface == NM + ".Device" and name == "Interface":
            return self.interface_name
        if self.wireless and interface == NM + ".Device.Wireless" and name == "ActiveAccessPoint":
            return self.access_point()
        raise invalid_property(interface, name)

    @dbus.service.method(NM + ".Device", in_signature="", out_signature="")
    def Disconnect(self):
        print(f"disconnect {self.interface_name}", flush=True)
        if self.active is None:
            raise dbus.exceptions.DBusException("This device is not active", name=NM + ".Device.NotActive")
        self.active.remove_from_connection()
        self.active = None
        self.state = STATE_DISCONNECTED
        # As NetworkManager does for a user's disconnect: no autoconnect until a connection is activated.
        self.autoconnect_blocked = True


class Manager(dbus.service.Object):
    def __init__(self, bus, devices):
        super().__init__(bus, "/org/freedesktop/NetworkManager")
        self.devices = devices

    @dbus.service.method(NM, in_signature="s", out_signature="o")
    def GetDeviceByIpIface(self, interface_name):
        if interface_name not in self.devices:
            raise dbus.exceptions.DBusException("No device found for the requested iface.", name=NM + ".UnknownDevice")
        return self.devices[interface_name].__dbus_object_path__

    @dbus.service.method(NM, in_signature="ooo", out_signature="o")
    def ActivateConnection(self, connection, device_path, specific_object):
        device = next((d for d in self.devices.values() if d.__dbus_object_path__ == device_path), None)
        if device is None:
            raise dbus.exceptions.DBusException("No device found", name=NM + ".UnknownDevice")
        number = int(connection.rsplit("/", 1)[1]) if connection.startswith(SETTINGS) else -1
        if number not in CONNECTIONS:
            raise dbus.exceptions.DBusException("Connection not found", name=NM + ".UnknownConnection")
        if device.state == STATE_UNMANAGED:
            raise dbus.exceptions.DBusException("Device not managed by NetworkManager",
                                                name=NM + ".UnmanagedDevice")
        print(f"activate {number} {device.interface_name}", flush=True)
        device.activate(connection)
        return dbus.ObjectPath(device.active.path)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    objects = [
        AccessPoint(bus, ACCESS_POINTS + "7", b"Office 5G"),
        AccessPoint(bus, ACCESS_POINTS + "8", b"caf\xe9"),
        AccessPoint(bus, ACCESS_POINTS + "9", b"Home"),
    ]
    devices = {}
    for number, (interface_name, wireless, state, connection) in enumerate([
            ("wlan0", True, STATE_ACTIVATED, SETTINGS + "1"),
            ("wlan1", True, STATE_DISCONNECTED, None),
            ("wlan2", True, STATE_ACTIVATED, SETTINGS + "2"),
            ("wlan3", True, STATE_UNMANAGED, None),
            ("eth0", False, STATE_ACTIVATED, SETTINGS + "3")], start=2):
        path = f"/org/freedesktop/NetworkManager/Devices/{number}"
        devices[interface_name] = Device(bus, path, interface_name, wireless, state, connection)
    objects.append(Manager(bus, devices))
    name = dbus.service.BusName(NM, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, objects, devices


if __name__ == "__main__":
    main()
