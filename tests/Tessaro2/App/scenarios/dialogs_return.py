"""Dialogs accept with Return: the Save As prompt saves under the name typed, and New
Session's Create makes a new session (with no name given, its one-button alert closes with
Return and the keyboard is back in the form's name field); Open's list, read after the
dialog shows, has the keyboard at its first row (the current session), Down goes to the one
before and Return opens it. The window's title follows."""
import pyatspi

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def titled(name):
    return lambda: (window_title() or '').endswith(name + ' \u2014 Tessaro2')


def focused(app, name, role):
    node = visible(app, name, role)
    return node is not None and node.getState().contains(pyatspi.STATE_FOCUSED)


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    wait_for('the untitled session in the title', titled('Untitled'))

    save_as_with_return(app, 'First Song')
    wait_for('the saved session in the title', titled('First Song'))

    app.focus()
    app.key('ctrl+n')
    wait_for('"New Session"', lambda: visible(app, 'New Session', 'dialog'))
    app.key('Return')
    wait_for('the alert asking for a name', lambda: visible(app, "Can't Create Session", 'dialog'))
    app.key('Return')
    gone(app, "Can't Create Session", 'dialog')
    check(visible(app, 'New Session', 'dialog'), 'the form went with the alert')
    app.type('Second Song', delay=50)
    app.key('Return')
    gone(app, 'New Session', 'dialog')
    wait_for('the new session in the title', titled('Second Song'))

    app.focus()
    app.key('ctrl+o')
    wait_for('"Open"', lambda: visible(app, 'Open', 'dialog'))
    wait_for('the sessions listed, the newest focused',
             lambda: visible(app, 'First Song', 'menu item') and focused(app, 'Second Song', 'menu item'))
    app.key('Down')
    wait_for('the older session focused', lambda: focused(app, 'First Song', 'menu item'))
    app.key('Return')
    gone(app, 'Open', 'dialog')
    wait_for('the opened session in the title', titled('First Song'), timeout=120)

    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
