"""Where the keyboard rests as a new user goes through the first screens, under a window
manager (the kit's rule is checked before every key and click, and once through): the first
launch's form keeps what is typed in its name across a click on the main window ("abc", the
click, "d" is "abcd"), and after its Create the keyboard is on the timeline; New Session
(Ctrl+N) does the same. The empty Documents and Loops lists and the mixer put it on a named
control of their own, and give it back to the timeline. Tab from the timeline with a track's
strip shown goes from control to control, never resting on what only holds them."""
import os

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

SCREEN = '1920x1080'
WINDOW_MANAGER = True

TIMELINE = ('Timeline', 'canvas')


def typed_across_a_click(app, form):
    """Types "abc" in the form's name, clicks the main window, types "d": the name is "abcd"."""
    app.type('abc', into=('Name', 'text'))
    main = wait_for('the main window', app.window)
    click_node(main, 'the main window', at=(40, extents(main)[3] - 20))
    # The desktop hands the keyboard back to the form, on its name.
    app.type('d', into=('Name', 'text'))
    field = wait_for('the name field', lambda: visible(app, 'Name', 'text'))
    wait_for('"abcd" in the name of %s' % form,
             lambda: field.queryText().getText(0, -1) == 'abcd',
             describe=lambda: 'the name reads %r' % field.queryText().getText(0, -1))


def created_onto_the_timeline(app, form):
    app.press('Name', 'Return', role='text')
    gone(app, form, 'dialog')
    wait_for('the session', lambda: app.enabled('Play'))
    app.keyboard_target(into=TIMELINE)


def run(binary, home):
    # A home of a user who never launched it (the driver's is a returning user's).
    log = open(os.path.join(home, 'app.log'), 'ab')
    home = os.path.join(home, 'first-launch')
    os.makedirs(home)
    app = App(binary, home, log=log)
    app.on_bus()
    wait_for('the New Session form', lambda: visible(app, 'New Session', 'dialog'))
    typed_across_a_click(app, 'the first launch\'s form')
    created_onto_the_timeline(app, 'New Session')

    app.key('ctrl+n', into=TIMELINE)
    wait_for('New Session', lambda: visible(app, 'New Session', 'dialog'))
    typed_across_a_click(app, 'New Session')
    created_onto_the_timeline(app, 'New Session')

    # The empty lists of Add hold the keyboard under their own name.
    documents = os.path.join(home, 'Documents')
    for row in ('Documents', 'Loops'):
        app.focus()
        click_visible(app, 'Add', 'push button')
        click_visible(app, row, 'menu item')
        wait_for('the empty %s list to hold the keyboard under a name' % row,
                 lambda: (lambda h: h if h.endswith('(list)') and not h.startswith('""') else None)(
                     keyboard_holder(app)),
                 describe=lambda: 'the keyboard is on %s' % keyboard_holder(app))
        app.key('Escape')
        gone(app, row)
        app.keyboard_target(into=TIMELINE)
    check(not any(name.endswith('.wav') for name in os.listdir(documents)), 'Documents was meant to be empty')

    # The mixer opens on a control of its own.
    app.key('ctrl+m', into=TIMELINE)
    wait_for('the mixer', lambda: visible(app, 'Volume TRACK 1', 'slider'))
    wait_for('a control of the mixer to hold the keyboard', lambda: keyboard_holder(app) != 'nothing')
    app.key('ctrl+m')
    app.keyboard_target(into=TIMELINE)

    # A track's strip beside the lanes: Tab goes through its controls and on, each time to
    # a named control that takes keys (the rule is checked before each Tab).
    canvas = wait_for('the timeline', lambda: app.find(*TIMELINE, showing=True))
    click_node(canvas, 'the first lane', at=(extents(canvas)[2] // 2, 48 + 48))
    wait_for('the strip beside the lanes', lambda: visible(app, 'Volume TRACK 1', 'slider'))
    app.keyboard_target(into=TIMELINE)
    seen = []
    for _ in range(12):
        app.key('Tab')
        holder = wait_for('a control to take the Tab', lambda: (lambda h: h if h != 'nothing' else None)(
            keyboard_holder(app)))
        seen.append(holder)
    check(any('Volume TRACK 1' in holder for holder in seen), 'Tab never reached the strip: %s' % ', '.join(seen))

    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
    sanitizer_quiet(app)
