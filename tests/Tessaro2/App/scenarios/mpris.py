"""The desktop's player controls (playerctl over MPRIS): Pause stops where the playhead is and
says Paused, with the position, the session's title and its length given; Play goes on from
there; Stop ends with the playhead at the start, the position told agreeing, and Play then
begins at the start."""
import shutil
import subprocess

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def playerctl(*args):
    done = subprocess.run(['playerctl', '--player=tessaro2', *args], capture_output=True, text=True, timeout=30)
    return done.stdout.strip() if done.returncode == 0 else None


def run(binary, home):
    # Waiting would swallow the error of a missing program as a two-minute timeout.
    check(shutil.which('playerctl'), 'playerctl is not installed (scripts/install-deps installs it)')
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    wait_for('the player on the session bus', lambda: playerctl('status') == 'Stopped', timeout=120)
    check(playerctl('metadata', 'xesam:title') == 'Untitled', 'no title: %r' % playerctl('metadata'))

    playerctl('play')
    wait_for('playing', lambda: app.enabled('Stop') and playerctl('status') == 'Playing')
    # Long enough that a Play from the start is seen well before it gets there again.
    wait_for('3 s played', lambda: (app.seconds_shown() or 0) >= 3.0, timeout=120)
    playerctl('pause')
    wait_for('paused', lambda: app.enabled('Play') and not app.enabled('Stop'))
    check(playerctl('status') == 'Paused', 'status after a pause: %r' % playerctl('status'))
    paused_at = app.seconds_shown()
    check(paused_at >= 3.0, 'the pause went back to %r' % paused_at)
    position = float(playerctl('position') or -1)
    check(abs(position - paused_at) < 0.1, 'the player says %r, the window %r' % (position, paused_at))

    playerctl('play')
    wait_for('playing again', lambda: app.enabled('Stop'))
    wait_for('playing on from the pause', lambda: (app.seconds_shown() or 0) >= paused_at + 0.5, timeout=120)
    playerctl('stop')
    wait_for('stopped', lambda: playerctl('status') == 'Stopped' and app.enabled('Play'))
    wait_for('the playhead at the start', lambda: app.seconds_shown() == 0)
    check(float(playerctl('position') or -1) == 0, 'after Stop the player says %r' % playerctl('position'))

    playerctl('play')
    wait_for('playing after the stop', lambda: app.enabled('Stop') and playerctl('status') == 'Playing')
    wait_for('playing from the start', lambda: 0 < (app.seconds_shown() or 0) < paused_at, timeout=120)
    playerctl('pause')
    wait_for('paused', lambda: app.enabled('Play') and not app.enabled('Stop'))
    shown = app.seconds_shown()
    position = float(playerctl('position') or -1)
    check(abs(position - shown) < 0.1, 'the player says %r, the window %r' % (position, shown))
    app.focus()
    app.key('ctrl+q')
    check(app.wait_exit() == 0, 'quitting failed')
