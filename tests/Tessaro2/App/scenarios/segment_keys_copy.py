"""A segment selected by keys is the segment a click selects. After a take (the session named,
then a MIDI track added: an older edit), Tab to the timeline, Down selects the take's track,
Ctrl+C with nothing selected says why in the status line, Ctrl+Right selects the take, Ctrl+C
copies it, the playhead moves past it and Ctrl+V pastes it there, as the session saved on disk
shows; Ctrl+Z then takes back the paste and nothing older. Every key is sent once the control
meant to take it holds the keyboard."""
import json
import os

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

TITLE = 'Copied Take'


def keys_to(app, name, role, *keys):
    """Sends each key once the control `name` holds the keyboard, as a user waits to see it."""
    for key in keys:
        app.key(key, into=(name, role))


def message(app):
    """The status line's text, as screen readers read it."""
    return app.description('Message') or ''


def saved_tracks(home):
    """Each saved track's segments, by start: (location, duration, file names)."""
    with open(os.path.join(session_folder(home), 'Tracks.json')) as f:
        tracks = json.load(f)
    return [sorted((s['Range']['Location'], s['Range']['Duration'], tuple(f['FileName'] for f in s.get('Files', [])))
                   for s in track.get('Segments', [])) for track in tracks]


def saved_now(home, predicate):
    """The saved tracks once they answer `predicate` (a save writes in the background)."""
    def read():
        try:
            tracks = saved_tracks(home)
        except (OSError, ValueError, KeyError):
            return None
        return tracks if predicate(tracks) else None
    return read


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    wait_for('the timeline', lambda: app.find('Timeline', 'canvas'))
    wait_for('the status line', lambda: app.find('Message'))
    record_take(app, 3.0)
    (_, (_, start, end)), = wait_for('the take on the timeline', lambda: len(segments(app)) == 1 and segments(app),
                                     timeout=60).items()

    # Named first: a save under a new name opens the session anew, with no history to undo.
    tab_to(app, 'Timeline', 'canvas')
    keys_to(app, 'Timeline', 'canvas', 'ctrl+s')
    app.type(TITLE, into=('Save As...', 'text'), delay=50)
    app.press('Save As...', 'Return', role='text')
    gone(app, 'Save As...', 'dialog')
    wait_for('the word of the save', lambda: 'Saved \u201c%s\u201d' % TITLE in message(app))
    add_midi_track(app)

    tab_to(app, 'Timeline', 'canvas')
    keys_to(app, 'Timeline', 'canvas', 'Down', 'ctrl+c')
    wait_for('the status line saying why nothing was copied',
             lambda: 'Nothing to copy: select a segment (Ctrl+Left or Ctrl+Right)' in message(app))

    keys_to(app, 'Timeline', 'canvas', 'ctrl+Right')
    take = wait_for('the take selected by Ctrl+Right',
                    lambda: next((name for name in segments(app) if selected(app, name)), None))
    keys_to(app, 'Timeline', 'canvas', 'ctrl+c', 'Home')
    wait_for('the playhead at the start', lambda: app.seconds_shown() == 0)
    # A bar a Right, to the first bar line past the take: a take stopped late on a busy
    # machine runs past the second.
    at = 0.0
    while at < end:
        before = at
        keys_to(app, 'Timeline', 'canvas', 'Right')
        at = wait_for('the playhead a bar on from %.3f s' % before,
                      lambda: (lambda shown: shown if shown and shown > before + 0.01 else None)(app.seconds_shown()))
    keys_to(app, 'Timeline', 'canvas', 'ctrl+v')
    try:
        # Segments are named by their place in the track's order, which the paste changes.
        wait_for('the pasted segment', lambda: len(segments(app)) == 2 and next(
            (box for box in segments(app).values() if abs(box[1] - at) < 0.01), None))
    except Failure as failure:
        raise Failure('%s; %s was selected, the timeline shows %r, the status line says %r'
                      % (failure, take, segments(app), message(app)))

    keys_to(app, 'Timeline', 'canvas', 'ctrl+s')
    try:
        saved = wait_for('the paste in the saved session', saved_now(home, lambda t: len(t) == 2 and len(t[0]) == 2))
    except Failure as failure:
        raise Failure('%s; the status line says %r, the saved tracks %r'
                      % (failure, message(app), saved_now(home, lambda t: True)()))
    (take_at, take_length, take_files), (copy_at, copy_length, copy_files) = saved[0]
    check(abs(take_at - start) < 0.01 and abs(copy_at - at) < 0.01,
          'saved at %.3f and %.3f s, not at %.3f and %.3f s' % (take_at, copy_at, start, at))
    check(abs(copy_length - take_length) < 0.001 and copy_files == take_files,
          'the saved copy is not the take: %r' % (saved[0],))

    # Ctrl+Z takes back the paste; the MIDI track added before it stays.
    keys_to(app, 'Timeline', 'canvas', 'ctrl+z')
    wait_for('the paste taken back', lambda: len(segments(app)) == 1)
    (_, (_, now_start, now_end)), = segments(app).items()
    check(abs(now_start - start) < 0.01 and abs(now_end - end) < 0.01,
          'after Ctrl+Z the take covers %.3f to %.3f s, not %.3f to %.3f s' % (now_start, now_end, start, end))
    keys_to(app, 'Timeline', 'canvas', 'ctrl+s')
    after = wait_for('the undone paste in the saved session', saved_now(home, lambda t: len(t[0]) == 1))
    check(len(after) == 2 and after[0][0][2] == take_files,
          'after Ctrl+Z the saved session holds %r; the older edit or the take went' % (after,))
    quit_app(app)
    sanitizer_quiet(app)
