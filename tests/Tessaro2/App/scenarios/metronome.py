"""The metronome screen, opened from the main window's Metronome button: it has the keys
at once (Up and Down change the tempo, M switches the click) and gives them back when it
closes; it is closed every way a user closes it (Done, Escape, a click outside, quitting
with it open) and the sanitizer build stays quiet. Escape drops a half-typed tempo."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

# The screen itself has the keyboard while it shows (the window's check box has its name).
METRONOME = ('Metronome', 'filler')


def tempo(app):
    field = visible(app, 'Tempo', 'text')
    if field is None:
        return None
    text = field.queryText()
    return text.getText(0, text.characterCount)


def checked(app, name):
    node = app.find(name, 'check box')
    return node is not None and node.getState().contains(pyatspi.STATE_CHECKED)


def open_metronome(app):
    click_visible(app, 'Metronome', 'check box')
    wait_for('the metronome screen', lambda: tempo(app))


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))

    open_metronome(app)
    check(tempo(app) == '120.000', 'the screen shows %r, not the session tempo' % tempo(app))
    app.key('Up', into=METRONOME)
    wait_for('121 BPM', lambda: tempo(app) == '121.000')
    app.key('Down', 'Down', into=METRONOME)
    wait_for('119 BPM', lambda: tempo(app) == '119.000')
    clicking = checked(app, 'Metronome')
    app.key('m', into=METRONOME)
    wait_for('M to switch the click', lambda: checked(app, 'Metronome') != clicking)
    click_visible(app, 'Close metronome', 'push button')
    gone(app, 'Tempo', 'text')
    app.focus()
    # The window has its keys again: M switches the click back, Space plays and stops.
    app.key('m')
    wait_for('M in the window', lambda: checked(app, 'Metronome') == clicking)
    space_plays_and_stops(app)

    open_metronome(app)
    check(tempo(app) == '119.000', 'the tempo did not stay')
    app.key('Escape', into=METRONOME)
    gone(app, 'Tempo', 'text')
    open_metronome(app)
    click_visible(app, 'Tempo', 'text')
    app.press('Tempo', 'ctrl+a', role='text')
    app.type('99.999', into=('Tempo', 'text'))
    wait_for('the typed tempo', lambda: tempo(app) == '99.999')
    app.press('Tempo', 'Escape', role='text')
    gone(app, 'Tempo', 'text')
    open_metronome(app)
    check(tempo(app) == '119.000', 'Escape kept the typed tempo: %r' % tempo(app))
    app.key('Escape', into=METRONOME)
    gone(app, 'Tempo', 'text')
    open_metronome(app)
    dismiss_popover(app, 'Tempo', 'text')
    app.focus()
    open_metronome(app)
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting with the metronome open failed')
    sanitizer_quiet(app)
