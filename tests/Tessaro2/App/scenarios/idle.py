"""Playing holds the screen saver off through the desktop's inhibitor on the session bus,
and stopping gives the very cookie back: a fake org.freedesktop.ScreenSaver of the test's
own answers on the session bus the scenario runs on."""
import os
import subprocess

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

# The fake service: a process of its own with a GLib loop; each call is one line of its log.
FAKE = r'''
import sys
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.ScreenSaver">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="u" direction="out"/></method>
<method name="UnInhibit"><arg type="u" direction="in"/></method></interface></node>"""
log = open(sys.argv[1], 'a', buffering=1)
def call(connection, sender, path, interface, method, parameters, invocation):
    log.write('%s %r\n' % (method, parameters.unpack()))
    invocation.return_value(GLib.Variant('(u)', (4711,)) if method == 'Inhibit' else None)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object('/org/freedesktop/ScreenSaver', Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0],
                    call, None, None)
Gio.bus_own_name_on_connection(bus, 'org.freedesktop.ScreenSaver', Gio.BusNameOwnerFlags.NONE,
                               lambda *a: log.write('ready\n'), None)
GLib.MainLoop().run()
'''


def calls(path):
    with open(path) as f:
        return f.read().splitlines()


def run(binary, home):
    returning_user(home)
    log = os.path.join(home, 'screensaver.log')
    open(log, 'w').close()
    fake = subprocess.Popen(['/usr/bin/python3', '-c', FAKE, log])
    try:
        wait_for('the fake screen saver on the session bus', lambda: 'ready' in calls(log))
        app = App(binary, home).started()
        wait_for('the session', lambda: app.enabled('Play'))
        check(calls(log) == ['ready'], 'the screen saver was held off before anything played: %r' % calls(log))
        app.key('space')
        wait_for('playing', lambda: app.enabled('Stop'))
        wait_for('the screen saver held off', lambda: any(c.startswith('Inhibit') for c in calls(log)))
        check("'Tessaro2'" in calls(log)[1], 'the inhibitor is not named after the application: %r' % calls(log))
        app.key('space')
        wait_for('stopped', lambda: app.enabled('Play'))
        wait_for('the screen saver given back', lambda: 'UnInhibit (4711,)' in calls(log))
        check(len(calls(log)) == 3, 'one hold and one release: %r' % calls(log))
        app.process.terminate()
        check(app.wait_exit() == 0, 'the application did not end cleanly')
    finally:
        fake.terminate()
        fake.wait(30)
