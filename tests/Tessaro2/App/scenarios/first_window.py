"""The first window fits the screen it opens on: at twice the scale on a 1280 x 800 screen
(640 x 400 logical pixels) it is no larger than the screen and starts on it."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def run(binary, home):
    app = App(binary, home, extra={'QT_SCALE_FACTOR': '2'}).started()
    wait_for('the session', lambda: app.enabled('Play'))
    x, y, w, h = wait_for('the window', window_box)
    check(x >= 0 and y >= 0 and x + w <= 1280 and y + h <= 800,
          'the window at (%d, %d) of %d x %d device pixels does not fit the 1280 x 800 screen' % (x, y, w, h))
    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
