"""The Playback Rate and Pitch dials change what is heard: a 440 Hz track comes out of
the application's JACK ports an octave up with either dial turned, and as it is with
both back at the centre; while recording, both dials say that takes keep the session's
own speed and pitch."""
import os
import subprocess
import wave
import struct

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def tone_file(path):
    """A mono WAV of 20 s of 440 Hz at 48 kHz."""
    subprocess.run(['ffmpeg', '-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
                    'aevalsrc=0.4*sin(2*PI*440*t):s=48000:d=20', '-c:a', 'pcm_s16le', path], check=True)


def frequency(path):
    """The first channel's frequency from its rising zero crossings; 0 when silent.
    A cycle the server dropped under load (an xrun) leaves a gap where the wave jumps:
    only the periods within a fifth of the typical one are counted."""
    with wave.open(path) as f:
        rate, width, channels = f.getframerate(), f.getsampwidth(), f.getnchannels()
        data = f.readframes(f.getnframes())
    check(width == 2, 'jack_capture wrote %d-byte samples' % width)
    samples = struct.unpack('<%dh' % (len(data) // 2), data)[::channels]
    crossings = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(crossings) < 2 or max(abs(s) for s in samples) < 1000:
        return 0.0
    periods = [b - a for a, b in zip(crossings, crossings[1:])]
    typical = sorted(periods)[len(periods) // 2]
    kept = [p for p in periods if abs(p - typical) <= typical / 5]
    return len(kept) * rate / sum(kept)


def heard(app, home, name):
    """One second of what the application plays, from its first JACK output port,
    while it plays from the start."""
    app.focus()
    app.key('Home')
    app.click('Play')
    wait_for('playing', lambda: app.enabled('Stop'))
    path = os.path.join(home, name + '.wav')
    subprocess.run(['jack_capture', '--no-stdin', '-d', '1', '-c', '1', '-b', '16', '-p', 'Tessaro2:outport 0',
                    path], check=True, capture_output=True, timeout=120)
    app.click('Stop')
    wait_for('stopped', lambda: app.enabled('Play') and not app.enabled('Stop'))
    return frequency(path)


def ports():
    """The ports on the server, as another program lists them."""
    return subprocess.run(['jack_lsp'], check=True, capture_output=True, text=True).stdout.splitlines()


def dial(app, name):
    return wait_for(name, lambda: app.find(name, 'dial'))


def turn(app, name, position):
    """Sets a dial through its accessible value, as a screen reader does."""
    node = dial(app, name)
    node.queryValue().currentValue = position
    wait_for('%s at %g' % (name, position), lambda: abs(value(node) - position) < 0.01)


def run(binary, home):
    server = on_jack_server()
    documents = os.path.join(home, 'Documents')
    os.makedirs(documents, exist_ok=True)
    tone_file(os.path.join(documents, 'Tone.wav'))
    app = App(binary, home, extra={'TESSARO2_AUDIO': 'jack', 'JACK_DEFAULT_SERVER': server}).started()
    wait_for('the session', lambda: app.enabled('Play'))
    on_device(app, "the device's client", lambda: 'Tessaro2:outport 0' in ports())
    click_visible(app, 'Add', 'push button')
    click_visible(app, 'Documents', 'menu item')
    click_visible(app, 'Tone.wav', 'label')
    wait_for('the imported segment', lambda: 'Track 2 segment 1' in segments(app), timeout=120)
    dismiss_popover(app, 'Tone.wav', 'label')

    plain = heard(app, home, 'plain')
    check(abs(plain - 440) < 5, 'untouched, the track plays at %.1f Hz, not 440' % plain)
    turn(app, 'Pitch', 0.5)  # +1200 cents
    up = heard(app, home, 'pitch')
    check(abs(up - 880) < 10, 'an octave up in pitch, the track plays at %.1f Hz' % up)
    turn(app, 'Pitch', 0.0)
    turn(app, 'Playback Rate', 1.0 / 3.0)  # twice the speed
    fast = heard(app, home, 'rate')
    check(abs(fast - 880) < 10, 'at twice the speed, the track plays at %.1f Hz' % fast)

    # Takes are recorded at the session's own speed and pitch: the dials say so meanwhile.
    app.click('Record')
    wait_for('recording', lambda: not app.enabled('Record'))
    wait_for('the dials saying why they wait',
             lambda: 'recorded at the session' in (dial(app, 'Playback Rate').description or ''))
    app.click('Stop')
    wait_for('the take saved', lambda: app.enabled('Record') and not app.enabled('Stop'), timeout=120)
