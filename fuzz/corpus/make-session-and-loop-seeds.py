#!/usr/bin/env python3
"""Makes the seeds of the session-folder and loop property-list harnesses (run from
this folder). A session seed is Session.json, Tracks.json, Buses.json and
Automation.json joined by NUL bytes; its one audio file "a.wav" (16-bit mono, 64 bytes
of samples) is made by the harness. A loop seed is an Info.plist beside 1.wav and 2.wav."""
import json, os, subprocess

os.makedirs('SessionFolder', exist_ok=True)
os.makedirs('LoopInfo', exist_ok=True)

def session(meta, tracks, buses, automation):
    return b'\0'.join(json.dumps(part).encode() for part in (meta, tracks, buses, automation))

meta = {"SampleRate": 44100, "SampleFormat": 16, "Tempo": 120.0, "Quantization": 0,
        "TimeSignature": {"Beats": 4, "Duration": 4}, "CreationDate": "2013-05-04T17:30:00Z",
        "UUID": "1B4E28BA-2FA1-41D2-883F-0016D3CCA427", "Title": "Seed"}
segment = {"Range": {"Location": 0.5, "Duration": 0.0007}, "Phase": 0, "FadeIn": 0.0001, "FadeOut": 0,
           "Muted": False, "Files": [{"FileName": "a.wav", "Range": {"Offset": 46, "Length": 64}}]}
track = {"Name": "T1", "titleTrack": "Voice", "Recordable": True, "Color": 16711935, "Type": "Mono",
         "Segments": [segment, dict(segment, Range={"Location": 0, "Duration": 0.0003},
                                    Files=[{"FileName": "a.wav", "Range": {"Offset": 46, "Length": 32}}])]}
music = {"Name": "T2", "titleTrack": "Keys", "Color": 255, "Type": "Music",
         "Segments": [{"Range": {"Location": 0, "Duration": 2}, "Files": [{"FileName": "gone.mid"}]}]}
buses = [{"Name": "bus1-2", "Title": "REVERB", "Output": "output", "Sends": [], "Inserts": [], "Volume": 0.25,
          "Pan": [0, 0], "Muted": False, "Solo": False},
         {"Name": "T1", "Title": "Voice bus", "Input": {"Name": "mic"}, "Output": "bus1-2",
          "Sends": [{"Bus": "bus1-2", "Volume": 0.5}], "Inserts": [], "Volume": 1, "Pan": [-1, 1],
          "Muted": True, "Solo": True}]
automation = [{"Bus": "T1", "Parameters": [{"Parameter": "volume", "Title": "Volume", "Enabled": True,
               "Marks": {"Timestamps": [0, 1.5], "Values": [0.2, 0.8]}}]},
              {"Bus": "bus1-2", "Parameters": []}]

good = session(meta, [track, music], buses, automation)
open('SessionFolder/rich.bin', 'wb').write(good)
open('SessionFolder/truncated.bin', 'wb').write(good[:len(good) * 2 // 3])
open('SessionFolder/no-automation.bin', 'wb').write(b'\0'.join(good.split(b'\0')[:3]))
open('SessionFolder/escaping-name.bin', 'wb').write(good.replace(b'"FileName": "a.wav"', b'"FileName": "../a.wav"', 1))
open('SessionFolder/range-past-end.bin', 'wb').write(good.replace(b'"Length": 64', b'"Length": 6400', 1))
open('SessionFolder/own-file-as-audio.bin', 'wb').write(
    good.replace(b'"FileName": "a.wav", "Range": {"Offset": 46', b'"FileName": "Buses.json", "Range": {"Offset": 0', 1))
open('SessionFolder/zero-rate.bin', 'wb').write(session(dict(meta, SampleRate=0), [], [], []))
# Numbers the engine cannot hold: a segment at 1e300 s, a grid finer than a tick, 0/0 and 0/4.
open('SessionFolder/segment-at-1e300.bin', 'wb').write(good.replace(b'"Location": 0.5', b'"Location": 1e300', 1))
open('SessionFolder/absurd-metre.bin', 'wb').write(session(
    dict(meta, Quantization=100000000000, TimeSignature={"Beats": 0, "Duration": 4}), [track], buses, automation))
open('SessionFolder/no-metre.bin', 'wb').write(session(
    dict(meta, TimeSignature={"Beats": 0, "Duration": 0}), [track], buses, automation))
# Marks a day and more away (refused), and settings beyond their controls (brought within,
# saved, opened again): a tempo of 10^6, pans of 5, levels of 10^30.
open('SessionFolder/marks-at-1e34.bin', 'wb').write(good.replace(b'"Timestamps": [0, 1.5]', b'"Timestamps": [-1e34, 1e34]', 1))
open('SessionFolder/beyond-controls.bin', 'wb').write(session(
    dict(meta, Tempo=1e6), [track], [dict(buses[1], Volume=1e30, Pan=[5, -5])],
    [{"Bus": "T1", "Parameters": [{"Parameter": "volume", "Title": "Volume", "Enabled": True,
                                   "Marks": {"Timestamps": [0, 1.5], "Values": [1e30, -5]}}]}]))
# Float samples: the harness's segment file read as 32-bit floats.
open('SessionFolder/float-samples.bin', 'wb').write(session(dict(meta, SampleFormat=32), [track], buses, automation))

def plist(slices, tempo=120, measures=2):
    audio = ''.join('<dict><key>position</key><real>%s</real><key>file</key><string>%s</string></dict>' % s
                    for s in slices)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>audio</key><array>%s'
            '</array><key>tempo</key><real>%s</real><key>measures</key><integer>%s</integer></dict></plist>\n'
            % (audio, tempo, measures)).encode()

open('LoopInfo/two-slices.plist', 'wb').write(plist([(0, '1.wav'), (0.26, '2.wav')]))
open('LoopInfo/out-of-order.plist', 'wb').write(plist([(1.0, '2.wav'), (0, '1.wav')], tempo=97.5, measures=1))
open('LoopInfo/lone-slice.plist', 'wb').write(plist([(0.5, '130.wav'), (0.1, '1.wav')], measures=0))
open('LoopInfo/escaping-file.plist', 'wb').write(plist([(0, '../1.wav'), (0.5, '/etc/passwd')]))
open('LoopInfo/truncated.plist', 'wb').write(plist([(0, '1.wav')])[:90])
subprocess.run(['plistutil', '-i', 'LoopInfo/two-slices.plist', '-o', 'LoopInfo/two-slices.binary.plist',
                '-f', 'bin'], check=True)
