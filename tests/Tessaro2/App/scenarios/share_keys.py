"""Every share flow of the Session menu run to its end against loopback fakes of the services
(sign-in, token, YouTube's and SoundCloud's uploads, a browser that follows the sign-in page
back to the application, a desktop that takes every page, file and mail): when the flow and
its alerts are done, the keyboard is back on the timeline, where Down selects a track, never
on the first control of the window (Settings), where it used to land after an alert shown by
the sharing overlay that was deleted under it."""
import http.server
import json
import os
import sys
import urllib.parse

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)

TIMELINE = ('Timeline', 'canvas')
STRIP = ('Volume TRACK 1', 'slider')


class Services(http.server.BaseHTTPRequestHandler):
    """The services' loopback fakes: an OAuth 2 provider that signs in at once, YouTube's
    resumable upload, SoundCloud's track upload and Facebook's share page."""

    def log_message(self, *args):
        pass

    def answer(self, status, body=b'', headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(length) if length else b''

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == '/authorize':
            query = urllib.parse.parse_qs(url.query)
            back = query['redirect_uri'][0] + '?' + urllib.parse.urlencode(
                {'code': 'the-code', 'state': query['state'][0]})
            self.answer(302, headers=[('Location', back)])
        else:
            self.answer(200, b'<html>share</html>', [('Content-Type', 'text/html')])

    def do_POST(self):
        self.read_body()
        url = urllib.parse.urlparse(self.path)
        if url.path == '/token':
            token = json.dumps({'access_token': 'access', 'refresh_token': 'refresh', 'expires_in': 3600,
                                'token_type': 'Bearer'}).encode()
            self.answer(200, token, [('Content-Type', 'application/json')])
        elif url.path == '/youtube':
            port = self.server.server_address[1]
            self.answer(200, headers=[('Location', 'http://127.0.0.1:%d/youtube/session' % port)])
        elif url.path == '/tracks':
            self.answer(201, b'{"id": 1}', [('Content-Type', 'application/json')])
        else:
            self.answer(404)

    def do_PUT(self):
        self.read_body()
        self.answer(200, b'{"id": "video"}', [('Content-Type', 'application/json')])


# The desktop's opener: a page is fetched as a browser would (following the sign-in back to the
# application's loopback listener); files, folders and mails are taken as they are. Its
# mail client is set up.
OPENER = '''#!%s
import sys, urllib.request
target = sys.argv[1] if len(sys.argv) > 1 else ''
if target.startswith('http'):
    urllib.request.urlopen(target, timeout=60).read()
''' % sys.executable
MIME = '''#!/bin/sh
[ "$1 $2 $3" = "query default message/rfc822" ] && echo mail.desktop
exit 0
'''


def settings(home, port):
    base = 'http://127.0.0.1:%d' % port
    values = {'YouTubeUploadURL': base + '/youtube', 'SoundCloudAPIURL': base, 'FacebookShareURL': base + '/facebook'}
    for service in ('YouTube', 'SoundCloud'):
        values.update({service + 'ClientID': 'client', service + 'ClientSecret': 'secret',
                       service + 'AuthorizeURL': base + '/authorize', service + 'TokenURL': base + '/token'})
    set_defaults(home, values)


def desktop(home):
    """A folder of the desktop's programs, to go first on the application's PATH."""
    folder = os.path.join(home, 'bin')
    os.makedirs(folder)
    for name, text in (('xdg-open', OPENER), ('xdg-mime', MIME)):
        path = os.path.join(folder, name)
        with open(path, 'w') as f:
            f.write(text)
        os.chmod(path, 0o755)
    return folder


def answer_alert(app, title):
    """The flow's alert, answered from the keyboard on its button."""
    wait_for('the alert "%s"' % title, lambda: visible(app, title, 'dialog'), timeout=300)
    app.press('OK', 'Return', role='push button')
    gone(app, title, 'dialog')


def share_soundcloud(app):
    wait_for('the SoundCloud form', lambda: visible(app, 'Share on SoundCloud', 'dialog'), timeout=300)
    app.press('Title', 'Return', role='text')
    answer_alert(app, 'Sharing complete')


def share_producer(app):
    wait_for('the alert "Send!"', lambda: visible(app, 'Send!', 'dialog'))
    click_visible(app, 'Yes', 'push button')
    gone(app, 'Send!', 'dialog')


FLOWS = [
    ('Share on Facebook', lambda app: answer_alert(app, 'Sharing complete')),
    ('Share on Youtube', lambda app: answer_alert(app, 'Sharing complete')),
    ('Share on SoundCloud', share_soundcloud),
    ('Share in a Message', None),
    ('Share Project', None),
    ('Send to Production Service...', share_producer),
]


def run(binary, home):
    server = loopback_server(Services)
    try:
        settings(home, server.server_address[1])
        path = desktop(home) + os.pathsep + os.environ.get('PATH', '')
        app = App(binary, home, extra={'PATH': path}).started()
        wait_for('the session', lambda: app.enabled('Play'))
        wait_for('the timeline', lambda: app.find(*TIMELINE))
        record_take(app, 2.0)
        for button, finish in FLOWS:
            click_visible(app, 'Session', 'push button')
            click_visible(app, 'Share', 'menu item')
            click_visible(app, button, 'push button')
            if finish:
                finish(app)
            wait_for('the end of "%s"' % button, lambda: not visible(app, 'Sharing'), timeout=300)
            app.key('Down', into=TIMELINE)
            wait_for('the track selected by Down after "%s"' % button, lambda: visible(app, *STRIP))
            # A click on the rulers selects no track: the strip goes, for the next flow's Down.
            timeline = wait_for('the timeline', lambda: app.find(*TIMELINE))
            click_node(timeline, 'the rulers', at=(extents(timeline)[2] // 2, 10))
            gone(app, *STRIP)
        quit_app(app)
        sanitizer_quiet(app)
    finally:
        server.shutdown()
