"""The playhead stays in view: a take is played until the timeline has scrolled it out of
sight; Home while playing brings the view back to the start, where it stays while the
playhead plays on in it, and a stop brings it back to where playing started."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def take(app):
    found = segments(app)
    return next(iter(found.items())) if len(found) == 1 else None


def shown(app, name):
    """The segment's box while any of it is on the timeline, else None."""
    (x, y, w, h), _, _ = segments(app)[name]
    return (x, y, w, h) if w > 0 and h > 0 else None


def scrolled_away(app, name):
    """Plays until the view, following the playhead, has left the take behind."""
    wait_for('the take scrolled out of view', lambda: not shown(app, name), timeout=180)


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    wait_for('the timeline', lambda: app.find('Timeline', 'canvas'))
    record_take(app, 3.0)
    name, _ = wait_for('the take on the timeline', lambda: take(app), timeout=60)
    app.key('Home')
    wait_for('the start', lambda: app.seconds_shown() == 0)
    start = wait_for('the take in view', lambda: shown(app, name))

    app.key('space')
    wait_for('playing', lambda: app.enabled('Stop'))
    scrolled_away(app, name)
    app.key('Home')
    back = wait_for('the take back in view after Home', lambda: shown(app, name), timeout=10)
    check(back[0] == start[0], 'after Home the take starts at x=%d, at first it started at x=%d' % (back[0], start[0]))
    # The view stays where it is while the playhead is in its first part: it plays on from the start.
    wait_for('two seconds played from the start', lambda: 2.0 <= (app.seconds_shown() or 0) < 5.0, timeout=60)
    check(shown(app, name) == back, 'the view moved on while the playhead played in it: %r' % (shown(app, name),))

    scrolled_away(app, name)
    app.key('space')
    wait_for('stopped', lambda: app.enabled('Play') and not app.enabled('Stop'))
    wait_for('the take back in view after the stop', lambda: shown(app, name), timeout=10)
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
