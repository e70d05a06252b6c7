"""Automation marks over a selected segment, with the mouse: a volume curve started from the
edit menu, a mark added by holding the button on the curve, then dragged to the right; the
segment stays selected and where it was, and the saved session holds the moved mark."""
import json

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def volume_marks(folder):
    with open(os.path.join(folder, 'Automation.json')) as f:
        for bus in json.load(f):
            for parameter in bus.get('Parameters', []):
                if parameter['Parameter'] == 'volume':
                    return parameter['Marks']['Timestamps']
    return []


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    record_take(app, 3.0)
    wait_for('the take on the timeline', lambda: 'Track 1 segment 1' in segments(app))
    tap(app, 'Track 1 segment 1')
    select_segment(app, 'Track 1 segment 1')
    (x, y, w, h), start, end = settled(app, 'Track 1 segment 1')
    # A take can start a little before 0 (the input's latency is taken off): its box then
    # starts at the timeline's 0.
    left = max(start, 0.0)
    per_second = w / (end - left)

    # The edit menu (a right-click inside the selection) starts a volume curve where it was
    # opened, a quarter down the lane.
    first = (x + int(0.5 * per_second), y + h // 4)
    click_node(segment_node(app, 'Track 1 segment 1'), at=(first[0] - x, first[1] - y), button=3)
    click_visible(app, 'Automation', 'menu item')
    click_visible(app, 'Volume', 'label')
    gone(app, 'Volume', 'label')
    check(selected(app, 'Track 1 segment 1'), 'starting the curve lost the selected segment')

    # Held on the curve at 1.5 s: a second mark, and the segment stays selected and put.
    second = (x + int(1.5 * per_second), first[1])
    drag([second] * 2, hold=0.8)
    if visible(app, 'Delete Segment', 'push button'):
        app.key('Escape')
        gone(app, 'Delete Segment', 'push button')
    check(selected(app, 'Track 1 segment 1'), 'the hold changed the selection')
    # Dragged half a second to the right: the mark moves, the segment does not.
    drag([second, (second[0] + int(0.25 * per_second), second[1]), (second[0] + int(0.5 * per_second), second[1])],
         hold=0.1)
    _, start_after, end_after = settled(app, 'Track 1 segment 1')
    check(abs(start_after - start) < 1e-6 and abs(end_after - end) < 1e-6,
          'the drag moved the segment: %.3f..%.3f became %.3f..%.3f' % (start, end, start_after, end_after))

    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
    sanitizer_quiet(app)
    marks = volume_marks(session_folder(home))
    check(len(marks) == 2, 'expected two volume marks, found %r' % marks)
    check(abs(marks[0] - (left + 0.5)) < 0.05 and abs(marks[1] - (left + 2.0)) < 0.05,
          'the marks lie at %r, not at %.2f and %.2f' % (marks, left + 0.5, left + 2.0))
