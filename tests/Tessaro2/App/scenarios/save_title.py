"""Dialogs answer the keyboard and a save tells what it did: New Session, Open and Export close
with Escape; Ctrl+S asks for a name, Return saves; the status line says the session was saved,
and the window's title names it, with the unsaved mark gone."""

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def message(app):
    """The status line's text, as screen readers read it."""
    return app.description('Message') or ''


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    wait_for('the title naming the untitled session', lambda: (window_title() or '').endswith('Untitled \u2014 Tessaro2'))

    for keys, title in (('ctrl+n', 'New Session'), ('ctrl+o', 'Open'), ('ctrl+e', 'Export')):
        app.focus()
        app.key(keys)
        wait_for('"%s"' % title, lambda: visible(app, title, 'dialog'))
        app.key('Escape', window=title)
        gone(app, title, 'dialog')

    wait_for('the status line', lambda: app.find('Message'))  # found ahead: the word stays five seconds
    save_as_with_return(app, 'Evening Song')
    wait_for('the word of the save', lambda: 'Saved \u201cEvening Song\u201d' in message(app))
    wait_for('the title naming the session', lambda: window_title() == 'Evening Song \u2014 Tessaro2')
    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
