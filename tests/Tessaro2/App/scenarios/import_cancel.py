"""A 40 KB WAV file whose header claims 20,000 s at 1 Hz, imported from the Documents
browser: the progress view comes up with its bar moving in small steps from the start
(never waiting for a packet's hours of audio, nor standing at its end), its Cancel stops
the import, no track is added and the session's folder holds nothing more than before;
Space plays afterwards."""
import os
import struct

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

# Hours at the session's rate, and still within what a channel file holds: long enough that
# even a fast machine is still importing when the Cancel is pressed.
SAMPLES = 20000


def claims_hours(path):
    """Mono 16-bit samples, one a second by the header's word."""
    data = b''.join(struct.pack('<h', (i * 97) % 20000 - 10000) for i in range(SAMPLES))
    header = b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 1, 1, 2, 2, 16)
    with open(path, 'wb') as f:
        f.write(header + b'data' + struct.pack('<I', len(data)) + data)


def run(binary, home):
    documents = os.path.join(home, 'Documents')
    os.makedirs(documents, exist_ok=True)
    claims_hours(os.path.join(documents, 'Claims Hours.wav'))
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    folder = wait_for('the session folder', lambda: session_folder(home))
    before = set(os.listdir(folder))

    click_visible(app, 'Add', 'push button')
    click_visible(app, 'Documents', 'menu item')
    click_visible(app, 'Claims Hours.wav', 'label')
    bar = wait_for('the progress view', lambda: visible(app, 'Progress', 'progress bar'), timeout=120)
    # The bar moves in small steps from the start: a packet of the file (a tenth of it)
    # is hours of audio, and the progress must not wait for one to be done.
    top = bar.queryValue().maximumValue
    seen = set()

    def small_steps():
        now = value(bar)
        if 0 < now < top / 5:
            seen.add(now)
        return len(seen) >= 3
    wait_for('the progress moving in steps below a fifth', small_steps, timeout=120)
    check(value(bar) < top, 'the progress reached its end long before the import could')
    click_visible(app, 'Cancel', 'push button')
    gone(app, 'Progress', 'progress bar')
    check('Track 2 segment 1' not in segments(app), 'the cancelled import added a track')
    check(set(os.listdir(folder)) <= before,
          'the cancelled import left %r' % sorted(set(os.listdir(folder)) - before))

    app.focus()
    space_plays_and_stops(app, after='the cancel')
    quit_app(app)
    sanitizer_quiet(app)
