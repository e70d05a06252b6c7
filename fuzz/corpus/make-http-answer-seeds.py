#!/usr/bin/env python3
# Seeds of the HTTP answer harness: what a server may answer, "{other}" standing for
# another host's address. Run from fuzz/corpus.
import os

CRLF = "\r\n"


def answer(status_line, headers=(), body="", length=True):
    lines = [status_line, *headers]
    if length:
        lines.append("Content-Length: %d" % len(body.encode()))
    return CRLF.join(lines) + CRLF + CRLF + body


seeds = {
    "ok.txt": answer("HTTP/1.1 200 OK", ["Content-Type: application/json"], '{"entries":[]}'),
    "other-host.txt": answer("HTTP/1.1 307 Temporary Redirect", ["Location: {other}/list"], "moved"),
    "other-first.txt": answer("HTTP/1.1 308 Permanent Redirect", ["Location: {other}/list", "Location: /list"]),
    "other-last.txt": answer("HTTP/1.1 302 Found", ["Location: /list", "Location: {other}/list"]),
    "two-spaces.txt": answer("HTTP/1.1  307", ["Location: {other}/list"]),
    "four-digits.txt": answer("HTTP/1.1 3070 Odd", ["Location: {other}/list"]),
    "interim.txt": "HTTP/1.1 100 Continue" + CRLF + CRLF
    + answer("HTTP/1.1 399 Custom", ["Location: {other}/list"]),
    "interim-two-spaces.txt": "HTTP/1.1 100 Continue" + CRLF + CRLF
    + answer("HTTP/1.1  305", ["Location: {other}/list"]),
    "scheme-relative.txt": answer("HTTP/1.1 301 Moved", ["Location: //{other-host}/list"]),
    "not-modified.txt": answer("HTTP/1.1 304 Not Modified", ["Location: {other}/list"], length=False),
    "no-location.txt": answer("HTTP/1.1 303 See Other", [], "nowhere"),
    "same-origin-loop.txt": answer("HTTP/1.1 307 Again", ["Location: /again?x=1"]),
    "folded-location.txt": answer("HTTP/1.1 302 Found", ["Location: /list", " {other}/list"]),
    "space-before-colon.txt": answer("HTTP/1.1 302 Found", ["Location : {other}/list"]),
    "chunked-with-trailer.txt": CRLF.join(["HTTP/1.1 200 OK",
                                           "Transfer-Encoding: chunked", "", "5", "moved", "0",
                                           "Location: {other}/trailer", "", ""]),
    "bare-lf.txt": answer("HTTP/1.1 307 Moved", ["Location: {other}/list"]).replace(CRLF, "\n"),
    "ftp.txt": answer("HTTP/1.1 302 Found", ["Location: ftp://127.0.0.2/list"]),
    "not-http.txt": "<html>Station offline</html>\n",
    # Heads that libcurl ends elsewhere than a reader of its own would.
    "cr-line.txt": "HTTP/1.1 200 OK" + CRLF + "X-A: 1" + CRLF + "\rLocation: {other}/list" + CRLF
    + "Content-Length: 5" + CRLF + CRLF + "hello",
    "cr-cr-lf.txt": answer("HTTP/1.1 200 OK", [], "hello").replace(CRLF + CRLF, CRLF + "\r" + CRLF),
    "switching-then-answer.txt": "HTTP/1.1 101 Switching Protocols" + CRLF + CRLF
    + answer("HTTP/1.1 200 OK", [], "hello"),
    "switching-then-redirect.txt": "HTTP/1.1 101 Switching Protocols" + CRLF + CRLF
    + answer("HTTP/1.1 307 Moved", ["Location: {other}/list"], "moved"),
    "interim-cut.txt": "HTTP/1.1 100 Continue" + CRLF + "X-A: 1" + CRLF,
    "interim-location.txt": "HTTP/1.1 103 Early Hints" + CRLF + "Location: {other}/list" + CRLF + CRLF
    + answer("HTTP/1.1 200 OK", [], "hello"),
    "empty-line-after-interim.txt": "HTTP/1.1 100 Continue" + CRLF + CRLF + CRLF
    + answer("HTTP/1.1 200 OK", [], "hello"),
    "head-never-ends.txt": "HTTP/1.1 200 OK" + CRLF + "X-A: 1" + CRLF,
    "folded-lines.txt": answer("HTTP/1.1 200 OK", ["X-A: 1", "  folded", "\tmore"], "hello"),
    "status-999.txt": answer("HTTP/1.1 999 Odd", [], "hello"),
    "success-broken-off.txt": "HTTP/1.1 200 OK" + CRLF + "Content-Length: 100" + CRLF + CRLF + "hello",
    "error-page-broken-off.txt": "HTTP/1.1 500 Oops" + CRLF + "Content-Length: 100" + CRLF + CRLF + "oops",
}
os.makedirs("HTTPAnswer", exist_ok=True)
for name, text in seeds.items():
    with open(os.path.join("HTTPAnswer", name), "wb") as seed:
        seed.write(text.encode())
