"""The timeline from the keyboard and in one gesture: Tab into it, Down selects the track, Home,
Right and Ctrl+T split a take at the first bar, Ctrl+Left and Delete remove the part before;
then a hold on what is left selects it and moving on without letting go moves it. While playing,
Ctrl+Left selects it again (after a click on the ruler let it go), and it stays selected as the
playhead moves on."""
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
    app.press('Timeline', 'Down', 'Home', 'Right', 'ctrl+t', role='canvas')  # a bar lasts 2 s at 120 beats a minute
    wait_for('the split', lambda: len(segments(app)) == 2)
    app.press('Timeline', 'ctrl+Left', 'Delete', role='canvas')
    name, (_, start, end) = wait_for('the part before the playhead gone', lambda: only_segment(app))
    check(abs(start - 2.0) < 0.01 and end > 2.9, 'after the trim the segment covers %.3f to %.3f s' % (start, end))

    (x, y, w, h), start, end = settled(app, name)
    cx, cy = x + w // 2, y + h // 2
    drag([(cx, cy), (cx + 20, cy), (cx + 60, cy), (cx + 100, cy)], hold=0.5, until=lambda: selected(app, name))
    moved = wait_for('the segment moved', lambda: (lambda s: s if s[1] > start + 0.05 else None)(settled(app, name)))
    check(abs((moved[2] - moved[1]) - (end - start)) < 0.01, 'the move changed the length: %r' % (moved,))
    check(not visible(app, 'Delete Segment', 'push button'), 'the hold opened the edit menu')

    # While playing, Ctrl+Left selects as when stopped, and the segment stays selected as the
    # playhead moves on. A click on the time ruler first clears the selection and the track.
    click_node(app.find('Timeline', 'canvas'), 'the time ruler', at=(10, 10))
    wait_for('the selection cleared', lambda: not selected(app, name))
    app.press('Timeline', 'space', role='canvas')
    wait_for('playing', lambda: app.enabled('Stop'))
    app.press('Timeline', 'ctrl+Left', role='canvas')
    wait_for('the segment selected by Ctrl+Left while playing', lambda: selected(app, name))
    since = app.seconds_shown() or 0
    wait_for('the playhead a second on', lambda: (app.seconds_shown() or 0) > since + 1)
    check(app.enabled('Stop') and selected(app, name), 'the segment Ctrl+Left selected while playing was let go')
    app.press('Timeline', 'space', role='canvas')
    wait_for('stopped', lambda: app.enabled('Play') and not app.enabled('Stop'))
    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
