#!/usr/bin/env python3
"""Makes the seed corpora of the sound-kit, kit-registry and encoder-source harnesses
(run from this folder). Kits name the harness's own files a.wav, m.wav and out.wav."""
import json, os, shutil, struct, subprocess

for folder in ('SoundKit', 'SoundKitStorage', 'AudioFileReader'):
    os.makedirs(folder, exist_ok=True)

def kit(identifier, loops, notes, **extra):
    d = {'SoundKitIdentifier': identifier, 'Title': 'Kit', 'Author': 'Me', 'CreationDate': '2024-01-01',
         'Loops': [{'FileName': f, 'Title': f, 'Slices': [
             {'SliceIdentifier': s, 'Offset': o, 'Length': n, 'Title': s} for s, o, n in slices]}
             for f, slices in loops],
         'Notes': [{'IntroSlice': i, 'SustainSlice': i, 'ReleaseSlice': i, 'StrartNote': lo, 'EndNote': hi,
                    'BaseNote': base, 'Gain': 100, 'PlayMode': 0} for i, lo, hi, base in notes]}
    d.update(extra)
    return json.dumps(d).encode()

def record(offset, length, key): return struct.pack('<qqQ', offset, length, key)
def fnv(text):
    h = 0xcbf29ce484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
    return h

# Sound kits: the descriptor, then optionally "\n#slices.bin\n" and an index.
two = kit('drums', [('a.wav', [('kick', 0, 128), ('snare', 128, 128)]), ('m.wav', [('hat', 0, 512)])],
          [('kick', 36, 36, 36), ('snare', 38, 40, 38), ('hat', 42, 127, 60)])
open('SoundKit/two-loops.json', 'wb').write(two)
open('SoundKit/loop-kit-start-note.json', 'wb').write(kit('loops', [('a.wav', [('s1', 0, 100), ('s2', 100, 156)])],
    [('s1', 0, 59, 48), ('s2', 60, 127, 60)]).replace(b'StrartNote', b'StartNote'))
open('SoundKit/slices-past-the-end.json', 'wb').write(kit('past', [('a.wav', [('x', 200, 1000), ('y', 300, 5),
    ('z', -50, 100), ('w', 0, -1)])], [('x', 0, 10, 0), ('y', 11, 20, 11), ('z', 21, 30, 30), ('w', 31, 40, 31)]))
open('SoundKit/escaping-names.json', 'wb').write(kit('escape', [('../outside.wav', [('a', 0, 7)]),
    ('out.wav', [('b', 0, 7)]), ('/etc/passwd', [('c', 0, 7)]), ('a.wav', [('d', 0, 256)])],
    [('a', 0, 30, 10), ('b', 31, 60, 40), ('c', 61, 90, 70), ('d', 91, 127, 100)]))
open('SoundKit/unsafe-identifier.json', 'wb').write(kit('../../escape', [('a.wav', [('a', 0, 10)])], [('a', 0, 127, 60)]))
open('SoundKit/missing-file.json', 'wb').write(kit('missing', [('nothere.wav', [('a', 0, 10)]),
    ('a.wav', [('b', 0, 10)])], [('a', 0, 60, 30), ('b', 61, 127, 90)]))
open('SoundKit/wrong-types.json', 'wb').write(json.dumps({'SoundKitIdentifier': 'types', 'Loops': [
    {'FileName': 3, 'Slices': [{'SliceIdentifier': 1, 'Offset': 'x', 'Length': 1e300}]},
    {'FileName': 'a.wav', 'Slices': {'a': 1}}], 'Notes': [{'IntroSlice': None, 'StrartNote': -5, 'EndNote': 1000,
    'BaseNote': 1e30, 'Gain': -1}, 7]}).encode())
open('SoundKit/not-json.json', 'wb').write(two[:40])
open('SoundKit/index-replaced.json', 'wb').write(two + b'\n#slices.bin\n' + record(0, 128, fnv('kick')) +
    record(1 << 40, 10, fnv('snare')) + record(-1, 1 << 62, fnv('hat')) + record(700, 200, 0) + b'\x01\x02\x03')
open('SoundKit/index-empty.json', 'wb').write(two + b'\n#slices.bin\n')

# Kit registries: up to four descriptors for custom/k0, custom/k1, k1/k2, k1/k2/k3.
def registry(*texts): return b'\n#next\n'.join(texts)
plain = lambda i: json.dumps({'SoundKitIdentifier': i, 'Title': i}).encode()
package = lambda i: json.dumps({'ContentType': 'Package', 'PackageIdentifier': i, 'Title': i}).encode()
open('SoundKitStorage/two-kits.json', 'wb').write(registry(plain('one'), plain('two')))
open('SoundKitStorage/package.json', 'wb').write(registry(plain('one'), package('pack'), plain('inner'), plain('deeper')))
open('SoundKitStorage/nested-packages.json', 'wb').write(registry(package('outer'), package('pack'), package('inner'), plain('leaf')))
open('SoundKitStorage/replaces-shipped.json', 'wb').write(registry(plain('shipped'), plain('shipped')))
open('SoundKitStorage/claims.json', 'wb').write(registry(
    json.dumps({'SoundKitIdentifier': 'claim', 'Path': '../keep', 'Preinstalled': False}).encode(),
    json.dumps({'ContentType': 'Package', 'PackageIdentifier': 'p', 'SoundKits': [
        {'SoundKitIdentifier': 'keep', 'Path': '../../keep'}]}).encode(), b'{"SoundKitIdentifier": 5}', b'[1,2]'))
open('SoundKitStorage/broken.json', 'wb').write(registry(b'{"SoundKitIdentifier": "cut', b'', b'\xff\xfe'))

# Encoder sources: the audio import's small files, and a few more made by the real tools.
for name in ('mono16.wav', 'stereo24.wav', 'float.wav', 'stereo16.aiff', 'padded.mp3', 'cut.wav'):
    shutil.copy(os.path.join('AudioImport', name), os.path.join('AudioFileReader', name))
def sox(out, *args):
    subprocess.run(['sox', '-D', '-n', '-r', '8000', *args, os.path.join('AudioFileReader', out),
                    'synth', '0.05', 'sine', '440'], check=True)
sox('six-channels.wav', '-c', '6', '-b', '8')
sox('mono.flac', '-c', '1', '-b', '16')
data = open('AudioFileReader/mono.flac', 'rb').read()
open('AudioFileReader/cut.flac', 'wb').write(data[:len(data) // 2])
# MPEG audio that switches from stereo to mono between frames.
def mp3(channels):
    return subprocess.run(['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=8000:duration=0.1',
                           '-ac', str(channels), '-c:a', 'libmp3lame', '-b:a', '32k', '-id3v2_version', '0',
                           '-write_xing', '0', '-f', 'mp3', '-'], check=True, capture_output=True).stdout
open('AudioFileReader/stereo-then-mono.mp3', 'wb').write(mp3(2) + mp3(1))
