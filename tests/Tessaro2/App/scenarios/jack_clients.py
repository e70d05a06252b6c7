"""On a JACK server the application is one client, its device's: that client's ports
carry the mix other programs may take, and no second client waits beside it. Quitting
while it plays closes that client before the process ends, so the server never has to
find out that a client's process is gone."""

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def notified_while_gone(log, name):
    """How often the server's log says it could not reach the client `name`: it went away
    without leaving the server."""
    with open(log, errors='replace') as lines:
        return sum('fails name = %s ' % name in line for line in lines)


def run(binary, home):
    server = on_jack_server()
    log = '/tmp/%s.jackd.log' % server
    app = App(binary, home, extra={'TESSARO2_AUDIO': 'jack', 'JACK_DEFAULT_SERVER': server}).started()
    wait_for('the session', lambda: app.enabled('Play'))
    on_device(app, "the device's client", lambda: 'Tessaro2' in jack_clients())
    app.click('Play')
    wait_for('playing', lambda: app.enabled('Stop'))
    check(jack_clients() - {'system'} == {'Tessaro2'}, 'clients beside the device: %r' % sorted(jack_clients()))
    unreached = notified_while_gone(log, 'Tessaro2')
    quit_app(app)
    wait_for('the client out of the server', lambda: 'Tessaro2' not in jack_clients())
    check(notified_while_gone(log, 'Tessaro2') == unreached,
          'the application ended with its client still in the server')
