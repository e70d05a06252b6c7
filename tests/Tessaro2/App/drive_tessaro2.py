#!/usr/bin/python3
"""Drives the real Tessaro2 as a user does: an X server of its own, the accessibility
bus, real key presses and clicks (xdotool) on controls found by their accessible names
(AT-SPI), and the session folder checked on disk with the real tools afterwards.

The rule a scenario follows, which the driver keeps for it (a user looks before acting):
- A key goes to what is meant to take it, once that holds the keyboard:
  `app.press(NAME, KEY)` (or `app.key(KEY, into=NAME)`, `app.type(TEXT, into=NAME)`) waits
  until the control NAME is focused on the accessibility bus in the active window;
  `app.key(KEY, window=TITLE)` waits until the window or dialog TITLE is active with the
  X server's keyboard in it (Escape or Return for the dialog itself); a plain `app.key(KEY)`
  is for the main window (its shortcuts: Space, Ctrl+S ...) and waits for it likewise.
- A click goes to a control once it shows and its place has stopped moving:
  `app.click(NAME)`, `click_visible(app, NAME, ROLE)`, or `click_node(node, at=(dx, dy))`
  for a point inside a control (a lane of the timeline, a note on the roll).
- Nothing sleeps a fixed time where it can poll: `wait_for(what, predicate)` up to a
  deadline. One that runs out says what was on the screen and where the keyboard was
  (the windows and dialogs showing, the focused control, the X server's focused window,
  the status line), as the App started last describes it.
No scenario calls xdotool itself: the functions here are the one way keys and clicks go.

Usage, inside a D-Bus session (ctest runs it so):
    dbus-run-session -- /usr/bin/python3 drive_tessaro2.py BINARY SCENARIO
and, for the first session (it makes a bus of its own in a private mount namespace):
    /usr/bin/python3 drive_tessaro2.py BINARY first-session RENDERER

Scenarios: journey, forward, install, first-session (see the functions of the
same name; first-session is first_session), and one more per file of scenarios/: each
defines run(binary, home) (and NEEDS_DESKTOP = False when it needs no X server, SCREEN =
'WIDTHxHEIGHT' for a screen other than 1280 x 800, WINDOW_MANAGER = True to run under a
window manager, which places windows, decorates them and closes them as a desktop does).
"""
import contextlib
import http.server
import json
import os
import re
import runpy
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import pyatspi


class Failure(Exception):
    pass


# The applications started, latest last: a wait that runs out says what the latest one still
# running showed (a launch that hands its files over and ends shows nothing).
_started = []


def _describe_screen():
    running = [app for app in _started if app.process.poll() is None]
    return (running or _started)[-1].describe() if _started else None


def wait_for(what, predicate, timeout=60.0, interval=0.1, describe=None):
    """Polls predicate until it answers something true; returns that answer. A wait that runs
    out names what the last try raised and what `describe` (by default App.describe of the
    application started last) says was on the screen."""
    deadline = time.monotonic() + timeout
    started = time.monotonic()
    raised = None
    while True:
        try:
            answer = predicate()
            raised = None
        except Exception as error:  # the tree changes under us while the application starts
            answer, raised = None, error
        if answer:
            return answer
        if time.monotonic() > deadline:
            message = 'timed out waiting for %s (%.0f s)' % (what, time.monotonic() - started)
            if raised is not None:
                message += '; the last look raised %s: %s' % (type(raised).__name__, raised)
            try:
                described = (describe or _describe_screen)()
                if described:
                    message += '\n    ' + described
            except Exception as error:  # the screen could not be read either
                message += '\n    the screen could not be read: %s' % error
            raise Failure(message)
        time.sleep(interval)


def listed_applications():
    """The names of the applications the accessibility bus lists."""
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        return [child.name if child is not None else None
                for child in (desktop.getChildAtIndex(i) for i in range(desktop.childCount))]
    except Exception as error:  # the bus itself did not answer
        return 'no answer: %s' % error


# Input: the one place keys and clicks are sent ------------------------------------------

def _xdotool(*arguments, gesture_goes_on=False):
    """Sends input, the keyboard's rule checked first; not between the parts of a gesture
    under way (a drag's moves, a held key's release), whose timing is the gesture's."""
    if not gesture_goes_on:
        keyboard_rule_kept()
    subprocess.run(['xdotool', *[str(a) for a in arguments]], check=True)


def _log_text(app):
    try:
        app.log.flush()
        with open(app.log.name, 'rb') as f:
            return f.read().decode(errors='replace')
    except OSError:
        return ''


def _ask_keyboard_check(app):
    """Asks the application to check the keyboard now, once it has handled what it was given,
    however long that takes on this machine: the test build answers SIGUSR1 with
    "keyboard checked N by PID" in its log, after any breach it found. Only a process that
    said it answers is asked (another would end on the signal)."""
    if app.process.poll() is not None:
        return
    pid = app.process.pid
    text = _log_text(app)
    if 'keyboard checks answer SIGUSR1 in %d\n' % pid not in text:
        return  # not yet showing a screen: nothing to check
    answer = re.compile(r'^keyboard checked \d+ by %d$' % pid, re.M)
    answered = len(answer.findall(text))
    try:
        os.kill(pid, signal.SIGUSR1)
    except ProcessLookupError:
        return
    wait_for('the application to answer the keyboard check',
             lambda: app.process.poll() is not None or len(answer.findall(_log_text(app))) > answered)


def keyboard_rule_kept():
    """Fails with the application's own words when it found the keyboard resting where the
    user cannot see it (the widget kit checks that in the test build, whenever it has handled
    what it was given and whenever it is asked, and logs "keyboard rule broken: ..."): asked
    before every key and click, and once a scenario is through."""
    for app in _started:
        _ask_keyboard_check(app)
        broken = [line for line in _log_text(app).splitlines() if 'keyboard rule broken:' in line]
        if broken:
            raise Failure('the keyboard rested where the user cannot see it:\n    ' + '\n    '.join(broken[:5]))


def _pointer_click(x, y, button=1):
    _xdotool('mousemove', x, y, 'click', button)


def _keys(*keys):
    _xdotool('key', *keys)


def _has_state(node, state):
    try:
        return node is not None and node.getState().contains(state)
    except Exception:  # gone while asked
        return False


def top_window(node):
    """The window or dialog that holds `node` (the application's child it lies in)."""
    while node is not None:
        parent = node.parent
        if parent is None or parent.getRoleName() == 'application':
            return node
        node = parent
    return None


def x_focus():
    """The X server's focused window: its id and name, or None for the root or none."""
    found = subprocess.run(['xdotool', 'getwindowfocus'], capture_output=True, text=True)
    window = found.stdout.strip()
    if found.returncode != 0 or not window or window in ('0', '1'):
        return None
    name = subprocess.run(['xdotool', 'getwindowname', window], capture_output=True, text=True).stdout.strip()
    return int(window), name


def keyboard_grabbed():
    """Whether a program holds the keyboard grabbed, as a popup menu does while it shows:
    asked by trying to grab it, and letting go at once when that succeeds."""
    import ctypes
    x11 = _xlib()
    x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_ulong]
    x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    check(display, 'the X server did not answer')
    try:
        # GrabModeAsync for both, CurrentTime; GrabSuccess is 0, AlreadyGrabbed 1.
        answer = x11.XGrabKeyboard(display, x11.XDefaultRootWindow(display), 0, 1, 1, 0)
        if answer == 0:
            x11.XUngrabKeyboard(display, 0)
            x11.XFlush(display)
        return answer == 1
    finally:
        x11.XCloseDisplay(display)


class Desktop:
    """An X server and the accessibility bus, for one scenario."""

    def __init__(self, screen='1280x800', window_manager=False):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', screen + 'x24', '-nolisten', 'tcp'],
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
        # Nothing may ask for the accessibility bus before the launcher owns its name: the
        # session bus would start a second launcher for the asker, and on a busy machine
        # the application and this driver could end up on different buses (the driver's
        # then lists no application at all).
        wait_for('the accessibility bus launcher', self.launcher_ready, timeout=60)
        self.manager = None
        if window_manager:
            # Waiting would swallow a missing program as a timeout.
            check(shutil.which('openbox'), 'openbox is not installed (scripts/install-deps installs it)')
            ready = tempfile.mkdtemp(prefix='tessaro2-wm-')
            flag = os.path.join(ready, 'started')
            self.manager = subprocess.Popen(['openbox', '--sm-disable', '--startup', 'touch ' + flag],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for('the window manager', lambda: os.path.exists(flag) or self.manager.poll() is not None)
            shutil.rmtree(ready, ignore_errors=True)
            check(self.manager.poll() is None, 'the window manager did not start')

    def launcher_ready(self):
        if self.bus.poll() is not None:
            raise Failure('at-spi-bus-launcher exited with %s' % self.bus.returncode)
        answer = subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
                                 '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.a11y.Bus'],
                                capture_output=True, text=True)
        return answer.returncode == 0 and 'boolean true' in answer.stdout

    def close(self):
        for process in (self.manager, self.bus, self.xvfb):
            if process is None:
                continue
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


# The main window's title: "<session> \u2014 Tessaro2".
MAIN_WINDOW = '(^| )Tessaro2$'
# A key for whichever window of the application has the keyboard (App.key's window).
ANY_WINDOW = object()


class App:
    """One run of the application with its own data folder."""

    def __init__(self, binary, home, args=(), log=None, extra=None):
        env = dict(os.environ, TESSARO2_AUDIO='null', QT_LINUX_ACCESSIBILITY_ALWAYS_ON='1',
                   QT_QPA_PLATFORM='xcb', QT_ACCESSIBILITY='1',
                   # The sanitizer build: Mesa's compiler is unloaded before the leak check
                   # runs, so its allocations cannot be told apart; the unit tests check ours.
                   ASAN_OPTIONS='detect_leaks=0')
        env.update(extra or {})
        # A home of its own, unless the caller placed the user's folders (HOME, XDG_*) instead.
        self.home = home if 'HOME' not in (extra or {}) else None
        if self.home:
            env['TESSARO2_HOME'] = home
        self.log = log or open(os.path.join(home, 'app.log'), 'ab')
        self.process = subprocess.Popen([binary, *args], env=env, stdout=self.log, stderr=self.log)
        self.root = None
        self.cache = {}
        _started.append(self)

    def application(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == 'Tessaro2':
                return app
        return None

    def on_bus(self):
        """Waits until the application answers on the accessibility bus. A sanitizer build
        starting beside other test runs can take a minute before its bridge registers; a
        timeout names the applications the bus did list."""
        try:
            found = wait_for('the application on the accessibility bus',
                             lambda: self.application() or self.process.poll() is not None, timeout=240)
        except Failure as failure:
            raise Failure('%s; the bus listed %r' % (failure, listed_applications()))
        if found is True:
            raise Failure('the application exited with %s before it answered on the accessibility bus'
                          % self.process.returncode)
        self.root = found
        return found

    def started(self):
        """Waits until the window answers on the accessibility bus with its transport."""
        self.on_bus()
        wait_for('the Play button', lambda: self.find('Play'))
        self.focus()
        return self

    def find(self, name, role=None, showing=False):
        """The first control with this accessible name (and role), breadth first; with
        `showing`, the first one on the screen. What was found is kept: a walk of the whole
        tree takes seconds on a busy machine, long enough to overshoot what a step waits for."""
        known = self.known(name, role, showing)
        if known is not None:
            return known
        queue = [self.root or self.application()]
        while queue:
            node = queue.pop(0)
            if node is None:
                continue
            if showing and node.getRoleName() != 'application' and \
                    not node.getState().contains(pyatspi.STATE_SHOWING):
                continue
            if node.name == name and (role is None or node.getRoleName() == role):
                self.cache[name, role] = node
                return node
            queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        return None

    def known(self, name, role=None, showing=False):
        """The control found before under this name, while it is still there."""
        node = self.cache.get((name, role))
        try:
            state = node.getState()
            if node.name == name and not state.contains(pyatspi.STATE_DEFUNCT) and \
                    (not showing or state.contains(pyatspi.STATE_SHOWING)):
                return node
        except Exception:
            pass
        return None

    def find_all(self, name, role=None):
        """Every showing control with this accessible name (and role), breadth first."""
        found, queue = [], [self.root or self.application()]
        while queue:
            node = queue.pop(0)
            if node is None or (node.getRoleName() != 'application' and not _has_state(node, pyatspi.STATE_SHOWING)):
                continue
            if node.name == name and (role is None or node.getRoleName() == role):
                found.append(node)
            queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        return found

    def enabled(self, name):
        node = self.find(name)
        return node is not None and node.getState().contains(pyatspi.STATE_ENABLED)

    def description(self, name):
        node = self.find(name)
        return node.description if node is not None else None

    def centre(self, name, role=None):
        """The middle of the control, once it shows and has stopped moving."""
        node = wait_for('"%s" on the screen' % name, lambda: self.find(name, role, showing=True))
        x, y, w, h = settled_extents(node, '"%s"' % name)
        return x + w // 2, y + h // 2

    def windows(self):
        """The application's windows and dialogs on the screen."""
        root = self.root or self.application()
        shown = (root.getChildAtIndex(i) for i in range(root.childCount if root else 0))
        return [w for w in shown if _has_state(w, pyatspi.STATE_SHOWING)]

    def window(self, title=None):
        """The main window (title None), or the window or dialog of this title (a compiled
        pattern matches it), while it shows."""
        for w in self.windows():
            if title is None:
                if w.getRoleName() == 'frame' and re.search(MAIN_WINDOW, w.name or ''):
                    return w
            elif w.name == title if isinstance(title, str) else title.search(w.name or ''):
                return w
        return None

    def focused(self):
        """The control that has the keyboard in the application's windows, or None."""
        queue = list(self.windows())
        while queue:
            node = queue.pop(0)
            if not _has_state(node, pyatspi.STATE_SHOWING):
                continue
            if _has_state(node, pyatspi.STATE_FOCUSED):
                return node
            queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        return None

    def describe(self):
        """What was on the screen and where the keyboard was, in one paragraph."""
        said = []
        if self.process.poll() is not None:
            said.append('the application had exited with %s' % self.process.returncode)
        try:
            shown = ['%s "%s"%s' % (w.getRoleName(), w.name, ' (active)' if _has_state(w, pyatspi.STATE_ACTIVE) else '')
                     for w in self.windows()]
            said.append('on the screen: ' + (', '.join(shown) or 'no window of the application'))
            node = self.focused()
            said.append('the keyboard: ' + ('%s "%s" in "%s"' % (node.getRoleName(), node.name, top_window(node).name)
                                            if node is not None else 'on no control of the application'))
            message = self.description('Message')
            if message:
                said.append('the status line: "%s"' % message.replace('\n', ' / '))
        except Exception as error:  # the bus did not answer, or the application is gone
            said.append('the accessibility bus did not answer: %s' % error)
        focus = x_focus()
        said.append("the X server's keyboard: " + ('window %#x "%s"' % focus if focus else 'the root window'))
        return '; '.join(said)

    def x_windows(self):
        """The X windows of the application's process."""
        found = subprocess.run(['xdotool', 'search', '--pid', str(self.process.pid)], capture_output=True, text=True)
        return {int(window) for window in found.stdout.split()}

    def keyboard_in(self, window):
        """Whether `window` (an accessible window or dialog) has the keyboard: the active one
        for the application, with the X server's keyboard on a window of the application (a
        window's accessible name need not be its title, so the X server's is not matched by
        name: the application makes a window active only once the X server told it that the
        window has the keyboard)."""
        if not _has_state(window, pyatspi.STATE_ACTIVE):
            return False
        focus = x_focus()
        return focus is not None and focus[0] in self.x_windows()

    def holds_keyboard(self, node):
        """Whether `node` is focused in a window that has the keyboard."""
        return _has_state(node, pyatspi.STATE_FOCUSED) and self.keyboard_in(top_window(node))

    def focus(self):
        """Gives the window the keyboard (there is no window manager to do it)."""
        windows = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', MAIN_WINDOW],
                                 capture_output=True, text=True).stdout.split()
        if not windows:
            raise Failure('no visible Tessaro2 window')
        _xdotool('windowfocus', '--sync', windows[0])

    def keyboard_target(self, into=None, window=None):
        """Waits until what is to take a key holds the keyboard: the control `into` (a name, a
        (name, role) pair or a node), else the window or dialog titled `window`, else the main
        window. Returns it."""
        if into is not None:
            if not isinstance(into, (str, tuple)):
                return wait_for('"%s" to hold the keyboard' % into.name,
                                lambda: into if self.holds_keyboard(into) else None)
            name, role = into if isinstance(into, tuple) else (into, None)

            def holder():
                known = self.known(name, role, showing=True)
                candidates = [known] if self.holds_keyboard(known) else self.find_all(name, role)
                return next((node for node in candidates if self.holds_keyboard(node)), None)
            return wait_for('"%s" to hold the keyboard' % name, holder)
        if window is ANY_WINDOW:
            return wait_for('a window of the application to have the keyboard',
                            lambda: next((w for w in self.windows() if self.keyboard_in(w)), None))
        what = 'the main window' if window is None else 'the window "%s"' % getattr(window, 'pattern', window)
        return wait_for(what + ' to have the keyboard', lambda: (lambda w: w if self.keyboard_in(w) else None)(
            self.window(window)))

    def menu_key(self, *keys):
        """Keys for a popup menu (a context menu), once it has grabbed the keyboard: the
        accessibility bus does not list it, and while it shows it takes every key."""
        wait_for('the menu to grab the keyboard', keyboard_grabbed, timeout=30)
        _keys(*keys)

    def key(self, *keys, into=None, window=None):
        """Presses the keys once what is to take them holds the keyboard (see keyboard_target)."""
        self.keyboard_target(into, window)
        _keys(*keys)

    def press(self, name, *keys, role=None):
        """Presses the keys on the control `name` once it holds the keyboard."""
        self.key(*keys, into=(name, role))

    def key_down(self, key, into=None, window=None):
        """Holds a key down (on what is to take it, as key does) until key_up."""
        self.keyboard_target(into, window)
        _xdotool('keydown', key)

    def key_up(self, key):
        _xdotool('keyup', key, gesture_goes_on=True)

    def type(self, text, into=None, window=None, delay=20):
        """Types `text` a key at a time, as a user would, once `into` (a text field) or the
        window holds the keyboard."""
        self.keyboard_target(into, window)
        _xdotool('type', '--delay', delay, text)

    def click(self, name, role=None, button=1):
        click_visible(self, name, role, button)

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


def window_box(pattern='(^| )Tessaro2$'):
    """The first visible window whose title matches `pattern`: x, y, width and height in
    device pixels, or None."""
    found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', pattern],
                           capture_output=True, text=True).stdout.split()
    if not found:
        return None
    shape = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', found[0]], capture_output=True, text=True,
                           check=True).stdout
    values = dict(line.split('=', 1) for line in shape.split() if '=' in line)
    return int(values['X']), int(values['Y']), int(values['WIDTH']), int(values['HEIGHT'])


def window_id(pattern):
    """The first visible window whose title matches `pattern`, or None."""
    found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', pattern],
                           capture_output=True, text=True).stdout.split()
    return int(found[0]) if found else None


def windows_shown():
    """The application's windows on the screen, menus included, by their X window ids."""
    return set(subprocess.run(['xdotool', 'search', '--onlyvisible', '--class', 'Tessaro2'],
                              capture_output=True, text=True).stdout.split())


def _xlib():
    """libX11 through ctypes, declared for the few calls the driver makes."""
    import ctypes
    x11 = ctypes.CDLL('libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
        [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
    x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                          ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                          ctypes.POINTER(ctypes.c_ulong)]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                               ctypes.POINTER(ctypes.c_uint)]
    return x11


@contextlib.contextmanager
def _x_display():
    """libX11 (see _xlib) and a connection to the X server, closed after use."""
    x11 = _xlib()
    display = x11.XOpenDisplay(None)
    check(display, 'the X server did not answer')
    try:
        yield x11, display
    finally:
        x11.XCloseDisplay(display)


def close_window(window):
    """Asks a window to close as a window manager does when its close button is clicked: the
    WM_DELETE_WINDOW message of the window-manager protocol."""
    import ctypes
    x11 = _xlib()

    class ClientMessage(ctypes.Structure):
        _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                    ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                    ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [('xclient', ClientMessage), ('pad', ctypes.c_long * 24)]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    display = x11.XOpenDisplay(None)
    check(display, 'the X server did not answer')
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b'WM_PROTOCOLS', 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def _frame_extents(x11, display, window):
    """The extents of the frame the window manager drew around the window (left, right, top,
    bottom), or None while it drew none."""
    import ctypes
    kind, size, count, left = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    status = x11.XGetWindowProperty(display, window, x11.XInternAtom(display, b'_NET_FRAME_EXTENTS', 0), 0, 4, 0,
                                    6,  # XA_CARDINAL
                                    ctypes.byref(kind), ctypes.byref(size), ctypes.byref(count),
                                    ctypes.byref(left), ctypes.byref(data))
    if status != 0 or not data.value:
        return None
    extents = tuple(ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[:count.value])
    x11.XFree(data)
    return extents if len(extents) == 4 else None


def _geometry(x11, display, window):
    """The window's box in its parent (x, y, width, height, border), or None once it is gone."""
    import ctypes
    root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
    width, height, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    if not x11.XGetGeometry(display, window, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                            ctypes.byref(width), ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth)):
        return None
    return x.value, y.value, width.value, height.value, border.value


def title_bar(window):
    """Where the window manager draws the window's title bar: its right end and its middle
    (x, y) on the screen, or None while the window has none (unmanaged, or unmapped). The
    window's own place is asked of the X server: xdotool's answer for a window in a frame is
    off by the frame's border."""
    import ctypes
    with _x_display() as (x11, display):
        extents = _frame_extents(x11, display, window)
        if extents is None or extents[2] <= 0:
            return None
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        if not x11.XTranslateCoordinates(display, window, x11.XDefaultRootWindow(display), 0, 0, ctypes.byref(x),
                                         ctypes.byref(y), ctypes.byref(child)):
            return None
        box = _geometry(x11, display, window)
        if box is None:
            return None
        return x.value + box[2] + extents[1], y.value - extents[2] // 2


def frame_of(window):
    """The frame the window manager put the window in, title bar included: its box on the
    screen (x, y, width, height) and the frame's extents (left, right, top, bottom), or None
    while the window is in no frame (unmanaged, unmapped, or not yet taken in)."""
    import ctypes
    with _x_display() as (x11, display):
        extents = _frame_extents(x11, display, window)
        if extents is None:
            return None
        root = x11.XDefaultRootWindow(display)
        # The frame is the window's ancestor that the root holds.
        frame = window
        while True:
            top, parent, children, number = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
            if not x11.XQueryTree(display, frame, ctypes.byref(top), ctypes.byref(parent), ctypes.byref(children),
                                  ctypes.byref(number)):
                return None
            if children.value:
                x11.XFree(children)
            if parent.value == root:
                break
            frame = parent.value
        box = _geometry(x11, display, frame) if frame != window else None
        if box is None:
            return None
        x, y, width, height, border = box
        return (x, y, width + 2 * border, height + 2 * border), extents


def click_close_button(window):
    """Clicks the close button the window manager draws on the window's title bar (openbox's
    default layout puts it at the right end); fails when the window has no title bar on the
    screen (a window left unmapped shows none)."""
    right, middle = wait_for('the title bar of the window %#x' % window, lambda: title_bar(window), timeout=30)
    _pointer_click(right - 11, middle)


def screen_pixels(box):
    """The screen's pixels inside box (x, y, width, height), as raw RGB bytes."""
    x, y, w, h = box
    return subprocess.run(['import', '-window', 'root', '-crop', '%dx%d+%d+%d' % (w, h, x, y), '+repage', 'rgb:-'],
                          capture_output=True, check=True, timeout=60).stdout


def window_title():
    """The title of the application's window ("<session> \u2014 Tessaro2"), or None."""
    found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '(^| )Tessaro2$'],
                           capture_output=True, text=True).stdout.split()
    if not found:
        return None
    return subprocess.run(['xdotool', 'getwindowname', found[0]], capture_output=True, text=True).stdout.strip()


def returning_user(home):
    """Marks `home` as a user's who launched before: the application opens a plain new
    session rather than waiting on the first launch's new-session form."""
    os.makedirs(os.path.join(home, 'Library', 'Preferences'), exist_ok=True)
    with open(os.path.join(home, 'Library', 'Preferences', 'Defaults.json'), 'w') as f:
        json.dump({'HasLaunchedOnce': True}, f)
    return home


def set_defaults(home, values):
    """Adds `values` to the settings of `home` (returning_user wrote them), read at launch."""
    path = os.path.join(home, 'Library', 'Preferences', 'Defaults.json')
    with open(path) as f:
        settings = json.load(f)
    settings.update(values)
    with open(path, 'w') as f:
        json.dump(settings, f)


def loopback_server(handler):
    """An HTTP server for the fake of an online service (`handler`, a BaseHTTPRequestHandler),
    on a free port of the loopback, answering each request on a thread of its own until its
    shutdown()."""
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def saved_session(documents, title):
    """A session folder of its own in `documents`, empty, as a save leaves it."""
    folder = os.path.join(documents, title + '.vtpr')
    os.makedirs(folder)
    files = {'Session.json': {'Title': title, 'SampleRate': 44100, 'SampleFormat': 16, 'Tempo': 120.0,
                              'Quantization': 0, 'TimeSignature': {'Beats': 4, 'Duration': 4},
                              'CreationDate': '2020-01-01T00:00:00Z', 'UUID': 'saved-session-' + title},
             'Tracks.json': [], 'Buses.json': [], 'Automation.json': []}
    for name, content in files.items():
        with open(os.path.join(folder, name), 'w') as f:
            json.dump(content, f)
    return folder


def session_folder(home):
    return last_session(os.path.join(home, 'Library', 'Preferences'))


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


def sanitizer_quiet(app):
    """Fails with the end of the log when the sanitizer build reported anything."""
    app.log.flush()
    with open(app.log.name, 'rb') as f:
        text = f.read().decode(errors='replace')
    check('AddressSanitizer' not in text and 'runtime error' not in text, 'the sanitizer spoke:\n' + text[-4000:])


def record_for(app, seconds):
    """Arms recording with R and waits until the clock shows `seconds` of the take."""
    check(app.enabled('Record'), 'Record is not enabled')
    app.key('r')
    wait_for('recording to start', lambda: not app.enabled('Record'))
    wait_for('%g s recorded' % seconds, lambda: (app.seconds_shown() or 0) >= seconds, timeout=120)


def saved_take_files(app):
    """How many take files the current session's saved file names; None when it cannot be read
    (no home of the application's own, or the file is being written)."""
    try:
        folder = session_folder(app.home) if app.home else None
        if not folder:
            return None
        with open(os.path.join(folder, 'Tracks.json')) as f:
            tracks = json.load(f)
    except (OSError, ValueError):
        return None
    return sum(len(segment.get('Files', [])) for track in tracks for segment in track.get('Segments', []))


def take_saved(app, before):
    """Waits until a stopped take is saved: the transport stopped and the session's file naming
    more take files than `before` (saved_take_files before recording). The transport stops at
    once; the take is written in the background under an "Optimizing..." overlay that takes
    every click and key until the session is saved, so one sent the moment Record comes back
    can land on it."""
    wait_for('the take saved', lambda: app.enabled('Record') and not app.enabled('Stop')
             and (app.home is None or (saved_take_files(app) or 0) > before), timeout=120)


def record_take(app, seconds):
    """Records `seconds` with R, stops with Space and waits until the take is saved."""
    before = saved_take_files(app) or 0
    record_for(app, seconds)
    app.key('space')
    take_saved(app, before)


def device_refused(app):
    """The status line's word that the sound device asked for could not be opened, naming it
    and what the application plays on instead; None while it says no such thing."""
    message = app.description('Message') or ''
    return next((line for line in message.split('\n') if line.startswith('The sound device asked for')), None)


def on_device(app, what, opened, timeout=120):
    """Waits until `opened()` answers (the device's own sign: its JACK client listed ...), and
    returns that answer; fails with the application's own words as soon as it says the device
    asked for could not be opened."""
    def told():
        refused = device_refused(app)
        if refused:
            return 'refused', refused
        answer = opened()
        return ('opened', answer) if answer else None
    kind, said = wait_for(what, told, timeout=timeout)
    check(kind == 'opened', 'the application did not open the sound device asked for; it says: "%s"' % said)
    return said


def jack_clients():
    """The clients with ports on the JACK server this process is pointed at, as another
    program lists them."""
    ports = subprocess.run(['jack_lsp'], check=True, capture_output=True, text=True).stdout.splitlines()
    return {port.split(':')[0] for port in ports if ':' in port}


def on_jack_server():
    """Points this process (and the programs it starts) at the jackd fixture's server, and
    waits until the server holds no client but its own: the scenario before may have ended
    just now, and a server on a loaded machine takes its time to drop the clients of a
    process that has gone. Returns the server's name."""
    server = os.environ.get('TESSARO2_JACK_SERVER')
    check(server, 'TESSARO2_JACK_SERVER names no JACK server')
    os.environ['JACK_DEFAULT_SERVER'] = server
    os.environ['JACK_NO_START_SERVER'] = '1'
    wait_for('the JACK server clear of the clients of earlier programs', lambda: jack_clients() <= {'system'},
             describe=lambda: 'the server holds %r' % sorted(jack_clients()))
    return server


def space_plays_and_stops(app, while_playing=None, after=None):
    """Space plays (Stop comes on), `while_playing` runs when given, and Space stops again
    (Play back on, Stop off). `after` says what came before, for the waits' messages."""
    since = ' after ' + after if after else ''
    app.key('space')
    wait_for('playing' + since, lambda: app.enabled('Stop'))
    if while_playing:
        while_playing()
    app.key('space')
    wait_for('stopped' + since, lambda: app.enabled('Play') and not app.enabled('Stop'))


def add_midi_track(app):
    """A MIDI track from the Add menu, the menu gone again."""
    click_visible(app, 'Add', 'push button')
    click_visible(app, 'New Track', 'menu item')
    click_visible(app, 'MIDI', 'label')
    gone(app, 'MIDI', 'label')


def save_as_with_return(app, name):
    """Ctrl+S on an untitled session, the name typed into its prompt and Return."""
    app.focus()
    app.key('ctrl+s')
    wait_for('the name prompt', lambda: visible(app, 'Save As...', 'dialog'))
    app.type(name, into=('Save As...', 'text'), delay=50)
    app.press('Save As...', 'Return', role='text')
    gone(app, 'Save As...', 'dialog')


def journey(binary, home):
    """Play two seconds, stop, record three seconds from the null device, stop, quit:
    the session folder holds the take, and the next launch reopens it with it."""
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    space_plays_and_stops(app, lambda: wait_for(
        'two seconds played', lambda: (app.seconds_shown() or 0) >= 2.0, timeout=120))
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



# The first session, as a new user makes it -------------------------------------------

class Steps:
    """Names each step as it starts; a step that fails says which one it was and saves a
    frame grab of the whole screen at that moment, whose path goes to the test output."""

    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    def __call__(self, name):
        self.count += 1
        return _Step(self, self.count, name)

    def grab(self, number, name):
        os.makedirs(self.folder, exist_ok=True)
        path = os.path.join(self.folder, 'step-%02d-%s.png' % (number, ''.join(c if c.isalnum() else '-' for c in name)))
        subprocess.run(['import', '-window', 'root', path], stderr=subprocess.DEVNULL, timeout=60)
        return path


class _Step:
    def __init__(self, steps, number, name):
        self.steps, self.number, self.name = steps, number, name

    def __enter__(self):
        print('step %d: %s' % (self.number, self.name), flush=True)

    def __exit__(self, kind, value, trace):
        if kind is None:
            return False
        path = self.steps.grab(self.number, self.name)
        raise Failure('step %d (%s) failed: %s\n    frame grab: %s' % (self.number, self.name, value, path)) from value


def visible(app, name, role=None):
    return app.find(name, role, showing=True)


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def settled_extents(node, what, at=None, beside=False):
    """The node's extents once it shows and has stopped moving: the same in two polls 0.2 s
    apart, with its centre (or the point `at`, (dx, dy) from its top left corner) inside every
    control that holds it (`beside`: the point lies outside the node, on what surrounds it, and
    only the node's own place is waited for). A popover is laid out anew for the list it shows
    next, and a slow machine draws that after the accessibility bus already names the new rows;
    a click at the extents of that moment lands outside the popover and closes it."""
    def inside(box):
        x, y, w, h = box
        if beside:
            return w > 0 and h > 0
        cx, cy = (x + w // 2, y + h // 2) if at is None else (x + at[0], y + at[1])
        pane = node.parent
        while pane is not None and pane.getRoleName() not in ('frame', 'application'):
            px, py, pw, ph = extents(pane)
            if pw > 0 and ph > 0 and not (px <= cx < px + pw and py <= cy < py + ph):
                return False
            pane = pane.parent
        return w > 0 and h > 0 and (at is None or (0 <= at[0] < w and 0 <= at[1] < h))

    last = [None]

    def settled():
        box = extents(node)
        stable = box == last[0] and _has_state(node, pyatspi.STATE_SHOWING) and inside(box)
        last[0] = box
        return box if stable else None
    return wait_for(what + ' shown and settled', settled, timeout=30, interval=0.2)


def click_node(node, what=None, button=1, at=None, beside=False):
    """Clicks a control once it shows and has stopped moving: at its middle, or at the point
    `at`, (dx, dy) from its top left corner (`beside`: outside it, on what holds it). Returns
    the extents it clicked in."""
    box = settled_extents(node, what or '"%s"' % node.name, at, beside)
    x, y, w, h = box
    _pointer_click(*((x + w // 2, y + h // 2) if at is None else (x + at[0], y + at[1])), button)
    return box


def click_visible(app, name, role=None, button=1, at=None):
    """Clicks the control of this name (and role) on the screen, once it has stopped moving."""
    node = wait_for('"%s" on the screen' % name, lambda: visible(app, name, role))
    return click_node(node, '"%s"' % name, button, at)


def click_revealed(app, name, role=None):
    """Clicks a row of a scrolled list once the wheel has brought it into the list's view, as a
    user scrolls a popover's table down to a row below its fold. The view is the nearest
    enclosing control the row's centre lies outside of."""
    node = wait_for('"%s" on the screen' % name, lambda: visible(app, name, role))

    def clip():
        x, y, w, h = extents(node)
        pane = node.parent
        while pane is not None and pane.getRoleName() not in ('frame', 'application'):
            px, py, pw, ph = extents(pane)
            if not py <= y + h // 2 < py + ph:
                return (px, py, pw, ph), y + h // 2
            pane = pane.parent
        return None, y + h // 2
    for _ in range(40):
        pane, middle = clip()
        if pane is None:
            break
        px, py, pw, ph = pane
        wheel((px + pw // 2, py + ph // 2), 5 if middle >= py + ph else 4)
        try:
            wait_for('the list to scroll', lambda: clip()[1] != middle, timeout=5, describe=lambda: None)
        except Failure:  # at its end: the click below says whether the row is in view
            break
    click_node(node, '"%s"' % name)


def wheel(at, button, notches=1, holding=None):
    """Notches of the wheel with the pointer resting at `at` (button 4 up, 5 down), with a
    modifier key (`holding`, 'ctrl') held down meanwhile."""
    _xdotool('mousemove', *at)
    if holding:
        _xdotool('keydown', holding)
    try:
        for _ in range(notches):
            _xdotool('click', button, gesture_goes_on=bool(holding))
    finally:
        if holding:
            _xdotool('keyup', holding, gesture_goes_on=True)


def press_and_leave(node, what=None, away=(0, 200)):
    """Presses the left button on a control (once it shows and has stopped moving) and lets go
    of it off the control, `away` (dx, dy) from its middle: it takes the keyboard as a press
    does without being chosen."""
    x, y, w, h = settled_extents(node, what or '"%s"' % node.name)
    cx, cy = x + w // 2, y + h // 2
    _xdotool('mousemove', cx, cy, 'mousedown', 1, 'mousemove', cx + away[0], cy + h // 2 + away[1], 'mouseup', 1)


def gone(app, name, role=None):
    wait_for('"%s" to go' % name, lambda: visible(app, name, role) is None)


def dismiss_popover(app, name, role):
    """Closes the popover that shows this control with a click beside it, on the clock."""
    click_visible(app, 'Time', 'label')
    gone(app, name, role)


def focus_window(title):
    """Gives the keyboard to the window of this title (there is no window manager)."""
    windows = wait_for('the window "%s"' % title, lambda: subprocess.run(
        ['xdotool', 'search', '--onlyvisible', '--name', '^%s$' % title], capture_output=True,
        text=True).stdout.split())
    _xdotool('windowfocus', '--sync', windows[-1])


def quit_app(app):
    """Quits as the desktop does at logout (SIGTERM), wherever the keyboard is: the
    session is written, the application ends."""
    app.process.send_signal(signal.SIGTERM)
    check(app.wait_exit() == 0, 'quitting failed')


def segments(app):
    """The timeline's segments by name ("<lane> segment <n>"): their screen boxes and the
    times they cover, as the timeline reports them."""
    canvas = app.find('Timeline', 'canvas')
    found = {}
    for i in range(canvas.childCount if canvas else 0):
        child = canvas.getChildAtIndex(i)
        words = (child.description or '0 s to 0 s').split()  # "<start> s to <end> s"
        found[child.name] = (extents(child), float(words[0]), float(words[3]))
    return found


def segment_node(app, name):
    """The timeline's accessible child for the segment of this name, once it is listed."""
    def find():
        canvas = app.find('Timeline', 'canvas')
        children = (canvas.getChildAtIndex(i) for i in range(canvas.childCount if canvas else 0))
        return next((child for child in children if child.name == name), None)
    return wait_for(name + ' on the timeline', find)


def settled(app, name):
    """A segment once it stays where it is for half a second (after a slide or a scroll)."""
    last = [None]

    def still():
        now = segments(app)[name]
        same, last[0] = now == last[0], now
        time.sleep(0.5)
        return now if same else None
    return wait_for(name + ' to rest', still)


def tap(app, name):
    """A click on a segment, once it rests: it selects the segment's track."""
    settled(app, name)
    click_node(segment_node(app, name), name)


def selected(app, name):
    node = app.find('Timeline', 'canvas')
    for i in range(node.childCount if node else 0):
        child = node.getChildAtIndex(i)
        if child.name == name:
            return child.getState().contains(pyatspi.STATE_SELECTED)
    return False


def tab_to(app, name, role=None, tabs=60):
    """Tabs until the control has the keyboard, as a keyboard user does. Each Tab is given
    time to land before the next: Tabs sent faster than a busy application handles them
    skip past the control."""
    def has_focus():
        node = app.find(name, role)
        return node is not None and node.getState().contains(pyatspi.STATE_FOCUSED)
    for _ in range(tabs):
        if has_focus():
            return
        app.key('Tab')
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline and not has_focus():
            time.sleep(0.05)
    wait_for('"%s" focused by Tab' % name, has_focus, timeout=10)


def has_focus(app, name, role=None):
    """Whether the control of this name holds the keyboard: its focused state on the bus."""
    node = app.find(name, role)
    try:
        return node is not None and node.getState().contains(pyatspi.STATE_FOCUSED)
    except Exception:  # it went while it was read
        return False


def keyboard_holder(app):
    """What holds the keyboard, in words: the focused control's name and role, or nothing."""
    queue = [app.root or app.application()]
    while queue:
        node = queue.pop(0)
        try:
            state = node.getState()
            if node.getRoleName() != 'application' and not state.contains(pyatspi.STATE_SHOWING):
                continue
            if state.contains(pyatspi.STATE_FOCUSED):
                return '"%s" (%s)' % (node.name, node.getRoleName())
            queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        except Exception:  # the tree changes while it is read
            continue
    return 'nothing'


def wait_focused(app, name, role=None, timeout=30):
    """Waits until the control of this name holds the keyboard, as a user waits to see it;
    the failure names what holds it instead."""
    try:
        wait_for('"%s" to hold the keyboard' % name, lambda: has_focus(app, name, role), timeout=timeout)
    except Failure:
        raise Failure('"%s" does not hold the keyboard: %s does' % (name, keyboard_holder(app)))


def select_segment(app, name):
    """Holds the button on a segment of the selected track until it is selected (half a
    second). A hold that lasts past a second opens the edit menu too; Escape closes it."""
    (x, y, w, h), _, _ = settled(app, name)
    drag([(x + w // 2, y + h // 2)] * 2, hold=0.7)
    wait_for(name + ' selected', lambda: selected(app, name))
    if visible(app, 'Delete Segment', 'push button'):
        app.key('Escape')
        gone(app, 'Delete Segment', 'push button')


def value(node):
    return node.queryValue().currentValue


def drag(points, hold=0.0, until=None, step=0.05):
    """Presses the left button at the first point, moves through the others (`step` seconds
    apart, as a hand moves), releases. With `until`, the button stays down until the
    application shows what the press did (a busy machine may take longer than any fixed hold
    to handle the press)."""
    x, y = points[0]
    _xdotool('mousemove', x, y, 'mousedown', 1)
    time.sleep(hold)
    if until is not None:
        wait_for('the press to be taken', until, timeout=30, interval=0.05)
    for x, y in points[1:]:
        _xdotool('mousemove', x, y, gesture_goes_on=True)
        time.sleep(step)
    _xdotool('mouseup', 1, gesture_goes_on=True)


def probe(path, entries):
    """What ffprobe reads of an audio file's first stream and its format."""
    out = subprocess.run(['ffprobe', '-v', 'error', '-show_entries', entries, '-of', 'json', path],
                         capture_output=True, text=True, check=True).stdout
    data = json.loads(out)
    return data['streams'][0], data['format']


def pcm(path):
    """Every sample of an audio file, decoded by ffmpeg to 32-bit float."""
    return subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-f', 'f32le', '-'], capture_output=True,
                          check=True).stdout


def export_to_documents(app, format_row, keyboard):
    """The export form from the session menu's row (or Ctrl+E), a format, Documents, Export."""
    if keyboard:
        app.focus()
        app.key('ctrl+e')
    else:
        click_visible(app, 'Session', 'push button')
        click_visible(app, 'Export', 'menu item')
    click_visible(app, 'Format', 'label')
    click_visible(app, format_row, 'label')
    wait_for('the form again', lambda: visible(app, 'Destination', 'label'))
    click_visible(app, 'Destination', 'label')
    click_visible(app, 'Documents', 'label')
    wait_for('the form again', lambda: visible(app, 'Destination', 'label'))
    if keyboard:
        app.key('ctrl+Return', window='Export')
    else:
        click_visible(app, 'Export', 'push button')
    wait_for('"Export Done"', lambda: visible(app, 'Export Done', 'dialog'), timeout=300)
    click_visible(app, 'OK', 'push button')
    gone(app, 'Export Done', 'dialog')


def exported(documents, extension, besides=()):
    """The one file with this extension the export put into Documents."""
    found = [os.path.join(documents, n) for n in os.listdir(documents) if n.endswith(extension)]
    found = [f for f in found if f not in besides]
    check(len(found) == 1, 'expected one %s export in Documents, found %r' % (extension, found))
    return found[0]


def make_source(path):
    """A stereo WAV of 6 s at 48 kHz with a different tone on each side."""
    subprocess.run(['ffmpeg', '-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
                    'aevalsrc=0.3*sin(2*PI*330*t)|0.3*sin(2*PI*550*t):s=48000:d=6', '-c:a', 'pcm_s16le', path],
                   check=True)


def last_session(preferences):
    """The session folder the application stored as the one to reopen."""
    with open(os.path.join(preferences, 'Defaults.json')) as f:
        url = json.load(f).get('LastSessionURL')
    return urllib.parse.unquote(urllib.parse.urlparse(url).path).rstrip('/') if url else None


def session_files(folder):
    with open(os.path.join(folder, 'Tracks.json')) as f:
        tracks = json.load(f)
    with open(os.path.join(folder, 'Session.json')) as f:
        session = json.load(f)
    return session, tracks


# The bus the first session adds: a new session holds REVERB (bus1-2) and DELAY (bus3-4).
# Its routing name is what the session files keep; the screens name it Bus 3.
NEW_BUS = 'bus5-6'
NEW_BUS_SHOWN = 'Bus 3'
# The effect plug-ins' titles, as the effect list and a bus's effects show them.
REVERB_TITLE = 'HALDEN FX'
DELAY_TITLE = 'DELAY FX'


def bus_effects_show_reverb(app):
    """A bus's effects screen, the list of plug-ins gone, shows the reverb."""
    return visible(app, REVERB_TITLE, 'label') and not visible(app, DELAY_TITLE, 'label')


def first_session(binary, renderer, home, frames):
    """A new user's first session, from the new-session form to the exported files, then a
    second launch that reopens it and is handed a session package. Everything is done by
    clicks and keys on controls found by their accessible names."""
    user = os.path.join(home, 'user')
    places = {'HOME': user, 'XDG_CONFIG_HOME': os.path.join(user, '.config'),
              'XDG_DATA_HOME': os.path.join(user, '.local', 'share'), 'XDG_CACHE_HOME': os.path.join(user, '.cache'),
              'XDG_STATE_HOME': os.path.join(user, '.local', 'state'), 'TMPDIR': os.path.join(home, 'tmp'),
              'XDG_RUNTIME_DIR': os.path.join(home, 'run'), 'TESSARO2_NULL_INPUT': 'tone'}
    for folder in places.values():
        if folder.startswith('/'):
            os.makedirs(folder, mode=0o700, exist_ok=True)
    documents = os.path.join(user, 'Documents', 'Tessaro2')
    os.makedirs(documents)
    source = os.path.join(documents, 'Stereo Loop.wav')
    make_source(source)
    step = Steps(frames)

    app = App(binary, home, extra=places)
    with step('the new-session form at the first launch'):
        app.on_bus()
        click_visible(app, 'Name', 'text')
        app.press('Name', 'ctrl+a', role='text')
        app.type('First Song', into=('Name', 'text'))
        click_visible(app, 'Sample Rate', 'menu item')
        click_visible(app, '48000 Hz', 'label')
        wait_for('the form with 48000 Hz', lambda: visible(app, '48000', 'label'))
        click_visible(app, 'Create', 'label')
        gone(app, 'Create', 'label')
        wait_for('the session', lambda: app.enabled('Play'))
        preferences = os.path.join(places['XDG_CONFIG_HOME'], 'Tessaro2')
        folder = wait_for('the session folder', lambda: last_session(preferences))
        check(os.path.dirname(folder) == documents, 'the session is not in Documents: ' + folder)
        session = session_files(folder)[0]
        check(session['Title'] == 'First Song' and session['SampleRate'] == 48000, 'the session: %r' % session)

    with step('import a stereo WAV from the Documents browser'):
        click_visible(app, 'Add', 'push button')
        click_visible(app, 'Documents', 'menu item')
        click_visible(app, 'Stereo Loop.wav', 'label')
        wait_for('the imported segment', lambda: 'Track 2 segment 1' in segments(app), timeout=120)
        dismiss_popover(app, 'Stereo Loop.wav', 'label')

    with step('record five seconds into the armed mic track'):
        app.focus()
        app.key('Home')
        check(app.enabled('Record'), 'Record is not enabled')
        app.key('r')
        # As a user does: five seconds by the wall clock, then Space. (The position
        # display's text reaches the driver late on a busy machine; waiting on it would
        # overshoot by many seconds.)
        time.sleep(5)
        app.key('space')
        wait_for('the take saved', lambda: app.enabled('Record') and not app.enabled('Stop'), timeout=120)
        wait_for('the take on the timeline', lambda: 'Track 1 segment 1' in segments(app))

    with step('trim the start of the imported segment by dragging its corner'):
        tap(app, 'Track 2 segment 1')  # selects its track; the track's strip slides in
        select_segment(app, 'Track 2 segment 1')
        (x, y, w, h), start, end = settled(app, 'Track 2 segment 1')
        per_second = w / (end - start)
        # The lower left knob is centred on the frame's corner; held a moment, as a hand
        # holds it, then dragged right by two seconds' worth.
        corner = (x, y + h)
        drag([corner] + [(x + round(2.0 * per_second * k / 4), y + h) for k in range(1, 5)], hold=0.3)
        _, start, end = wait_for('the trimmed import', lambda: next(
            (found for found in [segments(app)['Track 2 segment 1']] if found[1] > 1.9), None))
        check(abs(start - 2.0) <= 1.5 / per_second and abs(end - 6.0) < 1e-3,
              'the import covers %.3f to %.3f s' % (start, end))
        trim = (start, end)

    with step('split the take at the playhead with Ctrl+T'):
        tap(app, 'Track 1 segment 1')
        app.key('Home', 'Right')
        wait_for('the playhead at 2 s', lambda: abs((app.seconds_shown() or 0) - 2.0) < 0.01)
        app.key('ctrl+t')
        wait_for('two parts of the take', lambda: 'Track 1 segment 2' in segments(app))
        parts = sorted(times for name, (_, *times) in segments(app).items() if name.startswith('Track 1 '))
        check(len(parts) == 2 and abs(parts[0][1] - 2.0) < 1e-3 and abs(parts[1][0] - 2.0) < 1e-3,
              'the split is not at the playhead: %r' % parts)

    with step('add a bus with a reverb from the buses screen of the settings'):
        click_visible(app, 'Settings', 'push button')
        click_revealed(app, 'Buses', 'label')
        click_revealed(app, 'Add Bus')
        wait_for('the new bus', lambda: visible(app, NEW_BUS_SHOWN, 'label'))
        click_revealed(app, NEW_BUS_SHOWN, 'label')
        click_revealed(app, 'Add Effect')
        click_visible(app, REVERB_TITLE, 'label')
        wait_for('the reverb on the bus', lambda: bus_effects_show_reverb(app))
        # Escape closes the popover wherever the pushed screens left the keyboard.
        app.key('Escape')
        gone(app, REVERB_TITLE, 'label')

    with step('a send from the mic track to the new bus'):
        app.focus()
        app.key('ctrl+m')
        click_visible(app, 'Output and sends TRACK 1', 'push button')
        click_visible(app, 'Add Send', 'push button')
        click_visible(app, NEW_BUS_SHOWN, 'label')
        knob = wait_for('the send level', lambda: visible(app, 'Send level ' + NEW_BUS_SHOWN, 'dial'))
        before = value(knob)
        click_visible(app, 'Send level ' + NEW_BUS_SHOWN, 'dial')
        app.press('Send level ' + NEW_BUS_SHOWN, 'Up', 'Up', 'Up', role='dial')
        wait_for('the send level to rise', lambda: value(knob) > before)
        app.key('Escape')
        gone(app, 'Send level ' + NEW_BUS_SHOWN, 'dial')

    with step('move a fader'):
        fader = wait_for('the fader', lambda: visible(app, 'Volume TRACK 1', 'slider'))
        before = value(fader)
        x, y, w, h = extents(fader)
        # A drag of the thumb down, then the keys take it further.
        drag([(x + w // 2, y + h // 2), (x + w // 2, y + h // 2 + 20)], hold=0.1)
        app.press('Volume TRACK 1', 'Down', 'Down', role='slider')
        wait_for('the fader to move', lambda: value(fader) < before)
        app.key('ctrl+m')
        wait_for('the timeline', lambda: app.find('Timeline', 'canvas'))

    with step('play'):
        app.focus()
        app.key('Home')
        space_plays_and_stops(app, lambda: wait_for(
            'two seconds played', lambda: (app.seconds_shown() or 0) >= 2.0, timeout=120))

    with step('export MP3 into Documents from the session menu'):
        export_to_documents(app, 'MP3', keyboard=False)
        mp3 = exported(documents, '.mp3')

    with step('export WAV into Documents with Ctrl+E'):
        export_to_documents(app, 'WAV (lpcm)', keyboard=True)
        wav = exported(documents, '.wav', besides=[source])

    with step('quit with Ctrl+Q'):
        app.focus()
        app.key('ctrl+q')
        check(app.wait_exit() == 0, 'quitting failed')

    with step('the exports, read back from outside'):
        session, tracks = session_files(folder)
        ends = [s['Range']['Location'] + s['Range']['Duration'] for t in tracks for s in t.get('Segments', [])]
        length = max(ends)
        for name in (mp3, wav):
            stream, form = probe(name, 'stream=sample_rate,channels:format=duration')
            check(int(stream['sample_rate']) == 48000 and stream['channels'] == 2, '%s: %r' % (name, stream))
            # Whole render chunks (at most 1024 frames) past the end; MP3 adds its frame padding.
            check(length - 0.01 <= float(form['duration']) <= length + 0.1, '%s lasts %s s, the session %.3f s'
                  % (name, form['duration'], length))
        render = os.path.join(home, 'offline.wav')
        subprocess.run([renderer, folder, render], check=True, env=dict(os.environ, **places))
        export, offline = pcm(wav), pcm(render)
        check(len(export) == len(offline), 'the export holds %d bytes, the offline render %d'
              % (len(export), len(offline)))
        check(export == offline, 'the export differs from the offline render of the saved session')
        check(any(export[i:i + 4] != b'\0\0\0\0' for i in range(0, len(export), 4 * 4801)),
              'the export is silent')

    with step('the session folder holds every change'):
        mic, loop = tracks[0], tracks[1]
        check(len(mic['Segments']) == 2, 'the take is not split in the saved session')
        saved = loop['Segments'][0]['Range'] if len(loop['Segments']) == 1 else {}
        check(abs(saved.get('Location', -1) - trim[0]) < 1e-3
              and abs(saved.get('Location', -1) + saved.get('Duration', 0) - trim[1]) < 1e-3,
              'the trim of the import was not saved: %r' % loop['Segments'])
        # A track's mixing is kept with the buses', under its routing name.
        with open(os.path.join(folder, 'Buses.json')) as f:
            mixing = {bus['Name']: bus for bus in json.load(f)}
        inserts = mixing.get(NEW_BUS, {}).get('Inserts', [])
        check([(i['Name'], i['PluginName']) for i in inserts] == [('vornak_reverb-' + NEW_BUS, 'vornak_reverb')]
              and mixing[NEW_BUS].get('Output') == 'output', 'the new bus was not saved: %r' % mixing.get(NEW_BUS))
        sends = mixing[mic['Name']].get('Sends', [])
        check(any(send['Bus'] == NEW_BUS and send['Volume'] > 0.5 for send in sends),
              'the send to the new bus was not saved: %r' % sends)
        check(mixing[mic['Name']]['Volume'] < 1.0, 'the fader move was not saved')

    with step('a second launch reopens the session; a package is handed to it'):
        again = App(binary, home, extra=places, log=app.log).started()
        wait_for('the session', lambda: again.enabled('Play'))
        wait_for('the reopened timeline', lambda: {'Track 1 segment 2', 'Track 2 segment 1'} <= set(segments(again)))
        click_visible(again, 'Settings', 'push button')
        click_revealed(again, 'Buses', 'label')
        click_revealed(again, NEW_BUS_SHOWN, 'label')
        wait_for('the reopened bus with its reverb', lambda: bus_effects_show_reverb(again))
        again.key('Escape')
        gone(again, REVERB_TITLE, 'label')
        package = os.path.join(home, 'Shared.vtq')
        subprocess.run(['zip', '-q', '-j', package, *[os.path.join(folder, n) for n in os.listdir(folder)]],
                       check=True)
        handed = App(binary, home, [package], log=app.log, extra=places)
        check(handed.wait_exit(60) == 0, 'the launch with the package did not end at once')
        opened = os.path.join(documents, 'Shared.vtpr', 'Tracks.json')
        wait_for('the package opened by the running instance', lambda: os.path.exists(opened))
        wait_for('the "Saved" alert', lambda: visible(again, 'OK', 'push button'))
        click_visible(again, 'OK', 'push button')
        again.focus()
        again.key('ctrl+q')
        check(again.wait_exit() == 0, 'quitting the second launch failed')
        check(os.path.exists(package), 'the handed package was removed')


# Made by the X server and the buses, not by the application. Besides these, libjack
# keeps its metadata store in /dev/shm/jack_db-<uid> once any program asks whether a
# JACK server runs (the application asks at launch): the system's, not the user's data.
INFRASTRUCTURE = ('.X11-unix', '.ICE-unix', '.XIM-unix', '.font-unix', '.Test-unix')
# Where programs write besides their home; each is a fresh tmpfs for the first session.
PRIVATE = ('/tmp', '/var/tmp', '/dev/shm', '/root')


def written_outside(allowed):
    """Files under the private folders outside `allowed`."""
    found = []
    for top in PRIVATE:
        for folder, dirs, files in os.walk(top):
            if any(folder == a or folder.startswith(a + '/') for a in allowed):
                dirs[:] = []
                continue
            dirs[:] = [d for d in dirs if not (folder == '/tmp' and d in INFRASTRUCTURE)
                       and not (folder == '/dev/shm' and d.startswith('jack_db-'))]
            found += [os.path.join(folder, f) for f in files
                      if not (folder == '/tmp' and f.startswith('.X') and f.endswith('-lock'))]
    return found


def run_first_session(binary, renderer):
    """first_session in a mount namespace of its own, with fresh, private /tmp, /var/tmp,
    /dev/shm and /root, so that whatever the application writes anywhere but its home can be
    listed afterwards without mistaking other programs' files for its own."""
    mounts = os.environ.get('TESSARO2_PRIVATE_MOUNTS')
    if mounts is None:
        prefix = [] if os.geteuid() == 0 else ['--map-root-user']
        unshare = ['unshare', '--mount', '--propagation', 'private', *prefix]
        # Inside a chroot the root is no mount point, so its propagation cannot be made
        # private; mounting anyway could show through in the host's namespace. There the
        # session runs with the folders uncovered and nothing is listed.
        if subprocess.run([*unshare, 'true'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            os.execvpe('unshare', [*unshare, sys.executable, os.path.abspath(__file__), binary, 'first-session',
                                   renderer], dict(os.environ, TESSARO2_PRIVATE_MOUNTS='1'))
        mounts = 'unavailable'
        print('first-session: no mount namespace with a private root here (a chroot?); what the '
              'application writes outside its home is not listed')
    project = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    needed = {project, os.path.dirname(binary), os.path.dirname(renderer), os.getcwd()}
    needed = [n for n in needed if not any(n.startswith(other + '/') for other in needed)]
    # The folders the run reads and writes (the project, a build, the test's own folder) may
    # lie in one of these, as a clone in /tmp does: each is bound back into the fresh folder
    # over it, through a handle taken before it was covered, and is not listed afterwards.
    for top in PRIVATE if mounts == '1' else ():
        inside = [n for n in needed if n == top or n.startswith(top + '/')]
        handles = [os.open(n, os.O_PATH) for n in inside]
        subprocess.run(['mount', '-t', 'tmpfs', 'tmpfs', top], check=True)
        for path, handle in zip(inside, handles):
            os.makedirs(path, exist_ok=True)
            subprocess.run(['mount', '--no-canonicalize', '--rbind', '/proc/self/fd/%d' % handle, path],
                           pass_fds=(handle,), check=True)
            os.close(handle)
    home = tempfile.mkdtemp(prefix='first-session-', dir='/tmp')
    # The X server, the buses and the tools keep what they write in a folder of their own
    # inside the fresh one, apart from the user's home the application is given.
    infra = os.path.join(home, 'infrastructure')
    for name in ('run', 'tmp'):
        os.makedirs(os.path.join(infra, name), mode=0o700)
    os.environ.update(HOME=infra, XDG_RUNTIME_DIR=os.path.join(infra, 'run'), TMPDIR=os.path.join(infra, 'tmp'))
    for name in ('XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME'):
        os.environ.pop(name, None)
    frames = os.path.join(os.getcwd(), 'first-session-frames')
    shutil.rmtree(frames, ignore_errors=True)
    bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1',
                            '--address=unix:path=' + os.path.join(home, 'bus')], stdout=subprocess.PIPE, text=True)
    os.environ['DBUS_SESSION_BUS_ADDRESS'] = bus.stdout.readline().strip()
    desktop = Desktop()
    try:
        first_session(binary, renderer, home, frames)
        keyboard_rule_kept()
        desktop.close()
        if mounts == '1':
            stray = written_outside([home, *needed])
            check(not stray, 'written outside the home and temporary folders: %r' % stray[:20])
        print('first-session: passed')
        return 0
    except Failure as failure:
        return failed('first-session', failure, home)
    finally:
        desktop.close()
        bus.terminate()
        if mounts != '1':  # no fresh folder to vanish with the namespace
            shutil.rmtree(home, ignore_errors=True)


def failed(scenario, failure, home):
    """Says what failed, followed by the end of the application's log."""
    print('%s: FAILED: %s' % (scenario, failure))
    log = os.path.join(home, 'app.log')
    if os.path.exists(log):
        with open(log, 'rb') as f:
            sys.stdout.write(f.read().decode(errors='replace')[-6000:])
    return 1


SCENARIOS = {'journey': journey, 'forward': forward, 'install': install}


def scenario_named(name):
    """A scenario of this file, or the `run` of scenarios/<name>.py. Those files import
    their helpers from this one (`from drive_tessaro2 import *`), which is this very
    module, so a Failure they raise is the one caught here."""
    if name in SCENARIOS:
        return SCENARIOS[name], (lambda: Desktop()) if name != 'install' else None
    sys.modules.setdefault('drive_tessaro2', sys.modules[__name__])
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'scenarios', name + '.py')
    scenario = runpy.run_path(path, run_name='scenario_' + name.replace('-', '_'))
    if not scenario.get('NEEDS_DESKTOP', True):
        return scenario['run'], None
    return scenario['run'], lambda: Desktop(scenario.get('SCREEN', '1280x800'), scenario.get('WINDOW_MANAGER', False))


def main():
    binary, scenario = os.path.abspath(sys.argv[1]), sys.argv[2]
    if scenario == 'first-session':
        return run_first_session(binary, os.path.abspath(sys.argv[3]))
    run, desktop_for = scenario_named(scenario)
    home = returning_user(tempfile.mkdtemp(prefix='tessaro2-drive-'))
    desktop = desktop_for() if desktop_for else None
    try:
        run(binary, home)
        keyboard_rule_kept()
        print('%s: passed' % scenario)
        return 0
    except Failure as failure:
        return failed(scenario, failure, home)
    finally:
        if desktop:
            desktop.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
