"""A long export shows how far it is and can be cancelled: a saved session whose take lies an
hour in is exported from the keyboard; the progress view comes up with its bar moving, its
Cancel stops the render, nothing is written to Documents and nothing is said of a failure;
Space plays afterwards."""
import json
import os

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

# Far enough in that even a fast machine is still rendering when the Cancel is pressed.
TAKE_AT = 3600.0


def long_session(binary, home):
    """A session saved as "Long Song" whose one take starts TAKE_AT seconds in."""
    app = App(binary, home, extra={'TESSARO2_NULL_INPUT': 'tone'}).started()
    wait_for('the session', lambda: app.enabled('Play'))
    record_take(app, 1.5)
    save_as_with_return(app, 'Long Song')
    folder = os.path.join(home, 'Documents', 'Long-Song.vtpr')
    wait_for('the saved session', lambda: session_folder(home) == folder)
    quit_app(app)
    path = os.path.join(folder, 'Tracks.json')
    with open(path) as f:
        tracks = json.load(f)
    segments = [segment for track in tracks for segment in track.get('Segments', [])]
    check(len(segments) == 1, 'expected one take, found %r' % segments)
    segments[0]['Range']['Location'] = TAKE_AT
    with open(path, 'w') as f:
        json.dump(tracks, f)


def export_mp3_to_documents(app):
    """Starts an MP3 export of the open session into Documents from the keyboard and the
    form, and waits until its render is under way."""
    wait_for('the session', lambda: app.enabled('Play'))
    app.focus()
    app.key('ctrl+e')
    wait_for('"Export"', lambda: visible(app, 'Export', 'dialog'))
    click_visible(app, 'Format', 'label')
    click_visible(app, 'MP3', 'label')
    wait_for('the form again', lambda: visible(app, 'Destination', 'label'))
    click_visible(app, 'Destination', 'label')
    click_visible(app, 'Documents', 'label')
    wait_for('the form again', lambda: visible(app, 'Destination', 'label'))
    app.key('ctrl+Return', window='Export')
    bar = wait_for('the progress view', lambda: visible(app, 'Progress', 'progress bar'), timeout=120)
    wait_for('the render under way', lambda: value(bar) > 0, timeout=120)


def run(binary, home):
    long_session(binary, home)
    documents = os.path.join(home, 'Documents')
    before = set(os.listdir(documents))

    app = App(binary, home).started()
    export_mp3_to_documents(app)
    check(not visible(app, 'Export Done', 'dialog'), 'the render ended before it could be cancelled')
    click_visible(app, 'Cancel', 'push button')
    gone(app, 'Progress', 'progress bar')
    check(not visible(app, 'Export Done', 'dialog'), 'the cancelled export said it was done')
    check(not visible(app, 'Rendering failed', 'dialog'), 'the cancel was told as a failure')
    check(set(os.listdir(documents)) == before,
          'the cancelled export left %r in Documents' % sorted(set(os.listdir(documents)) - before))

    app.focus()
    space_plays_and_stops(app, after='the cancel')
    quit_app(app)
