#!/usr/bin/python3
"""A stand-in for the desktop portal's FileChooser on a private session bus.

Usage: fake_portal.py CALLS_FILE RESPONSE [URI]
Each OpenFile call is appended to CALLS_FILE as one line of Python repr
(title, options), each SaveFile call as the same after "SaveFile "; the
Response signal carries RESPONSE and, for 0, URI.
RESPONSE -1 never sends a Response (the dialog stays open until a Close
call, which is appended as "Close PATH"); -2 fails the OpenFile call.
Prints "ready" once the portal name is owned.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
REQUEST = "org.freedesktop.portal.Request"


class Request(dbus.service.Object):
    def __init__(self, bus, path, calls_file):
        super().__init__(bus, path)
        self.path = path
        self.calls_file = calls_file

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        with open(self.calls_file, "a") as out:
            out.write("Close %s\n" % self.path)


class FileChooser(dbus.service.Object):
    def __init__(self, bus, calls_file, response, uri):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.calls_file = calls_file
        self.response = response
        self.uri = uri
        self.requests = []

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent_window, title, options, sender=None):
        return self.choose("", parent_window, title, options, sender)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SaveFile(self, parent_window, title, options, sender=None):
        return self.choose("SaveFile ", parent_window, title, options, sender)

    def choose(self, prefix, parent_window, title, options, sender):
        with open(self.calls_file, "a") as out:
            plain = {str(k): (bool(v) if isinstance(v, dbus.Boolean) else str(v)) for k, v in options.items()}
            out.write(prefix + repr((str(parent_window), str(title), plain)) + "\n")
        if self.response == -2:
            raise dbus.exceptions.DBusException("no dialog today", name="org.freedesktop.DBus.Error.Failed")
        token = str(options.get("handle_token", "t"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        request = Request(self.bus, path, self.calls_file)
        self.requests.append(request)
        if self.response == -1:
            return dbus.ObjectPath(path)
        results = {}
        if self.response == 0:
            results["uris"] = dbus.Array([self.uri], signature="s")
        GLib.timeout_add(50, lambda: request.Response(dbus.UInt32(self.response),
                                                     dbus.Dictionary(results, signature="sv")) and False)
        return dbus.ObjectPath(path)


def main():
    calls_file, response = sys.argv[1], int(sys.argv[2])
    uri = sys.argv[3] if len(sys.argv) > 3 else ""
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(PORTAL, bus)
    chooser = FileChooser(bus, calls_file, response, uri)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, chooser


if __name__ == "__main__":
    main()
