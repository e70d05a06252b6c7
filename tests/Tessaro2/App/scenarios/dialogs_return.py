"""Dialogs accept with Return: the Save As prompt saves under the name typed, and New
Session's Create makes a new session (with no name given, its one-button alert closes with
Return and the keyboard is back in the form's name field); Open's list, read after the
dialog shows, has the keyboard at its first row (the current session), Down goes to the one
before and Return opens it. The window's title follows. Add opened with Return has the
keyboard on its first row. Three files handed over at once are told of in one alert,
which Return closes."""
import os
import subprocess

import pyatspi

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def titled(name):
    return lambda: (window_title() or '').endswith(name + ' \u2014 Tessaro2')


def focused(app, name, role):
    node = visible(app, name, role)
    return node is not None and node.getState().contains(pyatspi.STATE_FOCUSED)


def dialogs_named(app, name):
    """The alerts and dialogs of this title on the screen."""
    root = app.root or app.application()
    return [w for w in (root.getChildAtIndex(i) for i in range(root.childCount))
            if w is not None and w.name == name and w.getState().contains(pyatspi.STATE_SHOWING)]


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    wait_for('the untitled session in the title', titled('Untitled'))

    save_as_with_return(app, 'First Song')
    wait_for('the saved session in the title', titled('First Song'))

    app.focus()
    app.key('ctrl+n')
    wait_for('"New Session"', lambda: visible(app, 'New Session', 'dialog'))
    app.press('Name', 'Return', role='text')
    wait_for('the alert asking for a name', lambda: visible(app, "Can't Create Session", 'dialog'))
    app.press('OK', 'Return', role='push button')
    gone(app, "Can't Create Session", 'dialog')
    check(visible(app, 'New Session', 'dialog'), 'the form went with the alert')
    app.type('Second Song', into=('Name', 'text'), delay=50)
    app.press('Name', 'Return', role='text')
    gone(app, 'New Session', 'dialog')
    wait_for('the new session in the title', titled('Second Song'))

    app.focus()
    app.key('ctrl+o')
    wait_for('"Open"', lambda: visible(app, 'Open', 'dialog'))
    wait_for('the sessions listed, the newest focused',
             lambda: visible(app, 'First Song', 'menu item') and focused(app, 'Second Song', 'menu item'))
    app.press('Second Song', 'Down', role='menu item')
    wait_for('the older session focused', lambda: focused(app, 'First Song', 'menu item'))
    app.press('First Song', 'Return', role='menu item')
    gone(app, 'Open', 'dialog')
    wait_for('the opened session in the title', titled('First Song'), timeout=120)

    # Add, opened with Return, has the keyboard on its first row; Down moves on (past the
    # rows that cannot be used) and Escape closes it.
    app.focus()
    tab_to(app, 'Add', 'push button')
    app.press('Add', 'Return', role='push button')
    wait_for('the first row of Add focused', lambda: focused(app, 'Music', 'menu item'))
    app.press('Music', 'Down', role='menu item')
    wait_for('the next usable row focused', lambda: focused(app, 'Documents', 'menu item'))
    app.press('Documents', 'Escape', role='menu item')
    gone(app, 'Documents', 'menu item')

    # Three files handed over at once (a second launch with them): one alert tells of all
    # three, and Return closes it.
    before = set(segments(app))
    sounds = []
    for i in range(3):
        sound = os.path.join(home, 'Handed %d.wav' % i)
        subprocess.run(['sox', '-n', '-r', '44100', '-c', '1', '-b', '16', sound, 'synth', '1', 'sine', '440'],
                       check=True)
        sounds.append(sound)
    second = App(binary, home, sounds, log=app.log)
    check(second.wait_exit(60) == 0, 'the second launch did not end at once')
    wait_for('the three files as tracks', lambda: len(set(segments(app)) - before) == 3, timeout=180)
    alert = wait_for('"Import Complete"', lambda: dialogs_named(app, 'Import Complete'), timeout=60)
    check(len(alert) == 1, 'the imports were told in %d alerts' % len(alert))
    check(visible(app, '3 files were successfully imported.', 'label') is not None,
          'the alert does not say how many files came')
    app.press('OK', 'Return', role='push button')
    gone(app, 'Import Complete', 'dialog')
    check(not dialogs_named(app, 'Import Complete'), 'another alert is left')

    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
