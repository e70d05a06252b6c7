"""Playback started and stopped with Space from every control of the main window that can
hold the keyboard (each button of the top bar and the transport, the dials, the fader, the
timeline): the keyboard stays on the control the user moved to, and where playing disables
that control (Play, and the buttons of the screens that change the session), it goes to the
timeline while playing, never to the next control in Tab order, and back to the control once
the stop enables it again. Return on Play, then Return again, plays and records nothing (the
second Return is the timeline's, which then keeps the keyboard); Return on Stop leaves the
keyboard on the timeline too. A key on the timeline while playing (Down selects a track) makes
it the user's: the stop leaves the keyboard there, and a Return after the next Down records
nothing."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

TIMELINE = ('Timeline', 'canvas')
# Shut while playing: the keyboard goes to the timeline, and back once the stop enables them.
# (Play, Record and Metronome are checkable: check boxes to a screen reader.)
SHUT_WHILE_PLAYING = [(name, 'push button') for name in ('Settings', 'Session', 'Add', 'Community')] + [
    ('Metronome', 'check box')]
STAYING = [('Playback Rate', 'dial'), ('Pitch', 'dial'), ('Mixer', 'push button'), ('Reverb', 'push button'),
           TIMELINE, ('Delay', 'push button'), ('Master Volume', 'slider'), ('To Start', 'push button'),
           ('Bar Back', 'push button'), ('Record', 'check box'), ('Bar Forward', 'push button')]


def playing(app):
    return app.enabled('Stop')


def stopped(app):
    return app.enabled('Play') and not app.enabled('Stop')


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    wait_for('the timeline', lambda: app.find(*TIMELINE))

    for name, role in SHUT_WHILE_PLAYING + STAYING:
        holder = TIMELINE if (name, role) in SHUT_WHILE_PLAYING else (name, role)
        tab_to(app, name, role)
        app.press(name, 'space', role=role)
        wait_for('playing from "%s"' % name, lambda: playing(app))
        app.key('space', into=holder)
        wait_for('stopped from "%s"' % name, lambda: stopped(app))
        wait_focused(app, name, role)

    # Stop pressed with Return is disabled by the stop it gives.
    app.key('space')
    wait_for('playing', lambda: playing(app))
    tab_to(app, 'Stop', 'push button')
    app.press('Stop', 'Return', role='push button')
    wait_for('stopped by Return on Stop', lambda: stopped(app))
    wait_focused(app, *TIMELINE)

    # Return on Play, and Return again: the second reaches the timeline, not Record.
    tab_to(app, 'Play', 'check box')
    app.press('Play', 'Return', role='check box')
    wait_for('playing by Return on Play', lambda: playing(app))
    app.key('Return', into=TIMELINE)
    app.key('space', into=TIMELINE)
    wait_for('stopped', lambda: stopped(app))

    # Tab to Play, Return, then Down on the timeline while playing: the stop leaves the
    # keyboard on the timeline, where the next Down and a Return record nothing.
    click_visible(app, 'Add', 'push button')
    click_visible(app, 'New Track', 'menu item')
    click_visible(app, 'Mono/Voice', 'label')
    gone(app, 'Mono/Voice', 'label')
    tab_to(app, 'Play', 'check box')
    app.press('Play', 'Return', role='check box')
    wait_for('playing by Return on Play', lambda: playing(app))
    app.key('Down', into=TIMELINE)
    app.key('space', into=TIMELINE)
    wait_for('stopped', lambda: stopped(app))
    app.key('Down', into=TIMELINE)
    app.key('Return', into=TIMELINE)
    wait_focused(app, *TIMELINE)
    check(stopped(app), 'Return on the timeline after the stop started the transport')
    app.key('ctrl+q', into=TIMELINE)
    check(app.wait_exit() == 0, 'quitting failed')
    recorded = takes(session_folder(home))
    check(not recorded, 'a take was recorded: %r' % recorded)
    sanitizer_quiet(app)
