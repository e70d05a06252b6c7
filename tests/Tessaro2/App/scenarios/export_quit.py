"""Quitting in the middle of an export leaves nothing of it behind once the application
starts again: an MP3 export of a long session is under way, its unfinished files in the
private temporary folder, when the window is closed; the next launch removes them, and
Documents holds no part of the export."""
import os
import runpy

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

_cancel = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'export_cancel.py'))
long_session, export_mp3_to_documents = _cancel['long_session'], _cancel['export_mp3_to_documents']


def files_under(folder):
    return [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names]


def run(binary, home):
    long_session(binary, home)
    documents = os.path.join(home, 'Documents')
    before = set(os.listdir(documents))
    private = os.path.join(home, 'tmp', 'private')

    app = App(binary, home).started()
    export_mp3_to_documents(app)
    wait_for('the export\'s files in the temporary folder', lambda: files_under(private))
    check(not visible(app, 'Export Done', 'dialog'), 'the export ended before the quit')
    quit_app(app)
    check(files_under(private), 'nothing was left for the next launch to clear')

    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    own = os.path.join(private, '%d-' % app.process.pid)
    strays = [path for path in files_under(private) if not path.startswith(own)]
    check(not strays, 'the next launch left %r' % strays)
    check(set(os.listdir(documents)) == before,
          'the quit export left %r in Documents' % sorted(set(os.listdir(documents)) - before))
    quit_app(app)
