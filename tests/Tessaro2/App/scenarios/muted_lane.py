"""A track muted from its strip shows so on the timeline: its lane's take reads as muted (and is
drawn grey) until the track is unmuted again."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def description(app, name):
    canvas = app.find('Timeline', 'canvas')
    for i in range(canvas.childCount if canvas else 0):
        child = canvas.getChildAtIndex(i)
        if child.name == name:
            return child.description
    return None


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    record_take(app, 1.5)
    name = 'Track 1 segment 1'
    wait_for('the take on the timeline', lambda: name in segments(app))
    check(not description(app, name).endswith('muted'), 'a fresh take reads as muted')
    tap(app, name)
    for muted in (True, False):
        click_visible(app, 'Mute TRACK 1', 'push button')
        wait_for('the take %s' % ('muted' if muted else 'heard again'),
                 lambda: description(app, name).endswith(', muted') == muted)
    quit_app(app)
    sanitizer_quiet(app)
