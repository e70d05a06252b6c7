"""The first launch's New Session form, on a 1920 x 1080 screen under a window manager (which
places the window where it likes): it stands over the middle of the main window; every way
out of it quits (Ctrl+Q in the form or in the window, Alt+F4 on the form, the window's close
button), nothing is written, and the next start shows the form again. Escape does what its
disabled Cancel does: nothing. Its alerts stand over it and give it the keyboard back, and so
does a click on the main window: what the user types next is the session's name. Once its
session is made, the launch after opens that session without the form."""
import json
import os

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

SCREEN = '1920x1080'
WINDOW_MANAGER = True

MAIN = '(^| )Tessaro2$'
FORM = '^New Session$'


def defaults(home):
    path = os.path.join(home, 'Library', 'Preferences', 'Defaults.json')
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def form_up(binary, home, log):
    """A start that opens on the form, which lies over the middle of the window."""
    app = App(binary, home, log=log)
    app.on_bus()
    wait_for('the New Session form', lambda: visible(app, 'New Session', 'dialog'))
    wx, wy, ww, wh = wait_for('the window', lambda: window_box(MAIN))
    fx, fy, fw, fh = wait_for('the form\'s window', lambda: window_box(FORM))
    check(wx <= fx and wy <= fy and fx + fw <= wx + ww and fy + fh <= wy + wh,
          'the form at (%d, %d) of %d x %d is not over the window at (%d, %d) of %d x %d'
          % (fx, fy, fw, fh, wx, wy, ww, wh))
    check(abs(2 * fx + fw - 2 * wx - ww) <= 8 and abs(2 * fy + fh - 2 * wy - wh) <= 8,
          'the form at (%d, %d) of %d x %d is not in the middle of the window at (%d, %d) of %d x %d'
          % (fx, fy, fw, fh, wx, wy, ww, wh))
    return app


def run(binary, home):
    first = os.path.join(home, 'first-launch')
    os.makedirs(first)
    log = open(os.path.join(home, 'app.log'), 'ab')

    # Keys go once the window meant to take them has the keyboard. The window behind the
    # form hands the keyboard on to the form when the desktop gives it: Ctrl+Q typed there goes
    # to whichever of the two has it.
    def ways():
        yield 'Ctrl+Q in the form', lambda app: (focus_window('New Session'), app.key('ctrl+q', window='New Session'))
        yield 'Ctrl+Q in the window', lambda app: (focus_window('Tessaro2'), app.key('ctrl+q', window=ANY_WINDOW))
        yield 'Alt+F4 on the form', lambda app: (focus_window('New Session'), app.key('alt+F4', window='New Session'))
        yield 'the window\'s close button', lambda app: close_window(window_id(MAIN))

    for name, leave in ways():
        app = form_up(binary, first, log)
        leave(app)
        check(app.wait_exit() == 0, '%s did not quit' % name)
        check(not defaults(first).get('HasLaunchedOnce'), '%s left the first launch recorded as done' % name)
        sanitizer_quiet(app)

    # The form makes the first session; that launch is the last with the form. Escape leaves it
    # up (the Return after it still reaches the form). A blank name is refused by an alert over
    # the form, which has the keyboard on its OK once the desktop gave it the keyboard; after it
    # the keyboard is back in the form's name. A click on the main window gives it back to the
    # form too.
    app = form_up(binary, first, log)
    focus_window('New Session')
    app.press('Name', 'Escape', role='text')
    app.press('Name', 'Return', role='text')
    wait_for('the blank name refused', lambda: visible(app, 'Can\'t Create Session', 'dialog'))
    check(app.process.poll() is None, 'Escape on the form quit')
    app.press('OK', 'Return', role='push button')
    gone(app, 'Can\'t Create Session', 'dialog')
    wait_focused(app, 'Name', 'text')
    main = wait_for('the main window', app.window)
    click_node(main, 'the main window', at=(40, extents(main)[3] - 20))
    app.type('First Song', into=('Name', 'text'))
    app.press('Name', 'Return', role='text')
    gone(app, 'New Session', 'dialog')
    wait_for('the session', lambda: app.enabled('Play'))
    check(defaults(first).get('HasLaunchedOnce') is True, 'the first session did not end the first launch')
    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')

    app = App(binary, first, log=log).started()
    wait_for('the session', lambda: app.enabled('Play'))
    check(window_title().startswith('First Song'), 'the first session was not reopened: %r' % window_title())
    check(not visible(app, 'New Session', 'dialog'), 'the form came back after the first session')
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
    sanitizer_quiet(app)
