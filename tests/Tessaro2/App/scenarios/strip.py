"""A track selected on the timeline slides its channel strip in beside the lanes: the
mixer's strip, whose fader moves the track's volume (the mixer shows it afterwards), and
which a click on the rulers slides out again."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    canvas = wait_for('the timeline', lambda: app.find('Timeline', 'canvas'))
    # The first lane, under the rulers (48 points high), at its middle.
    click_node(canvas, 'the first lane', at=(extents(canvas)[2] // 2, 48 + 48))
    fader = wait_for('the strip beside the lanes', lambda: visible(app, 'Volume TRACK 1', 'slider'))
    before = value(fader)
    click_visible(app, 'Volume TRACK 1', 'slider')
    app.press('Volume TRACK 1', 'Down', 'Down', 'Down', role='slider')
    wait_for('the fader to move', lambda: value(fader) < before)
    moved = value(fader)

    app.focus()
    app.key('ctrl+m')
    mixer = wait_for('the mixer strip', lambda: visible(app, 'Volume TRACK 1', 'slider'))
    check(abs(value(mixer) - moved) < 1e-3, 'the mixer shows %.3f, the timeline strip set %.3f'
          % (value(mixer), moved))
    app.key('ctrl+m')
    canvas = wait_for('the timeline again', lambda: app.find('Timeline', 'canvas', showing=True))
    click_node(canvas, 'the first lane', at=(extents(canvas)[2] // 2, 48 + 48))
    wait_for('the strip again', lambda: visible(app, 'Volume TRACK 1', 'slider'))
    # A click on the rulers selects no track: the strip slides out.
    canvas = wait_for('the timeline', lambda: app.find('Timeline', 'canvas', showing=True))
    click_node(canvas, 'the rulers', at=(extents(canvas)[2] // 2, 10))
    gone(app, 'Volume TRACK 1', 'slider')
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
    sanitizer_quiet(app)
