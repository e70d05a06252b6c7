#!/usr/bin/env python3
"""Makes the seeds of fuzz/corpus/Zip (run from fuzz/corpus): session packages and
stem archives as the application receives them, and the hostile forms it refuses."""
import io, os, stat, zipfile

os.makedirs('Zip', exist_ok=True)

def archive(members, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', compression) as z:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = compression
            if mode is not None:
                info.create_system = 3
                info.external_attr = mode << 16
            z.writestr(info, data)
    return buf.getvalue()

session = b'{"Title":"Demo","UUID":"0","SampleRate":44100}'
open('Zip/package.vtq', 'wb').write(archive([
    ('Session.json', session, None), ('Tracks.json', b'[]', None), ('Buses.json', b'[]', None),
    ('take-0.wav', b'RIFF' + b'\0' * 60, None)]))
open('Zip/stems-stored.zip', 'wb').write(archive([
    ('stems/', b'', stat.S_IFDIR | 0o755), ('stems/kick.wav', b'RIFF' + b'\1' * 40, stat.S_IFREG | 0o644)],
    zipfile.ZIP_STORED))
open('Zip/escape-dotdot.zip', 'wb').write(archive([('../escaped.txt', b'no', None)]))
open('Zip/absolute.zip', 'wb').write(archive([('/tmp/absolute.txt', b'no', None)]))
open('Zip/backslash.zip', 'wb').write(archive([('..\\escaped.txt', b'no', None)]))
open('Zip/symlink.zip', 'wb').write(archive([('link', b'/etc', stat.S_IFLNK | 0o777), ('link/passwd', b'no', None)]))
# One megabyte of zeros that states one byte: the reader must stop at the stated size.
bomb = bytearray(archive([('zeros.bin', b'\0' * (1 << 20), None)]))
local = bomb.find(b'PK\x03\x04'); central = bomb.find(b'PK\x01\x02')
bomb[local + 22:local + 26] = (1).to_bytes(4, 'little')
bomb[central + 24:central + 28] = (1).to_bytes(4, 'little')
open('Zip/lying-size.zip', 'wb').write(bytes(bomb))
whole = archive([('Session.json', session, None), ('a/b/c.txt', b'x' * 300, None)])
open('Zip/truncated.zip', 'wb').write(whole[:len(whole) // 2] + whole[-22:])

# Session packages as the package opener sees them (fuzz/corpus/SessionPackage).
os.makedirs('SessionPackage', exist_ok=True)
tracks = b'[{"Type":"Mono","Name":"t1","Segments":[]}]'
open('SessionPackage/package.vtq', 'wb').write(archive([
    ('Session.json', session, None), ('Tracks.json', tracks, None), ('Buses.json', b'[]', None),
    ('Automation.json', b'[]', None), ('take-0.wav', b'RIFF' + b'\0' * 60, None)]))
# 50,000 nested arrays: a few hundred bytes zipped, a stack overflow for a recursive reader.
open('SessionPackage/deep-session.vtq', 'wb').write(archive([
    ('Session.json', b'[' * 50000 + b']' * 50000, None)]))
open('SessionPackage/deep-tracks.vtq', 'wb').write(archive([
    ('Session.json', session, None), ('Tracks.json', b'{"a":' * 20000 + b'1' + b'}' * 20000, None)]))
open('SessionPackage/session-array.vtq', 'wb').write(archive([('Session.json', b'[1, 2]', None)]))
open('SessionPackage/huge-number.vtq', 'wb').write(archive([('Session.json', b'{"Tempo": 1e999}', None)]))
open('SessionPackage/no-session.vtq', 'wb').write(archive([('Tracks.json', b'[]', None)]))
open('SessionPackage/escape.vtq', 'wb').write(archive([
    ('Session.json', session, None), ('../escaped.txt', b'no', None)]))
