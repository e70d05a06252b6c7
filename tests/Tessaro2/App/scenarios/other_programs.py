"""A track's input "Other Programs", with the application on a JACK server beside another
program that took the client name the application asks for: the list offers that other
program (its row shows its port), never the application's own client (its device's,
granted another name, whose ports carry the application's own mix)."""
import subprocess

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def shown_texts(app, top):
    """The names of every showing control under `top`."""
    texts, queue = [], [top]
    while queue:
        node = queue.pop(0)
        if node is None:
            continue
        try:
            if not node.getState().contains(pyatspi.STATE_SHOWING):
                continue
            if node.name:
                texts.append(node.name)
            queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        except Exception:  # the tree changes while it is read
            continue
    return texts


def run(binary, home):
    server = on_jack_server()
    # Another program, first on the server under the name the application asks for.
    other = subprocess.Popen(['jack_metro', '--name', 'Tessaro2', '--bpm', '120'],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for('the other program on the server', lambda: 'Tessaro2' in jack_clients())
        app = App(binary, home, extra={'TESSARO2_AUDIO': 'jack', 'JACK_DEFAULT_SERVER': server}).started()
        wait_for('the session', lambda: app.enabled('Play'))
        # Its device is a client granted another name; an application that could not open JACK
        # says so on its status line, which is the failure then.
        own = on_device(app, "the application's client", lambda: [c for c in jack_clients() if c.startswith('Tessaro2-')])
        check(len(own) == 1, 'the application holds the clients %r' % own)

        app.key('ctrl+m')
        click_visible(app, 'Input TRACK 1', 'push button')
        click_visible(app, 'Other Programs', 'label')
        # The other program's row shows its port; the application's own would show its
        # device's ports ("outport 0, outport 1").
        root = app.root or app.application()
        wait_for('the other program listed', lambda: '120_bpm' in shown_texts(app, root))
        texts = shown_texts(app, root)
        check(not [t for t in texts if 'outport' in t or own[0] in t],
              "the application's own client is offered: %r" % texts)
        quit_app(app)
        # Its clients leave the server with it, the input's as well as the device's.
        wait_for("the application's clients out of the server",
                 lambda: not [c for c in jack_clients() if c.startswith('Tessaro2-')])
    finally:
        other.terminate()
        other.wait(30)
