#!/usr/bin/python3
"""Drives the real Tessaro2 as a user does: an X server of its own, the accessibility
bus, real key presses and clicks (xdotool) on controls found by their accessible names
(AT-SPI), and the session folder checked on disk with the real tools afterwards.

Usage, inside a D-Bus session (ctest runs it so):
    dbus-run-session -- /usr/bin/python3 drive_tessaro2.py BINARY SCENARIO

Scenarios: journey, forward, sigterm, install (see the functions of the same name).
The helpers (Desktop, App.find, App.click, App.key, wait_for) are meant to grow into
longer journeys; nothing here sleeps a fixed time where it can poll for what it needs.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

import pyatspi


class Failure(Exception):
    pass


def wait_for(what, predicate, timeout=60.0, interval=0.1):
    """Polls predicate until it answers something true; returns that answer."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            answer = predicate()
        except Exception:  # the tree changes under us while the application starts
            answer = None
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise Failure('timed out waiting for ' + what)
        time.sleep(interval)


class Desktop:
    """An X server and the accessibility bus, for one scenario."""

    def __init__(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
                                     pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise Failure('Xvfb did not start')
        self.display = ':' + number
        os.environ['DISPLAY'] = self.display
        launcher = '/usr/libexec/at-spi-bus-launcher'
        self.bus = subprocess.Popen([launcher, '--launch-immediately'], stderr=subprocess.DEVNULL)

    def close(self):
        for process in (self.bus, self.xvfb):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


class App:
    """One run of the application with its own data folder."""

    def __init__(self, binary, home, args=(), log=None):
        env = dict(os.environ, TESSARO2_HOME=home, TESSARO2_AUDIO='null', QT_LINUX_ACCESSIBILITY_ALWAYS_ON='1',
                   QT_QPA_PLATFORM='xcb', QT_ACCESSIBILITY='1',
                   # The sanitizer build: Mesa's compiler is unloaded before the leak check
                   # runs, so its allocations cannot be told apart; the unit tests check ours.
                   ASAN_OPTIONS='detect_leaks=0')
        self.log = log or open(os.path.join(home, 'app.log'), 'ab')
        self.process = subprocess.Popen([binary, *args], env=env, stdout=self.log, stderr=self.log)
        self.root = None

    def application(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == 'Tessaro2':
                return app
        return None

    def started(self):
        """Waits until the window answers on the accessibility bus with its transport."""
        self.root = wait_for('the application on the accessibility bus', self.application)
        wait_for('the Play button', lambda: self.find('Play'))
        self.focus()
        return self

    def find(self, name, role=None):
        """The first control with this accessible name (and role), breadth first."""
        queue = [self.root or self.application()]
        while queue:
            node = queue.pop(0)
            if node is None:
                continue
            if node.name == name and (role is None or node.getRoleName() == role):
                return node
            queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        return None

    def enabled(self, name):
        node = self.find(name)
        return node is not None and node.getState().contains(pyatspi.STATE_ENABLED)

    def description(self, name):
        node = self.find(name)
        return node.description if node is not None else None

    def centre(self, name):
        node = wait_for(name, lambda: self.find(name))
        extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return extents.x + extents.width // 2, extents.y + extents.height // 2

    def focus(self):
        """Gives the window the keyboard (there is no window manager to do it)."""
        windows = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^Tessaro2$'],
                                 capture_output=True, text=True).stdout.split()
        if not windows:
            raise Failure('no visible Tessaro2 window')
        subprocess.run(['xdotool', 'windowfocus', '--sync', windows[0]], check=True)

    def click(self, name):
        x, y = self.centre(name)
        subprocess.run(['xdotool', 'mousemove', str(x), str(y), 'click', '1'], check=True)

    def key(self, *keys):
        subprocess.run(['xdotool', 'key', *keys], check=True)

    def seconds_shown(self):
        """The position display's clock in seconds ("h:mm:ss:mmm")."""
        text = self.description('Time') or ''
        parts = text.split(':')
        if len(parts) != 4:
            return None
        h, m, s, ms = (int(p) for p in parts)
        return h * 3600 + m * 60 + s + ms / 1000.0

    def wait_exit(self, timeout=90):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure('the application did not end')


def defaults(home):
    with open(os.path.join(home, 'Library', 'Preferences', 'Defaults.json')) as f:
        return json.load(f)


def session_folder(home):
    url = defaults(home)['LastSessionURL']
    return urllib.parse.unquote(urllib.parse.urlparse(url).path).rstrip('/')


def takes(folder):
    """The WAV files the session's tracks name, with their duration by ffprobe."""
    with open(os.path.join(folder, 'Tracks.json')) as f:
        tracks = json.load(f)
    found = []
    for track in tracks:
        for segment in track.get('Segments', []):
            for file in segment.get('Files', []):
                path = os.path.join(folder, file['FileName'])
                duration = subprocess.run(['ffprobe', '-v', 'error', '-show_entries', 'format=duration', '-of',
                                           'default=nw=1:nk=1', path], capture_output=True, text=True, check=True)
                found.append((path, float(duration.stdout), segment['Range']['Duration']))
    return found


def check(condition, message):
    if not condition:
        raise Failure(message)


def record_for(app, seconds):
    """Arms recording with R and waits until the clock shows `seconds` of the take."""
    check(app.enabled('Record'), 'Record is not enabled')
    app.key('r')
    wait_for('recording to start', lambda: not app.enabled('Record'))
    wait_for('%g s recorded' % seconds, lambda: (app.seconds_shown() or 0) >= seconds, timeout=120)


def journey(binary, home):
    """Play two seconds, stop, record three seconds from the null device, stop, quit:
    the session folder holds the take, and the next launch reopens it with it."""
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    app.key('space')
    wait_for('playing', lambda: app.enabled('Stop'))
    wait_for('two seconds played', lambda: (app.seconds_shown() or 0) >= 2.0, timeout=120)
    app.key('space')
    wait_for('stopped', lambda: app.enabled('Play') and not app.enabled('Stop'))
    check(app.seconds_shown() == 0, 'stop did not return to where playback started')
    record_for(app, 3.0)
    app.key('space')
    wait_for('the take saved', lambda: app.enabled('Record') and not app.enabled('Stop'), timeout=120)
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')

    folder = session_folder(home)
    recorded = takes(folder)
    check(len(recorded) == 1, 'expected one take, found %r' % recorded)
    path, duration, placed = recorded[0]
    check(duration >= 2.9, 'the take lasts %.2f s' % duration)
    check(placed >= 2.9, 'the segment lasts %.2f s' % placed)

    again = App(binary, home).started()
    wait_for('the session', lambda: again.enabled('Play'))
    # The desktop's player controls reach the transport through MPRIS.
    for want in ('Stop', 'Play'):
        subprocess.run(['dbus-send', '--session', '--type=method_call', '--dest=org.mpris.MediaPlayer2.tessaro2',
                        '/org/mpris/MediaPlayer2', 'org.mpris.MediaPlayer2.Player.PlayPause'], check=True)
        wait_for('PlayPause to enable ' + want, lambda: again.enabled(want))
    again.key('ctrl+q')
    check(again.wait_exit() == 0, 'quitting the second launch failed')
    check(session_folder(home) == folder, 'the second launch did not reopen the session')
    check([t[0] for t in takes(folder)] == [path], 'the reopened session lost its take')


def forward(binary, home):
    """A second launch hands its file to the running one and ends."""
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    box = tempfile.mkdtemp(dir=home)
    subprocess.run(['zip', '-q', '-j', os.path.join(box, 'Shared.vtq'),
                    *[os.path.join(session_folder(home), name) for name in ('Session.json', 'Tracks.json')]],
                   check=True)
    second = App(binary, home, [os.path.join(box, 'Shared.vtq')], log=app.log)
    check(second.wait_exit(30) == 0, 'the second launch did not end at once')
    package = os.path.join(home, 'Documents', 'Shared.vtpr', 'Session.json')
    wait_for('the package in the running instance', lambda: os.path.exists(package))
    with open(package) as f:
        check(json.load(f)['Title'] == 'Shared', 'the package was not titled after its file')
    check(os.path.exists(os.path.join(box, 'Shared.vtq')), 'the opened package was removed')
    # "Saved" tells where the session went; its OK closes it.
    wait_for('the "Saved" alert', lambda: app.find('OK', 'push button'))
    app.click('OK')
    wait_for('the alert to close', lambda: not app.find('OK', 'push button'))
    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')


def sigterm(binary, home):
    """SIGTERM during a recording: the take is saved and the session written."""
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    record_for(app, 2.0)
    app.process.send_signal(signal.SIGTERM)
    check(app.wait_exit() == 0, 'SIGTERM did not end the application cleanly')
    recorded = takes(session_folder(home))
    check(len(recorded) == 1 and recorded[0][1] >= 1.9, 'the take was lost: %r' % recorded)


def install(binary, home):
    """`cmake --install` puts the program, its resources, the desktop entry and the
    file types in place, and the desktop entry and file types are valid; started
    without a graphical session, the program says so in one line."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(binary)))
    stage = os.path.join(home, 'stage')
    env = dict(os.environ, DESTDIR=stage)
    subprocess.run(['cmake', '--install', build, '--prefix', '/usr/local'], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    prefix = stage + '/usr/local'
    command = os.path.join(prefix, 'bin', 'tessaro2')
    check(os.path.islink(command), 'no tessaro2 command')
    real = os.path.realpath(command)
    check(os.path.isfile(os.path.join(os.path.dirname(real), 'resources', 'KRModel.plist')),
          'the resources are not beside the program')
    entry = os.path.join(prefix, 'share', 'applications', 'tessaro2.desktop')
    types = os.path.join(prefix, 'share', 'mime', 'packages', 'tessaro2.xml')
    subprocess.run(['xmllint', '--noout', types], check=True)
    mime = os.path.join(home, 'mime')
    os.makedirs(os.path.join(mime, 'packages'))
    shutil.copy(types, os.path.join(mime, 'packages'))
    subprocess.run(['update-mime-database', mime], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(mime, 'globs2')) as f:
        globs = f.read()
    check('application/tessaroproject:*.vtq' in globs and 'application/x-tessaro2-loop:*.vnloop' in globs,
          'the file types do not claim their extensions')
    with open(entry) as f:
        text = f.read()
    check('MimeType=application/tessaroproject;application/x-tessaro2-loop;' in text and 'Exec=tessaro2 %F' in text,
          'the desktop entry does not declare the file types')
    usage = subprocess.run([command, '--help'], capture_output=True, text=True, check=True).stdout
    check('Usage' in usage, 'the installed command does not run')
    # Without a graphical session: one clear line, and out.
    bare = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM')}
    bare['TESSARO2_HOME'] = home
    started = subprocess.run([command], capture_output=True, text=True, env=bare, timeout=60)
    check(started.returncode == 1 and started.stderr.count('\n') == 1 and 'graphical session' in started.stderr,
          'without a display: %r' % started.stderr)


SCENARIOS = {'journey': journey, 'forward': forward, 'sigterm': sigterm, 'install': install}


def main():
    binary, scenario = os.path.abspath(sys.argv[1]), sys.argv[2]
    home = tempfile.mkdtemp(prefix='tessaro2-drive-')
    # A user who launched before: the application opens a plain new session rather than
    # waiting on the first launch's new-session form, which these scenarios do not fill.
    os.makedirs(os.path.join(home, 'Library', 'Preferences'), exist_ok=True)
    with open(os.path.join(home, 'Library', 'Preferences', 'Defaults.json'), 'w') as f:
        json.dump({'HasLaunchedOnce': True}, f)
    desktop = None if scenario == 'install' else Desktop()
    try:
        SCENARIOS[scenario](binary, home)
        print('%s: passed' % scenario)
        return 0
    except Failure as failure:
        print('%s: FAILED: %s' % (scenario, failure))
        log = os.path.join(home, 'app.log')
        if os.path.exists(log):
            with open(log, 'rb') as f:
                sys.stdout.write(f.read().decode(errors='replace')[-6000:])
        return 1
    finally:
        if desktop:
            desktop.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
