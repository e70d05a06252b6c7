#!/usr/bin/env python3
"""Makes the seed corpora of fuzz/ (run from this folder). Each seed is small: a
valid file of each kind the reader knows, and damaged forms it must refuse."""
import base64, gzip, io, os, struct, subprocess, tarfile, zlib

for folder in ('MIDIFile', 'Tar', 'PropertyList', 'JSON', 'DataDecoders', 'AudioImport'):
    os.makedirs(folder, exist_ok=True)

# MIDI files
def vlq(n):
    out = [n & 0x7f]; n >>= 7
    while n:
        out.append(0x80 | (n & 0x7f)); n >>= 7
    return bytes(reversed(out))
def track(events):
    body = b''.join(vlq(d) + e for d, e in events)
    return b'MTrk' + struct.pack('>I', len(body)) + body
def header(fmt, n, div): return b'MThd' + struct.pack('>IHHH', 6, fmt, n, div)
end = (0, b'\xff\x2f\x00')
tempo = (0, b'\xff\x51\x03\x07\xa1\x20')
notes = [(0, b'\x90\x3c\x64'), (96, b'\x80\x3c\x40'), (0, b'\x90\x40\x64'), (96, b'\x40\x00'),
         (0, b'\xb0\x07\x64'), (0, b'\xff\x03\x04Lead'), end]
open('MIDIFile/format0.mid', 'wb').write(header(0, 1, 96) + track([tempo] + notes))
open('MIDIFile/format1.mid', 'wb').write(header(1, 2, 480) + track([tempo, (0, b'\xff\x58\x04\x04\x02\x18\x08'), end]) + track(notes))
open('MIDIFile/unknown-chunk.mid', 'wb').write(header(0, 1, 96) + b'XFIH' + struct.pack('>I', 3) + b'abc' + track(notes))
open('MIDIFile/truncated.mid', 'wb').write((header(1, 2, 96) + track([tempo, end]) + track(notes))[:-5])
open('MIDIFile/sysex-running-status.mid', 'wb').write(header(0, 1, 0xE250) + track(
    [(0, b'\xf0\x03\x7e\x09\xf7'), (0, b'\x90\x3c\x64'), (10, b'\x3e\x64'), (200000, b'\x3c\x00'), end]))

# Tar archives
def tarbytes(members, fmt):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=fmt) as t:
        for name, kind, data in members:
            ti = tarfile.TarInfo(name); ti.mtime = 0
            if kind == 'dir':
                ti.type = tarfile.DIRTYPE; t.addfile(ti)
            elif kind == 'sym':
                ti.type = tarfile.SYMTYPE; ti.linkname = data; t.addfile(ti)
            else:
                ti.size = len(data); t.addfile(ti, io.BytesIO(data))
    return buf.getvalue()
def trim(b):  # the end-of-archive marker only, without the record's padding
    body = b.rstrip(b'\0')
    return body + b'\0' * ((512 - len(body) % 512) % 512) + b'\0' * 1024
open('Tar/ustar.tar', 'wb').write(trim(tarbytes([('loops', 'dir', b''), ('loops/a.txt', 'file', b'hello\n'), ('loops/b.caf', 'file', b'\1\2\3')], tarfile.USTAR_FORMAT)))
open('Tar/gnu-long-name.tar', 'wb').write(trim(tarbytes([('d/' + 'x' * 120, 'file', b'long')], tarfile.GNU_FORMAT)))
open('Tar/pax-long-name.tar', 'wb').write(trim(tarbytes([('p/' + 'y' * 130, 'file', b'pax')], tarfile.PAX_FORMAT)))
open('Tar/escape-dotdot.tar', 'wb').write(trim(tarbytes([('../escaped.txt', 'file', b'no')], tarfile.USTAR_FORMAT)))
open('Tar/symlink-out.tar', 'wb').write(trim(tarbytes([('link', 'sym', '/etc'), ('link/x', 'file', b'no')], tarfile.USTAR_FORMAT)))
open('Tar/truncated.tar', 'wb').write(trim(tarbytes([('f.txt', 'file', b'z' * 700)], tarfile.USTAR_FORMAT))[:900])

# Property lists (the binary one through libplist's own tool)
open('PropertyList/settings.xml.plist', 'wb').write(b'''<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>Name</key><string>Bass \xc3\xa9</string>
\t<key>Volume</key><real>0.75</real>
\t<key>Count</key><integer>-12</integer>
\t<key>Muted</key><false/>
\t<key>Blob</key><data>AAECAw==</data>
\t<key>When</key><date>2024-01-02T03:04:05Z</date>
\t<key>Tracks</key><array><dict><key>Index</key><integer>1</integer></dict><string>x</string></array>
</dict>
</plist>
''')
open('PropertyList/empty-array.xml.plist', 'wb').write(b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><array/></plist>\n')
subprocess.run(['plistutil', '-i', 'PropertyList/settings.xml.plist', '-o', 'PropertyList/settings.binary.plist', '-f', 'bin'], check=True)

# JSON
open('JSON/session.json', 'wb').write(b'{"name":"Song \\u00e9","tempo":120.5,"tracks":[{"index":0,"muted":false,"color":null},{"index":1,"gain":-3e-2}],"data":"AAEC","date":"2024-01-02T03:04:05Z"}')
open('JSON/deep.json', 'wb').write(b'[' * 40 + b']' * 40)
open('JSON/numbers.json', 'wb').write(b'[0,-0,1e308,-1e-308,9223372036854775807,-9223372036854775808,18446744073709551615,1.5e400]')
open('JSON/broken.json', 'wb').write(b'{"a": [1, 2, {"b": }')

# Data decoders
open('DataDecoders/base32.txt', 'wb').write(base64.b32encode(b'Tessaro2 data').rstrip(b'='))
open('DataDecoders/cobs.bin', 'wb').write(bytes([3, 0x11, 0x22, 2, 0x33, 1, 0]))
open('DataDecoders/zlib.bin', 'wb').write(zlib.compress(b'loop ' * 40))
open('DataDecoders/gzip.bin', 'wb').write(gzip.compress(b'kit ' * 30, mtime=0))
open('DataDecoders/gzip-cut.bin', 'wb').write(gzip.compress(b'kit ' * 30, mtime=0)[:20])

# WAV and AIFF files for the import (sox for the ordinary ones)
for args in (['-r', '44100', '-c', '1', '-b', '16', 'AudioImport/mono16.wav', 'synth', '0.001'],
             ['-r', '48000', '-c', '2', '-b', '24', 'AudioImport/stereo24.wav', 'synth', '0.0005'],
             ['-r', '22050', '-c', '1', '-e', 'floating-point', '-b', '32', 'AudioImport/float.wav', 'synth', '0.0005'],
             ['-r', '44100', '-c', '2', '-b', '16', 'AudioImport/stereo16.aiff', 'synth', '0.0005'],
             ['-r', '44100', '-c', '1', '-b', '16', '-t', 'aifc', 'AudioImport/mono.aifc', 'synth', '0.0005']):
    subprocess.run(['sox', '-n'] + args + ['sine', '440'], check=True)
open('AudioImport/cut.wav', 'wb').write(open('AudioImport/mono16.wav', 'rb').read()[:60])
fmt = struct.pack('<HHIIHH', 1, 1, 8000, 16000, 2, 16)
samples = struct.pack('<8h', 0, 1000, 2000, 1000, 0, -1000, -2000, -1000)
body = b'WAVE' + b'fmt ' + struct.pack('<I', 16) + fmt + b'LIST' + struct.pack('<I', 5) + b'INFOx' + b'\0' + b'data' + struct.pack('<I', len(samples)) + samples
open('AudioImport/odd-chunk-before-data.wav', 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
body = b'WAVE' + b'fmt ' + struct.pack('<I', 16) + fmt + b'data' + struct.pack('<I', 0xFFFFFFFF) + samples
open('AudioImport/streamed-size.wav', 'wb').write(b'RIFF' + struct.pack('<I', 0xFFFFFFFF) + body)
# IEEE float samples that are not numbers, which an import must never turn into full scale
fmt = struct.pack('<HHIIHH', 3, 1, 8000, 32000, 4, 32)
samples = struct.pack('<6f', 0.5, float('nan'), float('inf'), float('-inf'), 2.0, -0.5)
body = b'WAVE' + b'fmt ' + struct.pack('<I', 16) + fmt + b'data' + struct.pack('<I', len(samples)) + samples
open('AudioImport/not-numbers.wav', 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)

# pax records, pax global headers and old-style regular files (issue 14)
open('Tar/pax-climbing.tar', 'wb').write(trim(tarbytes([('../' + 'z' * 120, 'file', b'no')], tarfile.PAX_FORMAT)))
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w', format=tarfile.PAX_FORMAT, pax_headers={'comment': 'seed'}) as t:
    ti = tarfile.TarInfo('g.txt'); ti.mtime = 0; ti.size = 2; t.addfile(ti, io.BytesIO(b'ok'))
open('Tar/pax-global.tar', 'wb').write(trim(buf.getvalue()))
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
    ti = tarfile.TarInfo('v7.txt'); ti.mtime = 0; ti.size = 3; ti.type = tarfile.AREGTYPE; t.addfile(ti, io.BytesIO(b'old'))
open('Tar/v7-regular.tar', 'wb').write(trim(buf.getvalue()))

# XML property lists nested past the limit, and markup that only looks like elements
open('PropertyList/deep.xml.plist', 'wb').write(b'<?xml version="1.0"?>\n<plist version="1.0">' + b'<array>' * 600 + b'</array>' * 600 + b'</plist>\n')
open('PropertyList/comments.xml.plist', 'wb').write(b'<?xml version="1.0"?>\n<plist version="1.0"><dict><!-- <array><array> --><key>k</key><string><![CDATA[<dict><dict>]]></string></dict></plist>\n')

# Lossy files whose encoders pad the last packet (the stated length ends them)
for name, codec in (('AudioImport/padded.m4a', 'aac'), ('AudioImport/padded.mp3', 'libmp3lame')):
    subprocess.run(['ffmpeg', '-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'sine=f=440:r=22050:d=0.1',
                    '-c:a', codec, '-b:a', '32k', name], check=True)
