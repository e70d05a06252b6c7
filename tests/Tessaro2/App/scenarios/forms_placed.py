"""Forms open over their window every time, under a window manager that places and frames
windows as a desktop does. The Open form shows before its list of saved sessions is read
and grows to the rows once they are, sometimes while the window manager is still framing it:
opened twenty times with Ctrl+O, at every look it lies over the main window in a frame with
its title bar, and once every row shows it is centred over the window; Escape closes it and
the keyboard is back on the timeline."""
import os

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

SCREEN = '1920x1080'
WINDOW_MANAGER = True

FORM = '^Open$'
OPENINGS = 20
SAVED = ['Song %02d' % i for i in range(8)]


def inside(inner, outer):
    ix, iy, iw, ih = inner
    ox, oy, ow, oh = outer
    return ox <= ix and oy <= iy and ix + iw <= ox + ow and iy + ih <= oy + oh


def run(binary, home):
    documents = os.path.join(home, 'Documents')
    for title in SAVED:
        saved_session(documents, title)
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    main_window = wait_for('the main window', lambda: window_id(MAIN_WINDOW))
    main = wait_for('the main window\'s frame', lambda: frame_of(main_window))[0]
    app.keyboard_target(into=('Timeline', 'canvas'))

    for opening in range(1, OPENINGS + 1):
        what = 'opening %d of the Open form' % opening
        app.key('ctrl+o')
        looks = []

        def grown():
            form = window_id(FORM)
            framed = frame_of(form) if form is not None else None
            if framed is None:
                return None
            looks.append(framed)
            (x, y, width, height), (left, right, top, bottom) = framed
            inner = (x + left, y + top, width - left - right, height - top - bottom)
            row = visible(app, SAVED[-1], 'menu item')
            # Grown: the last row lies inside the form, whose frame stayed put for two looks.
            return row is not None and inside(extents(row), inner) and len(looks) > 1 and looks[-2] == looks[-1]
        wait_for(what + ', grown to its rows', grown)
        for look, (box, sides) in enumerate(looks, 1):
            check(sides[2] > 0, '%s: at look %d the form had no title bar (frame extents %r)'
                  % (what, look, sides))
            check(inside(box, main), '%s: at look %d the form\'s frame %r was not over the main window %r'
                  % (what, look, box, main))
        fx, fy, fw, fh = looks[-1][0]
        mx, my, mw, mh = main
        check(abs(2 * fx + fw - 2 * mx - mw) <= 8 and abs(2 * fy + fh - 2 * my - mh) <= 8,
              '%s: the form at %r is not centred over the main window at %r' % (what, looks[-1][0], main))
        app.key('Escape', window='Open')
        gone(app, 'Open', 'dialog')
        app.keyboard_target(into=('Timeline', 'canvas'))
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
    sanitizer_quiet(app)
