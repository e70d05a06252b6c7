"""A note removed by a click in the note editor comes back with Ctrl+Z, pressed while the editor
is still open: the Undo entry named the removal, and the saved music file holds the note again.
A note added, the editor closed and opened again: Ctrl+Z takes the note off the roll the user
sees, Ctrl+Shift+Z puts it back, whichever editor made the edit."""
import json
import os
import struct

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def write_midi(path):
    """A standard MIDI file of one track at 120 BPM in 4/4: note 60 from beat 0 for two beats."""
    def event(delta, data):
        return bytes([delta]) + data if delta < 128 else bytes([0x80 | (delta >> 7), delta & 0x7F]) + data
    track = (event(0, b'\xff\x51\x03\x07\xa1\x20') + event(0, b'\xff\x58\x04\x04\x02\x18\x08')
             + event(0, b'\x90\x3c\x64') + event(960, b'\x80\x3c\x00') + event(0, b'\xff\x2f\x00'))
    with open(path, 'wb') as f:
        f.write(b'MThd' + struct.pack('>IHHH', 6, 0, 1, 480) + b'MTrk' + struct.pack('>I', len(track)) + track)


def notes_in(path):
    """How many notes start in a standard MIDI file (note-on events of a velocity above 0)."""
    with open(path, 'rb') as f:
        data = f.read()
    count, at = 0, 14
    while at + 8 <= len(data):
        length = struct.unpack('>I', data[at + 4:at + 8])[0]
        body, at = data[at + 8:at + 8 + length], at + 8 + length
        i, status = 0, 0
        while i < len(body):
            while body[i] & 0x80:  # the delta time
                i += 1
            i += 1
            if body[i] == 0xFF:
                i += 2
                size = 0
                while body[i] & 0x80:
                    size, i = (size << 7) | (body[i] & 0x7F), i + 1
                size, i = (size << 7) | body[i], i + 1
                i += size
                continue
            if body[i] & 0x80:
                status, i = body[i], i + 1
            kind = status & 0xF0
            width = 1 if kind in (0xC0, 0xD0) else 2
            if kind == 0x90 and body[i + 1] > 0:
                count += 1
            i += width
    return count


def music_file(folder):
    with open(os.path.join(folder, 'Tracks.json')) as f:
        for track in json.load(f):
            if track['Type'] == 'Music':
                for segment in track.get('Segments', []):
                    return os.path.join(folder, segment['Files'][-1]['FileName'])
    return None


def undo_rows(app):
    """The session menu's Undo and Redo rows by name, the menu closed again."""
    click_visible(app, 'Session', 'push button')
    wait_for('the session menu', lambda: visible(app, 'Close', 'menu item'))
    menu = app.find('Close', 'menu item').parent
    names = [menu.getChildAtIndex(i).name for i in range(menu.childCount)]
    dismiss_popover(app, 'Close', 'menu item')
    return [name for name in names if name.startswith('Undo') or name.startswith('Redo')]


def open_editor(app, name):
    """The note editor of the segment's track, from the edit menu of the selected segment: the
    roll's box, and the height of one of its pitch rows."""
    tap(app, name)
    select_segment(app, name)
    (x, y, w, h), _, _ = settled(app, name)
    # The edit menu of the selection (a right click inside it) opens the note editor.
    click_node(segment_node(app, name), at=(w // 4, h // 2), button=3)
    click_visible(app, 'Edit Notes')
    roll = wait_for('the note editor', lambda: visible(app, 'Notes'))
    cx, cy, cw, ch = extents(roll)
    # One octave of rows from 60 fills the lane under the rulers (94 pixels) to the view's
    # bottom; note 60 is the lowest row, from the segment's start (time 0 at the left) at
    # 0.01 s per pixel.
    return (cx, cy, cw, ch), (ch - 94) / 12


def close_editor(app):
    app.key('Escape')
    gone(app, 'Notes')


def run(binary, home):
    # A MIDI track made from the Add menu, saved; then given a segment of notes in its file.
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    add_midi_track(app)
    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
    folder = session_folder(home)
    with open(os.path.join(folder, 'Tracks.json')) as f:
        tracks = json.load(f)
    music = [track for track in tracks if track['Type'] == 'Music']
    check(len(music) == 1, 'the session holds no MIDI track: %r' % [t['Type'] for t in tracks])
    write_midi(os.path.join(folder, 'notes.mid'))
    music[0]['Segments'] = [{'Range': {'Location': 0.0, 'Duration': 4.0}, 'Phase': 0.0, 'FadeIn': 0.0,
                             'FadeOut': 0.0, 'Muted': False, 'Files': [{'FileName': 'notes.mid'}]}]
    with open(os.path.join(folder, 'Tracks.json'), 'w') as f:
        json.dump(tracks, f)

    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    name = wait_for('the music segment', lambda: next(iter(segments(app)), None))
    (cx, cy, cw, ch), row = open_editor(app, name)
    # Note 60 lasts one second (100 pixels).
    click_visible(app, 'Notes', at=(50, int(ch - row / 2)))
    app.focus()
    app.key('ctrl+z')
    close_editor(app)

    rows = wait_for('the removal undone', lambda: (lambda r: r if 'Redo Delete Note' in r else None)(undo_rows(app)))
    check('Undo Delete Note' not in rows, 'the removal is still there to undo: %r' % rows)

    # A note of pitch 64 added at 2.5 s; around it, the part of the roll that shows it.
    (cx, cy, cw, ch), row = open_editor(app, name)
    spot = (cx + 250, int(cy + ch - 4.5 * row))
    around = (spot[0] - 10, int(spot[1] - row / 2) + 2, 50, int(row) - 4)
    without = screen_pixels(around)
    click_visible(app, 'Notes', at=(spot[0] - cx, spot[1] - cy))
    wait_for('the added note on the roll', lambda: screen_pixels(around) != without)
    close_editor(app)
    (cx, cy, cw, ch), row = open_editor(app, name)
    shown = wait_for('the roll opened again', lambda: (lambda p: p if p != without else None)(screen_pixels(around)))
    app.focus()
    app.key('ctrl+z')
    wait_for('the undone addition off the roll', lambda: screen_pixels(around) != shown)
    app.key('ctrl+shift+z')
    wait_for('the redone addition on the roll', lambda: screen_pixels(around) == shown)
    close_editor(app)
    rows = undo_rows(app)
    check('Undo Add Note' in rows, 'the addition is not the step to undo: %r' % rows)

    quit_app(app)
    sanitizer_quiet(app)
    saved = music_file(session_folder(home))
    check(saved is not None and notes_in(saved) == 2,
          'the saved music file holds %r notes' % (notes_in(saved) if saved else None))
