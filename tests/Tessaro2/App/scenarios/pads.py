"""The instrument pads of a new MIDI track, opened from its strip in the mixer and closed
every way a user closes them (Close, Escape, a click outside, quitting with them open):
the sanitizer build stays quiet. Freshly opened, the pads have the keyboard: Z sounds
pad 1 and starts no recording; Escape gives the keys back to the window."""
import subprocess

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
    subprocess.run(['xdotool', 'keydown', 'z'], check=True)
    wait_for('pad 1 to sound', lambda: pressed(visible(app, 'Pad 1')))
    subprocess.run(['xdotool', 'keyup', 'z'], check=True)
    wait_for('pad 1 to stop', lambda: not pressed(visible(app, 'Pad 1')))
    app.key('r')
    wait_for('pad 12 played', lambda: visible(app, 'Pad 12'))
    check(app.enabled('Record') and not app.enabled('Stop'), 'R on the pads started a recording')

    click_visible(app, 'Close instrument', 'push button')
    closed(app)
    open_pads(app)
    app.key('Escape')
    closed(app)
    # The window has the keys again: Space plays and stops.
    app.key('space')
    wait_for('playing', lambda: app.enabled('Stop'))
    app.key('space')
    wait_for('stopped', lambda: app.enabled('Play') and not app.enabled('Stop'))

    open_pads(app)
    dismiss_popover(app, 'Pad 1', None)
    app.focus()
    open_pads(app)
    # Quitting with the pads open takes them down with the window.
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting with the pads open failed')
    sanitizer_quiet(app)
