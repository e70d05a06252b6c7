"""Every way round the layers that docs/ARCHITECTURE.md names is refused by the build.

- By name, a header resolves only through the include folders of the target compiling
  it: each folder of src/ that the page's table keeps out of a side's sight does not
  compile there (tried with the very flags the build gives a source of that side, read
  from compile_commands.json; a header everyone sees must compile with them, so a broken
  command line cannot pass for a refusal).
- Any other path (relative, absolute, through a sub-folder or a folder holding src/,
  hidden by a comment, a digraph, a continued line or a macro), a symbolic link, the
  engine side's macro set by hand, and any flag that widens what a source sees (an
  include folder out of its target's sight or holding src/, however CMake was told it;
  the engine side's macro for a target that does not link EngineSide, however it is
  named) are refused by cmake/CheckLayers.cmake, which every build runs first: tried on
  a configured copy of the tree with each escape added, each must be named (a source's
  file and line, or the target, its flag and the sources given it), and nothing else,
  not the flags that keep to the layers beside them.

usage: check_layers.py <build>/compile_commands.json <source tree>
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'Tessaro2'))
from forbidden_includes import command_for, compile_unit  # noqa: E402

# What a source of each folder sees by name: its own folder and those of the targets it
# links (docs/ARCHITECTURE.md, "Layers").
CORE = ['Platform', 'VornakCore']
SCREEN_SEES = CORE + ['Model', 'Widgets', 'Editors', 'Export/Forms', 'Export', 'Tessaro2/Common']
SEES = {
    'Platform': ['Platform'],
    'VornakCore': CORE,
    'VornakAE': CORE + ['VornakAE'],
    'Model': CORE + ['VornakAE', 'Model'],
    'SessionGraph': CORE + ['VornakAE', 'Model', 'SessionGraph'],
    'Export': CORE + ['VornakAE', 'Model', 'SessionGraph', 'Export'],
    'Widgets': ['Platform', 'Widgets'],
    'Editors': CORE + ['Model', 'Widgets', 'Editors'],
    'Export/Forms': CORE + ['Model', 'Widgets', 'Export', 'Export/Forms'],
    'Tessaro2/Common': CORE + ['Model', 'Widgets', 'Tessaro2/Common'],
}
SCREENS = ['App', 'Mixer', 'Settings', 'Sessions', 'Instrument', 'Community']
for screen in SCREENS:
    SEES['Tessaro2/' + screen] = SCREEN_SEES + ['Tessaro2/' + screen]

# One header of each folder, a name no other folder has.
HEADER = {
    'Platform': 'Error.h', 'VornakCore': 'VNTimeRange.h', 'VornakAE': 'VNAudioUnit.h', 'Model': 'KRModel.h',
    'SessionGraph': 'KRTransport.h', 'Export': 'KRExportDelivery.h', 'Widgets': 'VNButton.h',
    'Editors': 'KRWaveViewController.h', 'Export/Forms': 'KRExportViewController.h',
    'Tessaro2/Common': 'KRScreenRegistry.h', 'Tessaro2/App': 'KRMainViewController.h',
    'Tessaro2/Mixer': 'KRMixerViewController.h', 'Tessaro2/Settings': 'KRPreferenceViewController.h',
    'Tessaro2/Sessions': 'KRSessionActions.h', 'Tessaro2/Instrument': 'MetronomeViewController.h',
    'Tessaro2/Community': 'CSMainViewController.h',
}
GUARD = 'An engine header'


def by_name(compile_commands, source):
    """Failures of the by-name half: a folder out of sight that compiles, or a side whose
    flags do not compile what every side sees."""
    with open(compile_commands) as f:
        entries = json.load(f)
    commands = {side: command_for(entries, source, 'src/' + side) for side in SEES}
    checks = [(side, 'Error.h', True) for side in SEES]
    checks += [(side, HEADER[folder], False) for side in SEES for folder in HEADER if folder not in SEES[side]]
    failures = []
    with tempfile.TemporaryDirectory(prefix='check-layers-') as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        futures = {pool.submit(compile_unit, *commands[side], header, scratch): (side, header, allowed)
                   for side, header, allowed in checks}
        for future in concurrent.futures.as_completed(futures):
            side, header, allowed = futures[future]
            status, said = future.result()
            if allowed and status != 0:
                failures.append('src/%s: #include "%s" does not compile, so no refusal can be trusted:\n%s'
                                % (side, header, said))
            elif not allowed and status == 0:
                failures.append('src/%s: #include "%s" compiles: that folder is out of its sight' % (side, header))
            elif not allowed and not ('%s: No such file' % header in said or GUARD in said):
                failures.append('src/%s: #include "%s" fails, but not for want of the header:\n%s'
                                % (side, header, said))
    return failures, len(checks)


def copy_tree(source, into):
    for part in ('src', 'cmake'):
        shutil.copytree(os.path.join(source, part), os.path.join(into, part), symlinks=True)
    shutil.copy(os.path.join(source, 'CMakeLists.txt'), into)


def append(root, path, text):
    """Appends `text` to the file `path` of the copy; the line its first line lands on."""
    with open(os.path.join(root, path)) as f:
        lines = f.read().count('\n')
    with open(os.path.join(root, path), 'a') as f:
        f.write(text)
    return lines + 1


def escapes(source):
    """Failures of the build's check: an escape it does not name where it is, or a line it
    names that holds none."""
    failures = []
    with tempfile.TemporaryDirectory(prefix='check-layers-') as root:
        copy_tree(source, root)
        absolute = lambda path: os.path.join(root, 'src', path)  # noqa: E731
        added = [  # (file, text); each escape's line is expected in the check's answer
            # The issue's: Platform, VornakCore and VornakAE reaching up; the model the
            # transport; the widgets the model and a screen; one screen folder another.
            ('src/Platform/Log.cpp', '#include "../VornakAE/VNAudioUnit.h"\n'),
            ('src/Platform/Value.cpp', '#include "%s"\n' % absolute('VornakAE/VNAudioUnit.h')),
            ('src/Platform/FileURL.cpp', '#include "../Model/KRModel.h"\n'),
            ('src/VornakCore/VNUUID.cpp', '#include "../Model/KRModel.h"\n'),
            ('src/VornakAE/VNMixSource.h', '#include <%s>\n' % absolute('Model/KRModel.h')),
            ('src/Model/KRUndo.cpp', '#include "../SessionGraph/KRTransport.h"\n'),
            ('src/Widgets/VNButton.cpp', '#include "../Model/KRModel.h"\n'),
            ('src/Widgets/VNControl.h', '#include "../Tessaro2/Mixer/KRMixerViewController.h"\n'),
            ('src/Tessaro2/Sessions/KRSessionActions.cpp', '#include "../Mixer/KRMixerViewController.h"\n'),
            ('src/Tessaro2/Mixer/KRBusViewController.cpp', '#define TESSARO2_ENGINE_SIDE 1\n'),
            ('src/Tessaro2/Mixer/KRMixerViewController.h', '#undef TESSARO2_ENGINE_SIDE\n'),
            # Into a sub-folder, through "." , and from the folder holding src/.
            ('src/Export/KRMailMessage.cpp', '#include <Forms/KRExportViewController.h>\n'),
            ('src/Editors/Font.cpp', '#include "./../Model/KRModel.h"\n'),
            ('src/Editors/KRBeatRuler.cpp', '#include "src/SessionGraph/KRTransport.h"\n'),
            # The same written otherwise: comments round the `#`, its digraph, a continued
            # line, a macro.
            ('src/Editors/Texture2D.cpp', '/* a */ # /* b */ include "../SessionGraph/KRTransport.h"\n'),
            ('src/Tessaro2/Common/KRScreenRegistry.cpp', '%:include "../Mixer/KRMixerViewController.h"\n'),
            ('src/Widgets/VNImage.cpp', '#include \\\n    "../Model/KRModel.h"\n'),
            ('src/Widgets/VNPalette.cpp', '#define T2_HEADER "KRModel.h"\n#include T2_HEADER\n'),
        ]
        expected = set()
        for path, text in added:
            line = append(root, path, text)
            if path.endswith('VNImage.cpp'):
                line += 1  # named where the path is written
            if path.endswith('VNPalette.cpp'):
                line += 1  # the include, not the macro
            expected.add('%s:%d:' % (path, line))
        os.symlink('../Model/KRModel.h', os.path.join(root, 'src/Widgets/KRModel.h'))
        expected.add('src/Widgets/KRModel.h:')
        # What stays allowed beside them: by name, a system header's folder, a comment.
        for path, text in [('src/Editors/Font.cpp', '#include "KRModel.h"\n#include <libavutil/frame.h>\n'),
                           ('src/Widgets/VNButton.cpp', '// not "#include "../Model/KRModel.h""\n')]:
            append(root, path, text)

        # Flags that widen what a target's sources see, each however CMake can be told it:
        # (CMake file, the target, the flag and the sources the check must name, the text).
        with open(os.path.join(root, 'src/Tessaro2/Mixer/EngineSide.cmake'), 'w') as f:
            f.write('target_compile_definitions(ScreensMixer PRIVATE TESSARO2_ENGINE_SIDE=1)\n')
        widened = [
            ('src/VornakCore/CMakeLists.txt', 'VornakCore', '-I src/VornakAE', 'every source',
             'target_compile_options(VornakCore PRIVATE -I${PROJECT_SOURCE_DIR}/src/VornakAE)'),
            ('src/Model/CMakeLists.txt', 'Model', '-iquote src/SessionGraph', 'every source',
             'target_compile_options(Model PRIVATE "-iquote${CMAKE_CURRENT_SOURCE_DIR}/../SessionGraph")'),
            ('src/Widgets/CMakeLists.txt', 'Widgets', '-I src/Model', 'src/Widgets/VNButton.cpp',
             'set_source_files_properties(VNButton.cpp PROPERTIES\n'
             '                            INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/src/Model)'),
            ('src/Platform/CMakeLists.txt', 'Platform', '-isystem src/VornakCore', 'every source',
             'target_include_directories(Platform SYSTEM PRIVATE ${PROJECT_SOURCE_DIR}/src/VornakCore)'),
            ('src/Export/Forms/CMakeLists.txt', 'ExportForms', '-I src/SessionGraph', 'every source',
             'target_include_directories(ExportForms PRIVATE ${PROJECT_SOURCE_DIR}/src/SessionGraph)'),
            # The repository's root, whence "src/SessionGraph/..." (named above) is found.
            ('src/Editors/CMakeLists.txt', 'Editors', '-I .', 'every source',
             'target_include_directories(Editors PRIVATE ${PROJECT_SOURCE_DIR})'),
            # The engine side's macro from a .cmake file of src/, and under a name built from
            # a variable.
            ('src/Tessaro2/CMakeLists.txt', 'ScreensMixer', '-D TESSARO2_ENGINE_SIDE', 'every source',
             'include(Mixer/EngineSide.cmake)'),
            ('src/Tessaro2/CMakeLists.txt', 'ScreensSettings', '-D TESSARO2_ENGINE_SIDE', 'every source',
             'set(side ENGINE_SIDE)\ntarget_compile_definitions(ScreensSettings PRIVATE TESSARO2_${side}=1)'),
        ]
        for path, target, flag, given, text in widened:
            append(root, path, text + '\n')
            expected.add('%s: %s: %s, given to %s:' % (path, target, flag, given))
        # Flags that keep to the layers: a folder a link gives, the target's own folder, a
        # system folder, the engine side's macro where EngineSide is linked, another macro.
        for path, text in [
                ('src/Export/CMakeLists.txt',
                 'target_compile_options(ExportCore PRIVATE -I${PROJECT_SOURCE_DIR}/src/SessionGraph)'),
                ('src/Widgets/CMakeLists.txt',
                 'target_compile_options(Widgets PRIVATE -I${CMAKE_CURRENT_SOURCE_DIR} -isystem/usr/include/minizip)'),
                ('src/Tessaro2/CMakeLists.txt', 'target_compile_definitions(Screens PRIVATE TESSARO2_ENGINE_SIDE=1)\n'
                                                'target_compile_definitions(ScreensMixer PRIVATE TESSARO2_OTHER=1)')]:
            append(root, path, text + '\n')

        build = os.path.join(root, 'build')
        ran = subprocess.run(['cmake', '-S', root, '-B', build, '-G', 'Ninja'], capture_output=True, text=True)
        if ran.returncode != 0:
            return ['the copy with the escapes does not configure:\n' + ran.stdout + ran.stderr], len(expected)
        ran = subprocess.run(['cmake', '--build', build, '--target', 'layers'], capture_output=True, text=True)
        said = ran.stdout + ran.stderr
        if ran.returncode == 0:
            failures.append('the build passes a tree with %d escapes' % len(expected))
        named = [line for line in said.splitlines() if line.startswith('src/')]
        found = set()
        for line in named:
            keys = [key for key in expected if line.startswith(key)]
            if not keys:
                failures.append('the check names what holds no escape: %s\n%s' % (line, said))
            found.update(keys)
        for missing in sorted(expected - found):
            failures.append('the check does not name %s\n%s' % (missing, said))
    return failures, len(expected)


def main():
    compile_commands, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    failures = []
    ran = subprocess.run(['cmake', '-DTESSARO2_ROOT=' + source, '-DTESSARO2_BUILD=' + os.path.dirname(compile_commands),
                          '-P', os.path.join(source, 'cmake/CheckLayers.cmake')], capture_output=True, text=True)
    if ran.returncode != 0:
        failures.append('the tree itself does not pass the check:\n' + ran.stdout + ran.stderr)
    names, tried = by_name(compile_commands, source)
    paths, escaped = escapes(source)
    failures += names + paths
    for failure in failures:
        print(failure)
    print('%d includes by name and %d escapes tried, %d wrong' % (tried, escaped, len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
