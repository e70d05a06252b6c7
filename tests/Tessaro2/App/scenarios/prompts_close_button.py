"""Every prompt and alert the session commands raise over an untitled session with a take,
closed by the close button on its title bar (a window manager's, as a desktop draws it), then
Escape: the close button answers as Cancel and nothing is lost, and the main window has the
keys again without a click: Space plays and stops, Ctrl+O, Ctrl+W and Ctrl+N open what they
open. Each kind is walked more than once in the run, the close prompt raised over Open's list
(which goes while the prompt asks) most: it was once left unmapped, off the screen, in one try
of four."""
import os

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

WINDOW_MANAGER = True
ROUNDS = 2
OVER_OPEN = 12  # tries of the close prompt over Open's list


def close_by_title_bar(app, title, sign):
    """Clicks the close button of the window titled `title` (a regular expression), which
    shows the control `sign` (name, role), and waits for the control to go."""
    window = wait_for('the window "%s"' % title, lambda: window_id(title))
    click_close_button(window)
    gone(app, *sign)


def keys_reach_window(app, after):
    """Space, Ctrl+O, Ctrl+W and Ctrl+N each do what they do in the main window; Escape closes
    what each showed (the close prompt is titled "Save As...")."""
    def reached(key, what, shown):
        app.key(key)
        wait_for('%s after %s: %s' % (key, after, what), shown, timeout=30)
    space_plays_and_stops(app, after=after)
    for key, sign, title in (('ctrl+o', ('Open', 'dialog'), 'Open'),
                             ('ctrl+w', ('Delete Session', 'push button'), 'Save As...'),
                             ('ctrl+n', ('New Session', 'dialog'), 'New Session')):
        reached(key, '"%s" shown' % sign[0], lambda: visible(app, *sign))
        app.key('Escape', window=title)
        gone(app, *sign)


def run(binary, home):
    documents = os.path.join(home, 'Documents')
    other = saved_session(documents, 'Other')
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    record_take(app, 1.0)
    folder = session_folder(home)
    take = takes(folder)[0][0]

    def over_open():
        # Open's list goes as soon as a row is chosen; the prompt asks about the session it
        # would replace.
        app.key('ctrl+o')
        click_visible(app, 'Other', 'menu item')
        wait_for('the close prompt', lambda: visible(app, 'Delete Session', 'push button'))
        close_by_title_bar(app, r'^Save As\.\.\.$', ('Delete Session', 'push button'))
        gone(app, 'Open', 'dialog')

    def of_close():
        app.key('ctrl+w')
        wait_for('the close prompt', lambda: visible(app, 'Delete Session', 'push button'))
        close_by_title_bar(app, r'^Save As\.\.\.$', ('Delete Session', 'push button'))

    def of_save():
        app.key('ctrl+s')
        wait_for('the name prompt', lambda: visible(app, 'Save As...', 'dialog'))
        close_by_title_bar(app, r'^Save As\.\.\.$', ('Save As...', 'dialog'))

    def title_taken():
        app.key('ctrl+s')
        wait_for('the name prompt', lambda: visible(app, 'Save As...', 'dialog'))
        app.type('Other', into=('Save As...', 'text'), delay=50)
        app.press('Save As...', 'Return', role='text')
        wait_for('the title taken', lambda: visible(app, 'Keep Both', 'push button'))
        close_by_title_bar(app, 'Exists$', ('Keep Both', 'push button'))

    def over_new_session():
        # The form stays while the prompt asks; Escape then closes the form.
        app.key('ctrl+n')
        wait_for('"New Session"', lambda: visible(app, 'New Session', 'dialog'))
        app.type('Next Song', into=('Name', 'text'), delay=50)
        app.press('Name', 'Return', role='text')
        wait_for('the close prompt', lambda: visible(app, 'Delete Session', 'push button'))
        close_by_title_bar(app, r'^Save As\.\.\.$', ('Delete Session', 'push button'))
        check(visible(app, 'New Session', 'dialog'), 'the form went with the prompt')

    def blank_name():
        app.key('ctrl+n')
        wait_for('"New Session"', lambda: visible(app, 'New Session', 'dialog'))
        app.press('Name', 'Return', role='text')
        wait_for('the blank name refused', lambda: visible(app, "Can't Create Session", 'dialog'))
        close_by_title_bar(app, "^Can't Create Session$", ("Can't Create Session", 'dialog'))
        check(visible(app, 'New Session', 'dialog'), 'the form went with the alert')

    kinds = [('the close prompt of Ctrl+W', of_close), ('the name prompt of Ctrl+S', of_save),
             ('the title-taken alert', title_taken), ('the close prompt over New Session', over_new_session),
             ('the blank-name alert', blank_name)] * ROUNDS + [('the close prompt over Open', over_open)] * OVER_OPEN
    app.focus()
    for number, (name, raise_and_close) in enumerate(kinds):
        tried = '%s (step %d)' % (name, number + 1)
        raise_and_close()
        # Escape closes the form where it stayed; in the main window it does nothing.
        app.key('Escape', window='New Session' if visible(app, 'New Session', 'dialog') else None)
        gone(app, 'New Session', 'dialog')
        keys_reach_window(app, tried)
        check(os.path.exists(take) and os.path.isdir(other), 'closing %s lost a session' % tried)
        check(session_folder(home) == folder, 'closing %s replaced the session' % tried)
    quit_app(app)
    sanitizer_quiet(app)
