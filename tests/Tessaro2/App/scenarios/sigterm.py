"""SIGTERM during a recording: the take is saved and the session written. SIGTERM at the
first launch, while a name is being typed into the new-session form: the application ends
cleanly, the sanitizer build stays quiet, and the next start is still a first launch, with the
form."""
import os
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
    sanitizer_quiet(app)

    # A first launch (no settings yet) opens on the new-session form.
    first = os.path.join(home, 'first-launch')
    os.makedirs(first)
    app = App(binary, first, log=app.log)
    app.on_bus()
    click_visible(app, 'Name', 'text')
    app.type('Half a na', into=('Name', 'text'))
    field = visible(app, 'Name', 'text')
    wait_for('the typed name', lambda: 'Half a na' in field.queryText().getText(0, -1))
    app.process.send_signal(signal.SIGTERM)
    check(app.wait_exit() == 0, 'SIGTERM on the new-session form did not end the application cleanly')
    sanitizer_quiet(app)

    app = App(binary, first, log=app.log)
    app.on_bus()
    wait_for('the new-session form again', lambda: visible(app, 'New Session', 'dialog'))
    app.process.send_signal(signal.SIGTERM)
    check(app.wait_exit() == 0, 'SIGTERM on the new-session form did not end the application cleanly')
