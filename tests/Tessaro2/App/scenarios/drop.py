"""A sound file dragged from a file manager and dropped on the window becomes a track, as the
same file given on the command line does; the dropped file stays where it was."""
import os
import subprocess

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def drag_source(binary):
    """The drag source beside this build's tests: <build>/src/Tessaro2/Tessaro2 ->
    <build>/tests/tessaro2-drag-source."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(binary)))
    return os.path.join(build, 'tests', 'tessaro2-drag-source')


def run(binary, home):
    sound = os.path.join(home, 'Dropped Song.wav')
    subprocess.run(['sox', '-n', '-r', '44100', '-c', '1', '-b', '16', sound, 'synth', '2', 'sine', '440'],
                   check=True)
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    wait_for('the timeline', lambda: app.find('Timeline', 'canvas'))
    before = set(segments(app))

    source = subprocess.Popen([drag_source(binary), sound], stdout=subprocess.PIPE, text=True)
    try:
        x, y, w, h = wait_for('the drag source', lambda: window_box('^tessaro2-drag-source$'), timeout=60)
        tx, ty = app.centre('Timeline', 'canvas')
        # Across to the timeline a step at a time, as a hand drags.
        steps = 12
        drag([(x + w // 2 + (tx - x - w // 2) * i // steps, y + h // 2 + (ty - y - h // 2) * i // steps)
              for i in range(steps + 1)], step=0.1)
        outcome = source.stdout.readline().strip()
        check(outcome == 'dropped', 'the window did not take the drop: %r' % outcome)
        # The source answers the window's request for the files' names until the import is done.
        wait_for('"Import Complete"', lambda: app.find('OK', 'push button'), timeout=120)
    finally:
        source.terminate()
        source.wait(30)
    app.click('OK', 'push button')
    wait_for('the alert to close', lambda: not app.find('OK', 'push button'))
    wait_for('the dropped file as a track', lambda: set(segments(app)) - before, timeout=120)
    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
    recorded = takes(session_folder(home))
    check(any(abs(duration - 2.0) < 0.05 for _, duration, _ in recorded),
          'the session holds no 2 s segment of the dropped file: %r' % recorded)
    check(os.path.exists(sound), 'the dropped file was moved or removed')
