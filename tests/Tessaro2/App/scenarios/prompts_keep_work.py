"""Nothing goes by one key or a dismissal: Escape in the close prompt of an untitled
session keeps its take, and so does Space on its tabbed-to "Delete Session"; the Delete key and the context menu of a session row only ask,
and Escape keeps the folder; a tempo typed into the New Session form without Return is
the new session's tempo."""
import json
import os

import pyatspi

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def focused(app, name, role):
    node = visible(app, name, role)
    return node is not None and node.getState().contains(pyatspi.STATE_FOCUSED)


def context_delete(app, name, role=None):
    """The row's context menu (it takes the keyboard), and its Delete."""
    before = windows_shown()
    click_visible(app, name, role, button=3)
    # Up, the menu (a window of its own, which the accessibility bus does not list) takes
    # every key.
    wait_for('the context menu', lambda: windows_shown() - before)
    app.menu_key('Down', 'Return')


def asked_then_kept(app, title, confirm, ask, still_there):
    """`ask` shows the question `title` with a `confirm` button; Escape answers it and
    nothing is removed."""
    ask()
    wait_for('the question', lambda: visible(app, confirm, 'push button'))
    focus_window(title)
    app.key('Escape', window=title)
    gone(app, confirm, 'push button')
    check(still_there(), 'Escape removed it')


def run(binary, home):
    documents = os.path.join(home, 'Documents')
    other = saved_session(documents, 'Other')
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))

    # An untitled session with a take: Close asks, and Escape keeps everything.
    record_take(app, 1.0)
    folder = session_folder(home)
    take = takes(folder)[0][0]
    asked_then_kept(app, 'Save As...', 'Delete Session', lambda: (click_visible(app, 'Session', 'push button'),
                                                                 click_visible(app, 'Close', 'menu item')),
                    lambda: os.path.exists(take))
    check(session_folder(home) == folder, 'Escape closed the session')

    # Space on "Delete Session", reached by Tab from the name field (past Cancel and the
    # Save that a blank name leaves off), deletes nothing: Space is play and stop.
    click_visible(app, 'Session', 'push button')
    click_visible(app, 'Close', 'menu item')
    wait_for('the close prompt', lambda: visible(app, 'Delete Session', 'push button'))
    focus_window('Save As...')
    app.press('Save As...', 'Tab', 'Tab', role='text')
    wait_for('"Delete Session" focused', lambda: focused(app, 'Delete Session', 'push button'))
    app.press('Delete Session', 'space', role='push button')
    # Nothing shows when Space does nothing; a Tab after it does: the application takes its
    # keys in order, so once the keyboard moved on, Space was handled.
    try:
        app.press('Delete Session', 'Tab', role='push button')
    except Failure:
        check(visible(app, 'Delete Session', 'push button') is not None, 'Space answered the prompt')
        raise
    wait_for('Tab to move the keyboard off "Delete Session"',
             lambda: not focused(app, 'Delete Session', 'push button'))
    check(visible(app, 'Delete Session', 'push button') is not None, 'Space answered the prompt')
    check(os.path.exists(take), 'Space on "Delete Session" deleted the take')
    app.key('Escape', window='Save As...')
    gone(app, 'Delete Session', 'push button')
    check(os.path.exists(take) and session_folder(home) == folder, 'the session went')
    app.focus()
    wait_for('the session still there', lambda: app.enabled('Record'))

    # A session row: the Delete key and the context menu ask; Escape keeps the folder.
    click_visible(app, 'Session', 'push button')
    click_visible(app, 'Open', 'menu item')
    row = wait_for('the sessions list', lambda: visible(app, 'Other'))
    press_and_leave(row)
    asked_then_kept(app, 'Delete Session', 'Delete Session', lambda: app.press('Other', 'Delete'),
                    lambda: os.path.isdir(other))
    asked_then_kept(app, 'Delete Session', 'Delete Session', lambda: context_delete(app, 'Other'),
                    lambda: os.path.isdir(other))
    context_delete(app, 'Other')
    click_visible(app, 'Delete Session', 'push button')
    wait_for('the folder deleted once confirmed', lambda: not os.path.exists(other))
    check(os.path.exists(take), 'deleting another session touched the current one')
    click_visible(app, 'Cancel')
    gone(app, 'Cancel')

    # A tempo typed without Return, then Create: the form closes the untitled session
    # (asked; "Delete Session" is chosen here) and makes the new one at that tempo.
    click_visible(app, 'Session', 'push button')
    click_visible(app, 'New', 'menu item')
    click_visible(app, 'New Session', 'menu item')
    click_visible(app, 'Name', 'text')
    app.type('Slow Song', into=('Name', 'text'))
    click_visible(app, 'Tempo', 'text')
    app.press('Tempo', 'ctrl+a', 'BackSpace', role='text')
    app.type('98.6', into=('Tempo', 'text'))
    click_visible(app, 'Create', 'label')
    wait_for('the close prompt', lambda: visible(app, 'Delete Session', 'push button'))
    click_visible(app, 'Delete Session', 'push button')
    new_session = os.path.join(documents, 'Slow-Song.vtpr', 'Session.json')
    wait_for('the new session', lambda: os.path.exists(new_session))
    with open(new_session) as f:
        tempo = json.load(f)['Tempo']
    check(tempo == 98, 'the typed tempo was lost: Session.json holds %r' % tempo)
    check(not os.path.exists(folder), 'the untitled session was not deleted when asked to')
    quit_app(app)
