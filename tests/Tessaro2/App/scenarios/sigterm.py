"""SIGTERM during a recording: the take is saved and the session written."""
import signal

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    record_for(app, 2.0)
    app.process.send_signal(signal.SIGTERM)
    check(app.wait_exit() == 0, 'SIGTERM did not end the application cleanly')
    recorded = takes(session_folder(home))
    check(len(recorded) == 1 and recorded[0][1] >= 1.9, 'the take was lost: %r' % recorded)
