"""Quitting in the middle of long work leaves nothing of it behind. Ctrl+Q while an MP3 export
of a long session renders, with the progress view up, is not dropped: the export stops as its
Cancel stops it and the application quits, with no part of the export in Documents or in its
temporary folder. Ctrl+Q during the import of a long file likewise: the session it was
going into gains no track and no file. A process killed in the middle of an export (a crash, a
power cut) leaves its unfinished files in the private temporary folder: the next launch
removes them."""
import json
import os
import runpy
import signal

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

_cancel = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'export_cancel.py'))
long_session, export_mp3_to_documents = _cancel['long_session'], _cancel['export_mp3_to_documents']


def files_under(folder):
    return [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names]


def quit_with_ctrl_q(app, what):
    """Ctrl+Q with the progress view up (wherever the keyboard is), and the application ends."""
    check(visible(app, 'Progress', 'progress bar'), 'the %s ended before Ctrl+Q' % what)
    app.focus()
    app.key('ctrl+q', window=ANY_WINDOW)
    check(app.wait_exit(300) == 0, 'Ctrl+Q during the %s did not quit' % what)


def run(binary, home):
    long_session(binary, home)
    documents = os.path.join(home, 'Documents')
    before = set(os.listdir(documents))
    private = os.path.join(home, 'tmp', 'private')
    folder = os.path.join(documents, 'Long-Song.vtpr')

    # Ctrl+Q during the export.
    app = App(binary, home).started()
    export_mp3_to_documents(app)
    wait_for('the export\'s files in the temporary folder', lambda: files_under(private))
    quit_with_ctrl_q(app, 'export')
    check(not files_under(private), 'the stopped export left %r' % files_under(private))
    check(set(os.listdir(documents)) == before,
          'the stopped export left %r in Documents' % sorted(set(os.listdir(documents)) - before))
    sanitizer_quiet(app)

    # Ctrl+Q during an import: half an hour at another rate than the session's, which takes
    # seconds to convert.
    source = os.path.join(documents, 'Long Take.wav')
    subprocess.run(['ffmpeg', '-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'anoisesrc=r=48000:d=1800',
                    '-ac', '2', '-c:a', 'pcm_s16le', source], check=True)
    with open(os.path.join(folder, 'Tracks.json')) as f:
        tracks = json.load(f)
    files = sorted(os.listdir(folder))
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    click_visible(app, 'Add', 'push button')
    click_visible(app, 'Documents', 'menu item')
    click_visible(app, 'Long Take.wav', 'label')
    wait_for('the import\'s progress view', lambda: visible(app, 'Progress', 'progress bar'), timeout=120)
    quit_with_ctrl_q(app, 'import')
    with open(os.path.join(folder, 'Tracks.json')) as f:
        check(json.load(f) == tracks, 'the stopped import changed the session\'s tracks')
    check(sorted(os.listdir(folder)) == files,
          'the stopped import left %r' % sorted(set(os.listdir(folder)) - set(files)))
    check(not files_under(private), 'the stopped import left %r' % files_under(private))
    sanitizer_quiet(app)
    os.remove(source)

    # Killed during the export: the next launch clears what it left.
    app = App(binary, home).started()
    export_mp3_to_documents(app)
    wait_for('the export\'s files in the temporary folder', lambda: files_under(private))
    app.process.send_signal(signal.SIGKILL)
    app.process.wait(60)
    check(files_under(private), 'nothing was left for the next launch to clear')

    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    own = os.path.join(private, '%d-' % app.process.pid)
    strays = [path for path in files_under(private) if not path.startswith(own)]
    check(not strays, 'the next launch left %r' % strays)
    check(set(os.listdir(documents)) == before,
          'the export left %r in Documents' % sorted(set(os.listdir(documents)) - before))
    quit_app(app)
