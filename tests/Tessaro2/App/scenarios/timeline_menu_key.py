"""The timeline's edit menu from the keyboard. With the take's track selected and no segment,
the Menu key opens the menu at the playhead with the keyboard on its first row, Split, and
Return there splits the take at the first bar; Ctrl+Left selects the part before the playhead,
Shift+F10 opens the menu at it on Cut, and Return cuts that part; the Menu key once more and
Escape close the menu with the keyboard back on the timeline."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def only_segment(app):
    found = segments(app)
    return next(iter(found.items())) if len(found) == 1 else None


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    wait_for('the timeline', lambda: app.find('Timeline', 'canvas'))
    record_take(app, 3.0)
    wait_for('the take on the timeline', lambda: only_segment(app), timeout=60)

    tab_to(app, 'Timeline', 'canvas')
    app.press('Timeline', 'Down', 'Home', 'Right', role='canvas')  # a bar lasts 2 s at 120 beats a minute
    app.press('Timeline', 'Menu', role='canvas')
    wait_focused(app, 'Split')
    app.press('Split', 'Return')
    wait_for('the split', lambda: len(segments(app)) == 2)
    wait_focused(app, 'Timeline', 'canvas')

    app.press('Timeline', 'ctrl+Left', 'shift+F10', role='canvas')
    wait_focused(app, 'Cut')
    app.press('Cut', 'Return')
    name, (_, start, end) = wait_for('the part before the playhead cut', lambda: only_segment(app))
    check(abs(start - 2.0) < 0.01 and end > 2.9, 'after the cut the segment covers %.3f to %.3f s' % (start, end))
    wait_focused(app, 'Timeline', 'canvas')

    # Nothing selected now, the cut part on the pasteboard: the menu offers Paste first.
    app.press('Timeline', 'Menu', role='canvas')
    wait_focused(app, 'Paste')
    app.press('Paste', 'Escape')
    gone(app, 'Paste')
    wait_focused(app, 'Timeline', 'canvas')
    check(len(segments(app)) == 1, 'Escape changed the timeline: %r' % (segments(app),))

    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
    sanitizer_quiet(app)
