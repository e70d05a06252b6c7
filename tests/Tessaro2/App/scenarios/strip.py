"""A track selected on the timeline slides its channel strip in beside the lanes: the
mixer's strip, whose fader moves the track's volume (the mixer shows it afterwards), and
which a click on the rulers slides out again."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    canvas = wait_for('the timeline', lambda: app.find('Timeline', 'canvas'))
    x, y, w, h = extents(canvas)
    # The first lane, under the rulers (48 points high), at its middle.
    subprocess.run(['xdotool', 'mousemove', str(x + w // 2), str(y + 48 + 48), 'click', '1'], check=True)
    fader = wait_for('the strip beside the lanes', lambda: visible(app, 'Volume TRACK 1', 'slider'))
    before = value(fader)
    click_visible(app, 'Volume TRACK 1', 'slider')
    app.key('Down', 'Down', 'Down')
    wait_for('the fader to move', lambda: value(fader) < before)
    moved = value(fader)

    app.focus()
    app.key('ctrl+m')
    mixer = wait_for('the mixer strip', lambda: visible(app, 'Volume TRACK 1', 'slider'))
    check(abs(value(mixer) - moved) < 1e-3, 'the mixer shows %.3f, the timeline strip set %.3f'
          % (value(mixer), moved))
    app.key('ctrl+m')
    canvas = wait_for('the timeline again', lambda: app.find('Timeline', 'canvas'))
    x, y, w, h = extents(canvas)
    subprocess.run(['xdotool', 'mousemove', str(x + w // 2), str(y + 48 + 48), 'click', '1'], check=True)
    wait_for('the strip again', lambda: visible(app, 'Volume TRACK 1', 'slider'))
    # A click on the rulers selects no track: the strip slides out.
    x, y, w, h = extents(wait_for('the timeline', lambda: app.find('Timeline', 'canvas')))
    subprocess.run(['xdotool', 'mousemove', str(x + w // 2), str(y + 10), 'click', '1'], check=True)
    gone(app, 'Volume TRACK 1', 'slider')
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
    sanitizer_quiet(app)
