"""Ctrl+wheel over the timeline, forty notches out and back in at one pointer position, as a
user lost in the timeline would: zoomed all the way out the take is in view from the
timeline's start, and zooming back in passes through the very view it started from."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    record_take(app, 3.0)
    name = 'Track 1 segment 1'
    wait_for('the take on the timeline', lambda: name in segments(app))
    canvas = extents(app.find('Timeline', 'canvas'))
    start_box, start, end = settled(app, name)
    # Right of the take, where the session's first minutes lie at the start's zoom.
    at = (canvas[0] + canvas[2] * 3 // 4, start_box[1] + start_box[3] // 2)

    # Ctrl and the wheel zoom: button 4 in, 5 out.
    wheel(at, 5, 40, holding='ctrl')
    (x, y, w, h), _, _ = settled(app, name)
    left = max(start, 0.0)
    # The take's box begins where the timeline's time 0 is drawn: at the canvas's left edge.
    check(abs(x - (canvas[0] + left / (end - left) * w)) <= 2,
          'zoomed out, the take is not where the timeline starts: box %r in canvas %r' % ((x, y, w, h), canvas))
    # The view holds a minute at most: the take (about 3 s; its length as recorded) fills at
    # least its share of a minute.
    length = end - left
    check(w >= canvas[2] * length / 60.0 - 2,
          'zoomed out past the session: the %.2f s take is %d of %d pixels' % (length, w, canvas[2]))

    back = None
    for notch in range(1, 41):
        wheel(at, 4, 1, holding='ctrl')
        box, _, _ = settled(app, name)
        if all(abs(a - b) <= 1 for a, b in zip(box, start_box)):
            back = notch
            break
    check(back is not None, 'forty notches in never came back to the view the zoom started from %r' % (start_box,))
    quit_app(app)
    sanitizer_quiet(app)
