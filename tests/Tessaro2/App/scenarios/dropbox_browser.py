"""The Dropbox browser of the Add menu driven from the keyboard, against a loopback fake of
Dropbox (its sign-in page, token endpoint, list_folder, download and revocation) and a desktop
browser that follows the sign-in page back to the application. A list starts on its first
row, never on Unlink, whose Return used to sign the user out: after signing in with Return on
Sign In, and with a click on it once Dropbox ended the sign-in (the list without rows holds
the keyboard meanwhile and says why); in a folder opened from its row, and back in the top
folder from it (Back clicked, or Return on it) on the folder's row; and on reopening the
browser while signed in. After a download of the folder's second row, and after one the
service refused or broke off, whose alert names the file, the keyboard is on the row
downloaded, where Return downloads it again. The
sign-in is kept throughout: Dropbox is never asked to revoke it, and a reopening lists without
signing in. Every download becomes a track holding the file's samples."""
import http.server
import json
import os
import subprocess
import sys
import threading
import urllib.parse

import pyatspi

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

SIGN_IN = ('Sign in to Dropbox', 'push button')
LOOPS = ('Loops', 'menu item')  # the first row of the top folder
HAT = ('hat.wav', 'menu item')  # the first row of Loops
KICK = ('kick.wav', 'menu item')  # the second row of Loops, the one downloaded
EMPTY_LIST = ('Dropbox', 'list')  # the browser's list while it has no rows


class Dropbox:
    """What the fake service knows and was asked, shared with its handler threads."""

    def __init__(self, kick):
        self.lock = threading.Lock()
        self.kick = kick
        self.listing = {
            '': [{'.tag': 'folder', 'name': 'Loops', 'path_lower': '/loops'},
                 {'.tag': 'file', 'name': 'take.wav', 'path_lower': '/take.wav', 'size': 88244}],
            '/loops': [{'.tag': 'file', 'name': 'hat.wav', 'path_lower': '/loops/hat.wav', 'size': 4044},
                       {'.tag': 'file', 'name': 'kick.wav', 'path_lower': '/loops/kick.wav', 'size': len(kick)}],
        }
        self.codes, self.access, self.refresh = set(), set(), set()
        self.issued = 0
        self.authorizations = 0
        self.revocations = 0
        self.listed = []
        self.downloads = []
        self.failing = None  # None, 'refused' or 'broken': how downloads are answered

    def count(self, what):
        """A counter's value, or a copy of a list of requests."""
        with self.lock:
            value = getattr(self, what)
            return list(value) if isinstance(value, list) else value

    def sign_out_everywhere(self):
        """The account's sign-ins end at Dropbox (another device unlinked the application, say):
        every token issued is refused from now on, refresh tokens too."""
        with self.lock:
            self.access.clear()
            self.refresh.clear()

    def fail_downloads(self, how):
        with self.lock:
            self.failing = how


class Service(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    @property
    def dropbox(self):
        return self.server.dropbox

    def answer(self, status, body=b'', headers=(), length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def answer_json(self, status, value):
        self.answer(status, json.dumps(value).encode(), [('Content-Type', 'application/json')])

    def authorized(self):
        token = (self.headers.get('Authorization') or '').removeprefix('Bearer ')
        with self.dropbox.lock:
            if token in self.dropbox.access:
                return True
        self.answer_json(401, {'error_summary': 'invalid_access_token/'})
        return False

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path != '/authorize':
            return self.answer(404)
        query = urllib.parse.parse_qs(url.query)
        with self.dropbox.lock:
            self.dropbox.authorizations += 1
            code = 'code-%d' % self.dropbox.authorizations
            self.dropbox.codes.add(code)
        back = query['redirect_uri'][0] + '?' + urllib.parse.urlencode({'code': code, 'state': query['state'][0]})
        self.answer(302, headers=[('Location', back)])

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
        path = urllib.parse.urlparse(self.path).path
        if path == '/token':
            return self.token(urllib.parse.parse_qs(body.decode()))
        if path == '/2/auth/token/revoke':
            with self.dropbox.lock:
                self.dropbox.revocations += 1
            return self.answer_json(200, None)
        if not self.authorized():
            return None
        if path == '/2/files/list_folder':
            folder = json.loads(body or b'{}').get('path', '')
            with self.dropbox.lock:
                self.dropbox.listed.append(folder)
            if folder not in self.dropbox.listing:
                return self.answer_json(409, {'error_summary': 'path/not_found/..'})
            return self.answer_json(200, {'entries': self.dropbox.listing[folder], 'cursor': 'end',
                                          'has_more': False})
        if path == '/2/files/download':
            return self.download(json.loads(self.headers.get('Dropbox-API-Arg') or '{}').get('path', ''))
        return self.answer(404)

    def token(self, form):
        grant = form.get('grant_type', [''])[0]
        with self.dropbox.lock:
            if grant == 'authorization_code':
                code = form.get('code', [''])[0]
                good = code in self.dropbox.codes and bool(form.get('code_verifier'))
                self.dropbox.codes.discard(code)
            else:
                good = form.get('refresh_token', [''])[0] in self.dropbox.refresh
            if not good:
                refused = {'error': 'invalid_grant'}
            else:
                self.dropbox.issued += 1
                access, refresh = 'access-%d' % self.dropbox.issued, 'refresh-%d' % self.dropbox.issued
                self.dropbox.access.add(access)
                self.dropbox.refresh.add(refresh)
        if not good:
            return self.answer_json(400, refused)
        return self.answer_json(200, {'access_token': access, 'refresh_token': refresh, 'expires_in': 14400,
                                      'token_type': 'bearer'})

    def download(self, path):
        with self.dropbox.lock:
            self.dropbox.downloads.append(path)
            failing = self.dropbox.failing
        if path != '/loops/kick.wav':
            return self.answer_json(409, {'error_summary': 'path/not_found/..'})
        kick = self.dropbox.kick
        headers = [('Content-Type', 'application/octet-stream'),
                   ('Dropbox-API-Result', json.dumps({'name': 'kick.wav', 'path_lower': path, 'rev': '0a1',
                                                      'size': len(kick)}))]
        if failing == 'refused':
            return self.answer_json(409, {'error_summary': 'path/restricted_content/..'})
        if failing == 'broken':
            # The whole file promised, and the connection closed before its first byte: every
            # attempt to resume it gets the same.
            return self.answer(200, headers=headers, length=len(kick))
        return self.answer(200, kick, headers)


# The desktop's opener: a browser that follows the sign-in page back to the application.
OPENER = '''#!%s
import sys, urllib.request
target = sys.argv[1] if len(sys.argv) > 1 else ''
if target.startswith('http'):
    urllib.request.urlopen(target, timeout=60).read()
''' % sys.executable


def point_at(home, port):
    """The settings the application reads for Dropbox's app key and addresses."""
    base = 'http://127.0.0.1:%d' % port
    set_defaults(home, {'DropboxAppKey': 'loopbackappkey1', 'DropboxAuthorizeURL': base + '/authorize',
                        'DropboxTokenURL': base + '/token', 'DropboxAPIURL': base, 'DropboxContentURL': base})


def desktop(home):
    """A folder of the desktop's programs, to go first on the application's PATH."""
    folder = os.path.join(home, 'bin')
    os.makedirs(folder)
    opener = os.path.join(folder, 'xdg-open')
    with open(opener, 'w') as f:
        f.write(OPENER)
    os.chmod(opener, 0o755)
    return folder


def make_kick(path):
    """Half a second of a mono 16-bit staircase at the session's rate: every sample differs
    from its neighbours, so a track holding it is the file to the sample."""
    subprocess.run(['ffmpeg', '-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
                    'aevalsrc=mod(n\\,2000)*10/32768:s=44100:d=0.5', '-c:a', 'pcm_s16le', path], check=True)
    with open(path, 'rb') as f:
        return f.read()


def imported(app):
    """How many tracks of the timeline hold a segment (the session's own track holds none)."""
    return len([name for name in segments(app) if name.endswith(' segment 1')])


def shown_text(app, fragment):
    """The text shown anywhere in the application that holds `fragment`, or None."""
    queue = list(app.windows())
    while queue:
        node = queue.pop(0)
        if not node.getState().contains(pyatspi.STATE_SHOWING):
            continue
        if fragment in (node.name or ''):
            return node.name
        queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
    return None


def open_dropbox(app):
    click_visible(app, 'Add', 'push button')
    click_visible(app, 'Dropbox', 'menu item')


def press(app, control, key):
    """The key on the control (a name and a role), once it holds the keyboard."""
    app.press(control[0], key, role=control[1])


def close_popover(app, on):
    """Escape on the control that holds the keyboard (`on`) closes the Add popover."""
    press(app, on, 'Escape')
    gone(app, *on)


def opens_loops(app, dropbox):
    """Return on the first row of the top folder opens Loops, whose first row takes the
    keyboard once its listing arrives."""
    listed = len(dropbox.count('listed'))
    press(app, LOOPS, 'Return')
    wait_for('Loops listed', lambda: dropbox.count('listed')[listed:] == ['/loops'])
    app.keyboard_target(into=HAT)


def down_to_kick(app):
    """Down from the first row of Loops to kick.wav."""
    press(app, HAT, 'Down')
    app.keyboard_target(into=KICK)


def downloads_kick(app, dropbox, tracks):
    """Return on kick.wav downloads it into a new track; the keyboard is on its row again."""
    asked = len(dropbox.count('downloads'))
    press(app, KICK, 'Return')
    wait_for('kick.wav imported as track %d' % (tracks + 1), lambda: imported(app) == tracks + 1, timeout=120)
    check(dropbox.count('downloads')[asked:] == ['/loops/kick.wav'], 'Return downloaded %r'
          % dropbox.count('downloads')[asked:])
    gone(app, 'Progress', 'progress bar')
    app.keyboard_target(into=KICK)
    return tracks + 1


def run(binary, home):
    kick_file = os.path.join(home, 'kick-source.wav')
    server = loopback_server(Service)
    dropbox = server.dropbox = Dropbox(make_kick(kick_file))
    step = Steps(os.path.join(os.getcwd(), 'dropbox_browser-frames'))
    try:
        point_at(home, server.server_address[1])
        path = desktop(home) + os.pathsep + os.environ.get('PATH', '')
        app = App(binary, home, extra={'PATH': path}).started()
        wait_for('the session', lambda: app.enabled('Play'))
        wait_for('the timeline', lambda: app.find('Timeline', 'canvas'))
        tracks = 0

        with step('signed in with Return on Sign In, the first row takes the keyboard'):
            open_dropbox(app)
            press(app, SIGN_IN, 'Return')
            wait_for('the top folder listed', lambda: dropbox.count('listed') == [''], timeout=120)
            opens_loops(app, dropbox)

        with step('a download of the second row, then one refused and one broken off, each followed by Return'):
            down_to_kick(app)
            tracks = downloads_kick(app, dropbox, tracks)
            for how, said in (('refused', 'path/restricted_content'), ('broken', 'was lost')):
                dropbox.fail_downloads(how)
                asked = len(dropbox.count('downloads'))
                press(app, KICK, 'Return')
                wait_for('the alert of the %s download' % how, lambda: visible(app, 'Processing Error', 'dialog'),
                         timeout=120)
                told = wait_for('the alert naming the file',
                                lambda: shown_text(app, 'kick.wav could not be downloaded'))
                check(said in told, 'the alert of the %s download says %r' % (how, told))
                check(set(dropbox.count('downloads')[asked:]) == {'/loops/kick.wav'}, 'Return downloaded %r'
                      % dropbox.count('downloads')[asked:])
                dropbox.fail_downloads(None)
                app.press('OK', 'Return', role='push button')
                gone(app, 'Processing Error', 'dialog')
                check(imported(app) == tracks, 'the %s download made a track' % how)
                # Back on the row downloaded, not the list's first.
                tracks = downloads_kick(app, dropbox, tracks)

        with step('Back, clicked and by Return, leaves the top folder with the keyboard on Loops'):
            for by_key in (False, True):
                back = wait_for('the Back button to the top folder',
                                lambda: next(iter(app.find_all('\u2039 Dropbox', 'push button')), None))
                if by_key:
                    tab_to(app, '\u2039 Dropbox', 'push button')
                    app.press('\u2039 Dropbox', 'Return', role='push button')
                else:
                    click_node(back, 'Back')
                gone(app, *KICK)
                opens_loops(app, dropbox)
            close_popover(app, HAT)

        with step('reopened while signed in, the browser lists without signing in'):
            open_dropbox(app)
            wait_for('the top folder listed again', lambda: dropbox.count('listed')[-1:] == [''], timeout=120)
            check(not visible(app, *SIGN_IN), 'the reopened browser asked to sign in again')
            opens_loops(app, dropbox)
            down_to_kick(app)
            tracks = downloads_kick(app, dropbox, tracks)
            close_popover(app, KICK)
            check(dropbox.count('authorizations') == 1, 'the reopening signed in again')

        with step('signed out at Dropbox: the browser says so, and a click on Sign In signs in again'):
            dropbox.sign_out_everywhere()
            open_dropbox(app)
            # The list without rows holds the keyboard and says why it is empty.
            empty = app.keyboard_target(into=EMPTY_LIST)
            wait_for('the list to say the sign-in ended', lambda: 'sign in again' in (empty.description or ''),
                     timeout=120)
            close_popover(app, EMPTY_LIST)
            open_dropbox(app)
            click_visible(app, *SIGN_IN)
            wait_for('the second sign-in', lambda: dropbox.count('authorizations') == 2, timeout=120)
            wait_for('the top folder listed after it', lambda: dropbox.count('listed')[-1:] == [''], timeout=120)
            opens_loops(app, dropbox)
            close_popover(app, HAT)

        with step('the sign-in was never revoked; the tracks hold the downloaded file'):
            check(dropbox.count('revocations') == 0, 'Dropbox was asked to revoke the sign-in')
            quit_app(app)
            sanitizer_quiet(app)
            folder = session_folder(home)
            files = [path for path, _, _ in takes(folder)]
            check(len(files) == tracks == 4, 'the session holds %d segment files for %d downloads' %
                  (len(files), tracks))
            source = pcm(kick_file)
            for file in files:
                check(pcm(file) == source, '%s does not hold the samples of kick.wav' % os.path.basename(file))
    finally:
        server.shutdown()
