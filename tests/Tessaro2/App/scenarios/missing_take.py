"""A saved session whose take's WAV file went missing, opened from the Sessions screen:
the user is told which file, the segment is kept through a save and a quit, and once
the file is back the next launch plays the take again. A recording leaves no empty folder
of takes in progress in the session, and the untitled session Close left, untouched, goes
without a question."""
import json
import os
import shutil
import subprocess

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def segment_files(folder):
    with open(os.path.join(folder, 'Tracks.json')) as f:
        return [file['FileName'] for track in json.load(f) for segment in track.get('Segments', [])
                for file in segment.get('Files', [])]


def renderer(binary):
    """The command line renderer of the same build, beside the application's folder."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(binary)))
    for root, _, names in os.walk(os.path.join(build, 'src', 'Export')):
        if 'tessaro2-render' in names:
            return os.path.join(root, 'tessaro2-render')
    raise Failure('no tessaro2-render in the build')


def run(binary, home):
    app = App(binary, home, extra={'TESSARO2_NULL_INPUT': 'tone'}).started()
    wait_for('the session', lambda: app.enabled('Play'))
    record_take(app, 1.5)
    # Saved under a title, then closed for a new untitled session.
    app.key('ctrl+s')
    click_visible(app, 'Save As...', 'text')
    app.type('Kept Take', into=('Save As...', 'text'))
    click_visible(app, 'Save', 'push button')
    folder = os.path.join(home, 'Documents', 'Kept-Take.vtpr')
    wait_for('the saved session', lambda: session_folder(home) == folder)
    take = takes(folder)[0][0]
    app.focus()
    click_visible(app, 'Session', 'push button')
    click_visible(app, 'Close', 'menu item')
    wait_for('a new session', lambda: session_folder(home) not in (None, folder))
    quit_app(app)
    left = sorted(os.listdir(folder))
    check('.recording' not in left, 'the folder of takes in progress was left empty in the session: %r' % left)

    # The take's file goes missing; the session is opened from the Sessions screen.
    aside = os.path.join(home, os.path.basename(take))
    shutil.move(take, aside)
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    click_visible(app, 'Session', 'push button')
    click_visible(app, 'Open', 'menu item')
    untouched = session_folder(home)
    click_visible(app, 'Kept Take')
    # The untitled session being closed is as Close made it, opened again at this launch:
    # nothing of it is lost, so it goes without a question.
    wait_for('the message naming the file', lambda: visible_text(app, os.path.basename(take)), timeout=120)
    click_visible(app, 'OK', 'push button')
    check(not os.path.exists(untouched), 'the untouched untitled session was kept: ' + untouched)
    app.focus()
    before = os.stat(os.path.join(folder, 'Tracks.json')).st_mtime_ns
    app.key('ctrl+s')
    wait_for('the save', lambda: os.stat(os.path.join(folder, 'Tracks.json')).st_mtime_ns != before)
    quit_app(app)
    check(os.path.basename(take) in segment_files(folder), 'the save dropped the segment of the missing file')

    # The file is back: the next launch opens the session with its take, which plays.
    shutil.move(aside, take)
    app = App(binary, home).started()
    wait_for('the take on the timeline', lambda: 'Track 1 segment 1' in segments(app), timeout=120)
    quit_app(app)
    out = os.path.join(home, 'render.wav')
    subprocess.run([renderer(binary), folder, out, '--format=wav'], check=True)
    samples = pcm(out)
    check(any(b != 0 for b in samples), 'the restored take renders as silence')


def visible_text(app, text):
    """A shown label whose text holds `text` (the alert's message)."""
    def walk(node):
        if node is None:
            return None
        try:
            if text in (node.name or '') or text in (node.description or ''):
                return node
            role = node.getRoleName()
            if role == 'label' and text in node.queryText().getText(0, -1):
                return node
        except Exception:
            pass
        for i in range(node.childCount):
            found = walk(node.getChildAtIndex(i))
            if found:
                return found
        return None
    return walk(app.root)
