"""Undo and Redo follow the edits: the session menu's rows say which step they take back
and are disabled while there is none, and Ctrl+Z in the window takes the step back."""
from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def menu_rows(app):
    """The session menu's Undo and Redo rows (name, enabled), the menu closed again."""
    click_visible(app, 'Session', 'push button')
    wait_for('the session menu', lambda: visible(app, 'Close', 'menu item'))
    rows = []
    for verb in ('Undo', 'Redo'):
        row = wait_for('the %s row' % verb, lambda: next(
            (node for node in (visible(app, name, 'menu item') for name in (verb, verb + ' Add Track'))
             if node is not None), None))
        rows.append((row.name, row.getState().contains(pyatspi.STATE_ENABLED)))
    dismiss_popover(app, 'Close', 'menu item')
    return rows


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    check(menu_rows(app) == [('Undo', False), ('Redo', False)], 'a fresh session offers an undo')

    click_visible(app, 'Add', 'push button')
    click_visible(app, 'New Track', 'menu item')
    click_visible(app, 'MIDI', 'label')
    gone(app, 'MIDI', 'label')
    rows = menu_rows(app)
    check(rows == [('Undo Add Track', True), ('Redo', False)], 'after adding a track the menu says %r' % rows)

    app.focus()
    app.key('ctrl+z')
    rows = wait_for('the undo taken', lambda: (lambda r: r if r[1] == ('Redo Add Track', True) else None)(
        menu_rows(app)))
    check(rows[0] == ('Undo', False), 'after Ctrl+Z the menu says %r' % (rows,))
    quit_app(app)
