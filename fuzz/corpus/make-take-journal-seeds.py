#!/usr/bin/env python3
"""Makes the seeds of the take-journal harness (run from this folder). A seed is one
byte of flags (bit 0: the first save fails; bits 1-2: the number of channel files),
the journal's record (192 bytes, as the recorder lays it out), then the channel files
one after the other, of equal sizes. The session is 44.1 kHz, 16-bit, with a mono
track "T1" and a stereo track "T2"."""
import os, struct

os.makedirs('TakeJournal', exist_ok=True)

def record(channels=1, rate=44100.0, bytes_per_sample=2, name=b'T1', location=1.5, allowance=0.01,
           begun=1, magic=b'KRTAKE1\0', version=1):
    head = struct.pack('<8sIIdIIIi', magic, version, channels, rate, 12, 16, bytes_per_sample, 1)
    tail = struct.pack('<ddII', location, allowance, begun, 0)
    return head + name.ljust(128, b'\0')[:128] + tail

def wave(counted, held, seed=0):
    header = (b'RIFF' + struct.pack('<I', counted + 38) + b'WAVEfmt ' +
              struct.pack('<IHHIIHHH', 18, 1, 1, 44100, 88200, 2, 16, 0) + b'data' + struct.pack('<I', counted))
    return header + bytes((seed + i * 7) & 0xFF for i in range(held))

def seed(name, flags, journal, files):
    sizes = {len(f) for f in files}
    assert len(sizes) <= 1, 'channel files of a seed have one size'
    open(f'TakeJournal/{name}.bin', 'wb').write(bytes([flags]) + journal + b''.join(files))

def files(n, *args):
    return [wave(*args, seed=j) for j in range(n)]

seed('mono-take', 1 << 1, record(), files(1, 64, 96))
seed('stereo-take-first-save-fails', 2 << 1 | 1, record(channels=2, name=b'T2'), files(2, 40, 40))
seed('track-gone', 1 << 1, record(name=b'Lost voice'), files(1, 32, 32))
seed('header-counts-past-end', 1 << 1, record(), files(1, 4000, 20))
seed('odd-byte-count', 1 << 1, record(), files(1, 33, 40))
seed('never-begun', 1 << 1, record(begun=0), files(1, 0, 64))
seed('other-rate', 1 << 1, record(rate=48000.0), files(1, 64, 64))
seed('missing-channel-file', 1 << 1, record(channels=2, name=b'T2'), files(1, 64, 64))
seed('cut-journal', 1 << 1, record()[:100], [])
seed('bad-magic', 1 << 1, record(magic=b'KRTAKE2\0'), files(1, 64, 64))
seed('escaping-name', 1 << 1, record(name=b'../../outside'), files(1, 16, 16))
seed('invalid-utf8-name', 1 << 1, record(name=b'T\xff\xfe1'), files(1, 16, 16))
seed('negative-location', 1 << 1, record(location=-1e300), files(1, 16, 16))
seed('far-location', 1 << 1, record(location=1e300), files(1, 16, 16))
seed('three-channels', 3 << 1, record(channels=3), files(3, 16, 16))
