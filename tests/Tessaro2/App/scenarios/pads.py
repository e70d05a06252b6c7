"""The instrument pads of a new MIDI track, opened from its strip in the mixer and closed
every way a user closes them (Close, Escape, a click outside, quitting with them open):
the sanitizer build stays quiet. Freshly opened, the pads have the keyboard: Z sounds
pad 1 and starts no recording; Escape gives the keys back to the window. Whatever was
clicked last (each control of the pads twice, enabled or disabled, each label, the frame
around them), all sixteen keys play their pads and R never records in the window, docked
and floating; floating, also while the main window has the keyboard, and the floating
pads have no Float. A take recorded with the pads' Record while Z X C V are played holds
notes 36 to 39, and the track that take left armed records the next one (A S: notes 40 and
41). Escape in the kit list goes back to the pads."""
import json
import os
import subprocess
import time

import pyatspi

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def pressed(node):
    return node is not None and node.getState().contains(pyatspi.STATE_PRESSED)


def open_pads(app, first=False):
    click_visible(app, 'Input TRACK 2', 'push button')
    if first:
        click_visible(app, 'Drumlet', 'label')
    wait_for('the pads', lambda: visible(app, 'Pad 1'))


def closed(app):
    gone(app, 'Pad 1')
    app.focus()


def pads_control(app, name, role='push button'):
    """A control of the pads' own (the window has buttons of the same names)."""
    def find():
        queue = [visible(app, 'Instrument')]
        while queue:
            node = queue.pop(0)
            if node is None:
                continue
            if node.name == name and node.getRoleName() == role:
                return node
            queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        return None
    return wait_for('the pads\' %s' % name, find)


# The floating pads' window (titled after the instrument), by its accessible name.
FLOATING = 'Instrument'


def strike(app, key, pad, window=None):
    """Holds a pad's key, once the window showing the pads (or `window`) has the keyboard,
    until the pad lights, then lets go of it."""
    app.key_down(key, window=window)
    wait_for('pad %d to sound' % pad, lambda: pressed(visible(app, 'Pad %d' % pad)))
    app.key_up(key)
    wait_for('pad %d to stop' % pad, lambda: not pressed(visible(app, 'Pad %d' % pad)))


KEYS = ['z', 'x', 'c', 'v', 'a', 's', 'd', 'f', 'q', 'w', 'e', 'r', '1', '2', '3', '4']
# Left to steps of their own: they take the pads away or cover them.
LEAVING = ('Sound kits', 'Float the pads', 'Close instrument')


def every_key_plays(app, after, window=None):
    """All sixteen keys, typed into `window` (the main window unless told), play their pads,
    and none reaches the window: R records nothing."""
    recording = not app.enabled('Record')
    for pad, key in enumerate(KEYS, 1):
        try:
            strike(app, key, pad, window)
        except Failure as failure:
            raise Failure('after %s: %s' % (after, failure))
        check(recording or app.enabled('Record'), 'after %s, %s started a recording in the window' % (after, key))


def pads_controls(app):
    """What the pads screen shows besides the pads themselves, in the screen's order."""
    found = []
    queue = [visible(app, 'Instrument')]
    while queue:
        node = queue.pop(0)
        if node is None:
            continue
        if node.name and not node.name.startswith('Pad ') and node.name not in LEAVING and \
                node.getRoleName() not in ('panel', 'filler') and node.getState().contains(pyatspi.STATE_SHOWING):
            found.append((node.name, node.getRoleName()))
        queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
    return found


def click_each_then_play(app, where, window=None):
    """Each control twice (the second click may find it disabled), then all the keys."""
    for name, role in pads_controls(app):
        for _ in range(2):
            node = pads_control(app, name, role)
            # A beat light lit when the walk began may be dark by now: a click there would
            # land elsewhere.
            if name.startswith('Beat ') and not node.getState().contains(pyatspi.STATE_SHOWING):
                break
            try:
                click_node(node)
            except Failure:
                if name.startswith('Beat ') and not node.getState().contains(pyatspi.STATE_SHOWING):
                    break
                raise
            # A user's pause between the two clicks: the click is the input, not a wait
            # for what it did (a click on a disabled control shows nothing to poll for).
            time.sleep(0.3)
        # The keys go after the clicks and the application takes its input in order: once a
        # key lit its pad, the clicks before it were handled, and the pads still show.
        every_key_plays(app, '%s: two clicks on %s "%s"' % (where, role, name), window)
        check(visible(app, 'Instrument') is not None, 'two clicks on "%s" closed the pads' % name)
        if app.enabled('Stop'):
            click_node(pads_control(app, 'Stop'))
            wait_for('stopped', lambda: app.enabled('Record') and not app.enabled('Stop'), timeout=120)


def segments_saved(folder):
    """How many segments the session's tracks hold, as written."""
    with open(os.path.join(folder, 'Tracks.json')) as f:
        return sum(len(track.get('Segments', [])) for track in json.load(f))


def recorded_notes(folder):
    """The note numbers struck in the session's MIDI files, read back with midicsv."""
    notes = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith('.mid'):
            continue
        rows = subprocess.run(['midicsv', os.path.join(folder, name)], capture_output=True, text=True,
                              check=True).stdout.splitlines()
        for row in rows:
            fields = [f.strip() for f in row.split(',')]
            if len(fields) == 6 and fields[2] == 'Note_on_c' and int(fields[5]) > 0:
                notes.append(int(fields[4]))
    return notes


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    click_visible(app, 'Add', 'push button')
    click_visible(app, 'New Track', 'label')
    click_visible(app, 'MIDI', 'label')
    gone(app, 'MIDI', 'label')
    app.focus()
    app.key('ctrl+m')

    # Z plays pad 1 at once; R, a pad key too, records nothing.
    open_pads(app, first=True)
    strike(app, 'z', 1)
    strike(app, 'r', 12)
    check(app.enabled('Record') and not app.enabled('Stop'), 'R on the pads started a recording')

    # After a click on the pads' own Play, the keys still play the pads; R is pad 12's.
    click_node(pads_control(app, 'Play'))
    wait_for('playing', lambda: app.enabled('Stop'))
    strike(app, 'r', 12)
    click_node(pads_control(app, 'Stop'))
    wait_for('stopped', lambda: app.enabled('Play') and not app.enabled('Stop'))
    check(not segments_saved(session_folder(home)), 'R during the pads\' playback recorded a take')

    # The pads' Record arms the track and records; the keys played meanwhile are the take.
    click_node(pads_control(app, 'Record'))
    wait_for('recording', lambda: not app.enabled('Record'))
    # Each key struck at once: a key held while the driver looks for its pad would repeat,
    # and Xvfb's repeats reach the application as fresh strokes.
    app.key('z', 'x', 'c', 'v')
    click_node(pads_control(app, 'Stop'))
    wait_for('the take saved', lambda: app.enabled('Record') and not app.enabled('Stop'), timeout=120)
    notes = wait_for('the take written', lambda: recorded_notes(session_folder(home)))
    check(sorted(notes) == [36, 37, 38, 39], 'the take holds the notes %r' % notes)

    # The track that take left armed records the next take too: Record never disarms it.
    click_node(pads_control(app, 'Record'))
    wait_for('recording again', lambda: not app.enabled('Record'))
    app.key('a', 's')
    click_node(pads_control(app, 'Stop'))
    wait_for('the second take saved', lambda: app.enabled('Record') and not app.enabled('Stop'), timeout=120)
    notes = wait_for('the second take written', lambda: (lambda n: n if len(n) > 4 else None)(
        recorded_notes(session_folder(home))))
    check(sorted(notes) == [36, 37, 38, 39, 40, 41], 'the two takes hold the notes %r' % notes)

    # Escape in the kit list goes back to the pads, which stay open.
    click_node(pads_control(app, 'Sound kits'))
    wait_for('the kit list', lambda: visible(app, 'Search kits'))
    app.key('Escape')
    gone(app, 'Search kits')
    check(visible(app, 'Pad 1') is not None, 'Escape in the kit list closed the pads')
    every_key_plays(app, 'the kit list')

    # Docked: whatever was clicked last, the keys are the pads'.
    click_each_then_play(app, 'docked')
    pads = visible(app, 'Instrument')
    click_node(pads, 'the frame around the pads', at=(-4, extents(pads)[3] // 2), beside=True)
    every_key_plays(app, 'a click on the popover\'s frame')
    check(visible(app, 'Pad 1') is not None, 'a click on the frame closed the pads')

    # Floating: the pads in a window of their own, without Float.
    click_node(pads_control(app, 'Float the pads'))
    floating = wait_for('the floating pads', lambda: app.window(FLOATING))
    wait_for('the pads again', lambda: visible(app, 'Pad 1'))
    check(visible(app, 'Float the pads', 'push button') is None, 'the floating pads offer Float')
    every_key_plays(app, 'floating', FLOATING)
    click_each_then_play(app, 'floating', FLOATING)
    click_node(floating, 'the floating window\'s own ground', at=(3, 3))
    every_key_plays(app, 'a click on the floating window', FLOATING)
    # The main window given the keyboard (a click in it, with a window manager): the pads
    # still take their keys while they show.
    app.focus()
    every_key_plays(app, 'the main window took the keyboard')
    click_node(pads_control(app, 'Close instrument'))
    closed(app)

    open_pads(app)
    click_visible(app, 'Close instrument', 'push button')
    closed(app)
    open_pads(app)
    app.key('Escape')
    closed(app)
    # The window has the keys again: Space plays and stops.
    space_plays_and_stops(app)

    open_pads(app)
    dismiss_popover(app, 'Pad 1', None)
    app.focus()
    open_pads(app)
    # Quitting with the pads open takes them down with the window.
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting with the pads open failed')
    sanitizer_quiet(app)
