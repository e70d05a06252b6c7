"""Every way round the layers that docs/ARCHITECTURE.md names is refused by the build.

- By name, a header resolves only through the include folders of the target compiling
  it: each folder of src/ that the page's table keeps out of a side's sight does not
  compile there (tried with the very flags the build gives a source of that side, read
  from compile_commands.json; a header everyone sees must compile with them, so a broken
  command line cannot pass for a refusal).
- Any other path (relative, absolute, through a sub-folder or a folder holding src/,
  hidden by a comment, a digraph, a continued line or a macro), a symbolic link, the
  engine side's macro set by hand, whatever makes the compiler search a folder out of a
  target's sight or holding src/, read a header of one before the source, or define the
  engine side's macro for a target that does not link EngineSide (a flag in any
  spelling, a response file, a launcher, the build's environment), a header of another
  folder listed as a source and a source of another folder compiled are refused by
  cmake/CheckLayers.cmake, which every build runs first: tried on a configured copy of
  the tree, first with the environment alone changed between two builds, then with each
  other escape added, each must be named (a source's file and line, or the target, what
  the compiler does and the sources given it), and nothing else, not what keeps to the
  layers beside them.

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


def build_layers(build, **variables):
    """Builds the check in the copy's build, in the test's environment without the
    compiler's own variables, plus `variables`; its problems (the lines naming src/), and
    whether it passed."""
    environment = {name: value for name, value in os.environ.items()
                   if name not in ('CPATH', 'C_INCLUDE_PATH', 'CPLUS_INCLUDE_PATH')}
    environment.update(variables)
    ran = subprocess.run(['cmake', '--build', build, '--target', 'layers'], capture_output=True, text=True,
                         env=environment)
    said = ran.stdout + ran.stderr
    return [line for line in said.splitlines() if line.startswith('src/')], ran.returncode == 0, said


def named_as_expected(named, expected, said):
    """Failures: a line of `expected` (the beginnings of the problems) not named, or a
    problem named that begins with none of them."""
    failures = []
    found = set()
    for line in named:
        keys = [key for key in expected if line.startswith(key)]
        if not keys:
            failures.append('the check names what holds no escape: %s\n%s' % (line, said))
        found.update(keys)
    for missing in sorted(expected - found):
        failures.append('the check does not name %s\n%s' % (missing, said))
    return failures


def escapes(source):
    """Failures of the build's check: an escape it does not name where it is, or a line it
    names that holds none."""
    failures = []
    with tempfile.TemporaryDirectory(prefix='check-layers-') as root:
        copy_tree(source, root)
        build = os.path.join(root, 'build')
        ran = subprocess.run(['cmake', '-S', root, '-B', build, '-G', 'Ninja'], capture_output=True, text=True)
        if ran.returncode != 0:
            return ['the copy does not configure:\n' + ran.stdout + ran.stderr], 0
        named, passed, said = build_layers(build)
        if not passed:
            return ['the copy as it is does not pass the check:\n' + said], 0

        searches = 'the compiler searches '
        # The build's environment alone, changed between two builds: the compiler searches
        # what CPATH and CPLUS_INCLUDE_PATH name, for every target.
        named, passed, said = build_layers(build, CPLUS_INCLUDE_PATH=os.path.join(root, 'src/Model'),
                                           CPATH=os.path.join(root, 'src/Tessaro2/Mixer'))
        if passed:
            failures.append('the build passes with CPLUS_INCLUDE_PATH and CPATH naming src/ folders')
        for line in named:
            if not any(line.split(', given to')[0].endswith(searches + folder)
                       for folder in ('src/Model', 'src/Tessaro2/Mixer')):
                failures.append('the check names what holds no escape: %s\n%s' % (line, said))
        for folder in ('src/Model', 'src/Tessaro2/Mixer'):
            if 'src/Platform/CMakeLists.txt: Platform: %s%s, given to every source:' % (searches, folder) not in said:
                failures.append('the check does not name %s from the environment for Platform\n%s' % (folder, said))
        escaped = 2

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
        # The link is a header of Widgets' folder to CMake, which lists it as a source.
        expected.add('src/Widgets/CMakeLists.txt: Widgets: lists src/Model/KRModel.h as a source')
        # What stays allowed beside them: by name, a system header's folder, a comment.
        for path, text in [('src/Editors/Font.cpp', '#include "KRModel.h"\n#include <libavutil/frame.h>\n'),
                           ('src/Widgets/VNButton.cpp', '// not "#include "../Model/KRModel.h""\n')]:
            append(root, path, text)

        # What widens what a target's sources see, each however CMake or the compiler can be
        # told it: (CMake file, the target, the beginning of the problem, the sources the
        # check must name, the text). The compiler is asked, so each is named by what it
        # makes the compiler do.
        with open(os.path.join(root, 'src/Tessaro2/Mixer/EngineSide.cmake'), 'w') as f:
            f.write('target_compile_definitions(ScreensMixer PRIVATE TESSARO2_ENGINE_SIDE=1)\n')
        reads = 'the compiler reads %s before the source'
        widened = [
            ('src/VornakCore/CMakeLists.txt', 'VornakCore', searches + 'src/VornakAE', 'every source',
             'target_compile_options(VornakCore PRIVATE -I${PROJECT_SOURCE_DIR}/src/VornakAE)'),
            ('src/Model/CMakeLists.txt', 'Model', searches + 'src/SessionGraph', 'every source',
             'target_compile_options(Model PRIVATE "-iquote${CMAKE_CURRENT_SOURCE_DIR}/../SessionGraph")'),
            ('src/Widgets/CMakeLists.txt', 'Widgets', searches + 'src/Model', 'src/Widgets/VNButton.cpp',
             'set_source_files_properties(VNButton.cpp PROPERTIES\n'
             '                            INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/src/Model)'),
            ('src/Platform/CMakeLists.txt', 'Platform', searches + 'src/VornakCore', 'every source',
             'target_include_directories(Platform SYSTEM PRIVATE ${PROJECT_SOURCE_DIR}/src/VornakCore)'),
            ('src/Export/Forms/CMakeLists.txt', 'ExportForms', searches + 'src/SessionGraph', 'every source',
             'target_include_directories(ExportForms PRIVATE ${PROJECT_SOURCE_DIR}/src/SessionGraph)'),
            # The repository's root, whence "src/SessionGraph/..." (named above) is found.
            ('src/Editors/CMakeLists.txt', 'Editors', searches + '.', 'every source',
             'target_include_directories(Editors PRIVATE ${PROJECT_SOURCE_DIR})'),
            # The engine side's macro from a .cmake file of src/, under a name built from a
            # variable, and passed straight to the preprocessor.
            ('src/Tessaro2/CMakeLists.txt', 'ScreensMixer', 'the compiler defines TESSARO2_ENGINE_SIDE',
             'every source', 'include(Mixer/EngineSide.cmake)'),
            ('src/Tessaro2/CMakeLists.txt', 'ScreensSettings', 'the compiler defines TESSARO2_ENGINE_SIDE',
             'every source', 'set(side ENGINE_SIDE)\n'
             'target_compile_definitions(ScreensSettings PRIVATE TESSARO2_${side}=1)'),
            ('src/Tessaro2/CMakeLists.txt', 'ScreensInstrument', 'the compiler defines TESSARO2_ENGINE_SIDE',
             'every source', 'target_compile_options(ScreensInstrument PRIVATE -Wp,-DTESSARO2_ENGINE_SIDE)'),
            # Folders given in the compiler's other spellings: a prefix and a folder under
            # it, after the system's folders, to the preprocessor, in a response file, as
            # the system's root (the folder is named where the compiler would look).
            ('src/VornakAE/CMakeLists.txt', 'VornakAE', searches + 'src/Model', 'every source',
             'get_filename_component(name ${PROJECT_SOURCE_DIR} NAME)\n'
             'target_compile_options(VornakAE PRIVATE "SHELL:-iprefix ${PROJECT_SOURCE_DIR}/../"\n'
             '                       "SHELL:-iwithprefixbefore ${name}/src/Model")'),
            ('src/SessionGraph/CMakeLists.txt', 'SessionGraph', searches + 'src/Export', 'every source',
             'target_compile_options(SessionGraph PRIVATE\n'
             '                       --include-directory-after=${PROJECT_SOURCE_DIR}/src/Export)'),
            ('src/Tessaro2/CMakeLists.txt', 'ScreensCommunity', searches + 'src/Tessaro2/Instrument', 'every source',
             'target_compile_options(ScreensCommunity PRIVATE -Wp,-I${CMAKE_CURRENT_SOURCE_DIR}/Instrument)'),
            ('src/Export/CMakeLists.txt', 'ExportCore', searches + 'src/Tessaro2/Common', 'every source',
             'file(WRITE ${PROJECT_BINARY_DIR}/flags.rsp "-I${PROJECT_SOURCE_DIR}/src/Tessaro2/Common")\n'
             'target_compile_options(ExportCore PRIVATE @${PROJECT_BINARY_DIR}/flags.rsp)'),
            ('src/VornakCore/CMakeLists.txt', 'VornakCore', searches + 'src/usr/', None,
             'target_compile_options(VornakCore PRIVATE "SHELL:-isysroot ${PROJECT_SOURCE_DIR}/src")'),
            # A launcher that sets the compiler's environment, for the rule or the compiler.
            ('src/Widgets/CMakeLists.txt', 'MakeArtwork', searches + 'src/Model', 'every source',
             'set_property(TARGET MakeArtwork PROPERTY CXX_COMPILER_LAUNCHER\n'
             '             env CPATH=${PROJECT_SOURCE_DIR}/src/Model)'),
            ('src/Export/CMakeLists.txt', 'tessaro2-render', searches + 'src/Tessaro2/Common', 'every source',
             'set_property(TARGET tessaro2-render PROPERTY RULE_LAUNCH_COMPILE\n'
             '             "CPLUS_INCLUDE_PATH=${PROJECT_SOURCE_DIR}/src/Tessaro2/Common")'),
            # Headers read before every source: one out of sight, and one that fails there,
            # so that nothing the compiler says can be trusted.
            ('src/Platform/CMakeLists.txt', 'Platform', reads % 'src/VornakCore/SpscQueue.h', 'every source',
             'target_compile_options(Platform PRIVATE\n'
             '                       "SHELL:-include ${PROJECT_SOURCE_DIR}/src/VornakCore/SpscQueue.h")'),
            ('src/Widgets/CMakeLists.txt', 'Widgets', reads % 'src/VornakCore/VNNoteInfo.h', 'every source',
             'target_compile_options(Widgets PRIVATE\n'
             '                       "SHELL:-imacros ${PROJECT_SOURCE_DIR}/src/VornakCore/VNNoteInfo.h")'),
            ('src/Tessaro2/CMakeLists.txt', 'ScreensApp', 'the compiler reads src/VornakAE/', None,
             'target_compile_options(ScreensApp PRIVATE\n'
             '                       "SHELL:-include ${PROJECT_SOURCE_DIR}/src/VornakAE/VNAudioUnit.h")'),
            # A header of another folder listed as a source, with that folder among the
            # target's own: the folder is still out of its sight.
            ('src/Tessaro2/CMakeLists.txt', 'ScreensSessions',
             'lists src/Tessaro2/Mixer/KRMixerViewController.h as a source', None,
             'target_sources(ScreensSessions PRIVATE\n'
             '               ${CMAKE_CURRENT_SOURCE_DIR}/Mixer/KRMixerViewController.h)\n'
             'target_include_directories(ScreensSessions PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Mixer)'),
            # A source of another folder compiled: the folder is the other target's.
            ('src/Tessaro2/CMakeLists.txt', 'ScreensSettings',
             'compiles sources of src/Tessaro2/Community, as ScreensCommunity does', None,
             'target_sources(ScreensSettings PRIVATE\n'
             '               ${CMAKE_CURRENT_SOURCE_DIR}/Community/CSMainViewController.cpp)'),
        ]
        expected.add('src/Tessaro2/CMakeLists.txt: ScreensApp: the compiler fails on an empty source')
        expected.add('src/Tessaro2/CMakeLists.txt: ScreensSessions: %s%s, given to every source:'
                     % (searches, 'src/Tessaro2/Mixer'))
        expected.add('src/Tessaro2/CMakeLists.txt: ScreensCommunity: '
                     'compiles sources of src/Tessaro2/Community, as ScreensSettings does')
        for path, target, what, given, text in widened:
            append(root, path, text + '\n')
            expected.add('%s: %s: %s%s' % (path, target, what, '' if given is None else ', given to %s:' % given))
        # What keeps to the layers: a folder a link gives, the target's own folder, a system
        # folder, the engine side's macro where EngineSide is linked, another macro, and a
        # launcher that changes nothing the compiler searches.
        for path, text in [
                ('src/Export/CMakeLists.txt',
                 'target_compile_options(ExportCore PRIVATE -I${PROJECT_SOURCE_DIR}/src/SessionGraph)'),
                ('src/Widgets/CMakeLists.txt',
                 'target_compile_options(Widgets PRIVATE -I${CMAKE_CURRENT_SOURCE_DIR} -isystem/usr/include/minizip)'),
                ('src/Tessaro2/CMakeLists.txt',
                 'target_compile_definitions(Screens PRIVATE TESSARO2_ENGINE_SIDE=1)\n'
                 'target_compile_definitions(ScreensMixer PRIVATE TESSARO2_OTHER=1)\n'
                 'set_property(TARGET ScreensMixer PROPERTY CXX_COMPILER_LAUNCHER env)')]:
            append(root, path, text + '\n')

        named, passed, said = build_layers(build)
        if passed:
            failures.append('the build passes a tree with %d escapes' % len(expected))
        failures += named_as_expected(named, expected, said)
    return failures, escaped + len(expected)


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
