"""Record from a button reached with Tab: Return presses it, Space stops the take, and
after the take is saved (its progress view came and went) Space plays and stops again
rather than pressing whatever button the keyboard was left on."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    before = saved_take_files(app) or 0
    tab_to(app, 'Record')
    app.press('Record', 'Return')
    wait_for('recording to start', lambda: not app.enabled('Record'))
    wait_for('2 s recorded', lambda: (app.seconds_shown() or 0) >= 2.0, timeout=120)
    app.key('space')
    take_saved(app, before)
    stopped_at = app.seconds_shown()

    # The take's progress view has come and gone: Space is still the transport's.
    space_plays_and_stops(app, lambda: wait_for(
        'playing on', lambda: (app.seconds_shown() or 0) >= stopped_at + 1.0, timeout=120))
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
    recorded = takes(session_folder(home))
    check(len(recorded) == 1 and recorded[0][1] >= 1.9, 'expected one take of 2 s, found %r' % recorded)
