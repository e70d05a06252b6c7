"""A screen does not compile with a header of the engine, of the session graph or of the
sound device in it, whatever path names the header: the target's include folders, a
path relative to the screen's folder ("../../VornakAE/..."), or an absolute one.

Each check compiles a one-line translation unit with the very flags the build gives a
source of that folder (read from compile_commands.json) and expects it to fail at the
header's own check. A unit including an allowed header must compile with the same flags,
so a broken command line cannot pass for a refusal.

usage: forbidden_includes.py <build>/compile_commands.json <source tree>
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile

GUARD = 'An engine header: a screen reaches the engine and the sound device only through the model'

# Every header of the engine and of the session graph, and these of Platform: the sound
# device, JACK, MIDI devices and the sound server.
ENGINE_FOLDERS = ['src/VornakAE', 'src/SessionGraph']
DEVICE_HEADERS = ['AudioDevice.h', 'AudioSession.h', 'HeadphoneDetector.h', 'JackClients.h', 'JackInput.h', 'JackOutput.h',
                  'MidiOutput.h', 'PulseSinkExchange.h', 'ResamplerWarmUp.h', 'SystemVolume.h']

# The folders built without the engine in sight: the screens and the interface layers.
# The launch (App/KRAppDelegate.cpp) and main.cpp see everything.
SIDES = ['src/Tessaro2/' + f for f in ('App', 'Common', 'Community', 'Instrument', 'Mixer', 'Sessions', 'Settings')] \
    + ['src/Widgets', 'src/Editors', 'src/Export/Forms']
SEES_EVERYTHING = {'KRAppDelegate.cpp'}
# The side every forbidden header is tried from.
SWEEP_SIDE = 'src/Tessaro2/Mixer'


def command_for(entries, source, folder):
    """The compiler's arguments for a source of `folder`, its output and dependency files
    left out; with the directory to run it in."""
    for entry in entries:
        path = os.path.normpath(os.path.join(entry['directory'], entry['file']))
        if os.path.dirname(path) != os.path.join(source, folder) or os.path.basename(path) in SEES_EVERYTHING:
            continue
        if not path.endswith('.cpp'):
            continue
        args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
        kept = []
        skip = False
        for arg in args:
            if skip:
                skip = False
                continue
            if arg in ('-o', '-MF', '-MT', '-MQ'):
                skip = True
                continue
            if arg in ('-c', '-MD', '-MMD') or os.path.normpath(os.path.join(entry['directory'], arg)) == path:
                continue
            kept.append(arg)
        return kept, entry['directory']
    raise SystemExit('no compile command for a source of %s in compile_commands.json' % folder)


def compile_unit(command, directory, include, scratch):
    """Compiles `#include "<include>"`; the return code and what the compiler said."""
    fd, unit = tempfile.mkstemp(suffix='.cpp', dir=scratch)
    with os.fdopen(fd, 'w') as f:
        f.write('#include "%s"\n' % include)
    result = subprocess.run(command + ['-fsyntax-only', '-Wfatal-errors', '-x', 'c++', unit], cwd=directory,
                            capture_output=True, text=True)
    os.unlink(unit)
    return result.returncode, result.stdout + result.stderr


def main():
    compile_commands, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(compile_commands) as f:
        entries = json.load(f)
    forbidden = []
    for folder in ENGINE_FOLDERS:
        names = sorted(n for n in os.listdir(os.path.join(source, folder)) if n.endswith('.h'))
        forbidden += [os.path.join(source, folder, n) for n in names]
    forbidden += [os.path.join(source, 'src/Platform', n) for n in DEVICE_HEADERS]
    # A guarded header of Platform left off the list would go untried.
    platform = os.path.join(source, 'src/Platform')
    unlisted = sorted(n for n in os.listdir(platform) if n.endswith('.h') and n not in DEVICE_HEADERS
                      and GUARD in open(os.path.join(platform, n)).read())
    # One header of each forbidden group, tried from every side by every path.
    samples = [os.path.join(source, 'src/VornakAE/VNAudioUnit.h'), os.path.join(source, 'src/SessionGraph/KRTransport.h'),
               os.path.join(source, 'src/Platform/AudioSession.h')]

    checks = []  # (what, side, include, header or None for an allowed one)
    for side in SIDES:
        checks.append(('allowed', side, 'Error.h', None))
        for header in samples:
            folder = os.path.join(source, side)
            for spelling in (os.path.basename(header), os.path.relpath(header, folder), header):
                checks.append(('forbidden', side, spelling, header))
    for header in forbidden:
        checks.append(('forbidden', SWEEP_SIDE, os.path.relpath(header, os.path.join(source, SWEEP_SIDE)), header))

    commands = {side: command_for(entries, source, side) for side in SIDES}
    failures = []
    with tempfile.TemporaryDirectory(prefix='forbidden-includes-') as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        futures = {pool.submit(compile_unit, *commands[side], include, scratch): (what, side, include, header)
                   for what, side, include, header in checks}
        for future in concurrent.futures.as_completed(futures):
            what, side, include, header = futures[future]
            status, said = future.result()
            where = '%s: #include "%s"' % (side, include)
            if what == 'allowed':
                if status != 0:
                    failures.append('%s does not compile, so no refusal can be trusted:\n%s' % (where, said))
                continue
            if status == 0:
                failures.append('%s compiles' % where)
                continue
            # Not found through the include folders is a refusal too; found, it must be the
            # header's own check that refuses it.
            not_found = 'No such file or directory' in said and os.path.basename(header) in said.split('No such')[0]
            refused_at = {os.path.normpath(os.path.join(commands[side][1], line.split(':')[0]))
                          for line in said.splitlines() if GUARD in line}
            if not not_found and header not in refused_at:
                failures.append('%s fails, but not at the check of %s:\n%s' % (where, header, said))
    failures += ['src/Platform/%s opens with the engine check but is not tried: add it to DEVICE_HEADERS' % n
                 for n in unlisted]
    for failure in sorted(failures):
        print(failure)
    print('%d includes tried, %d wrong' % (len(checks), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
