"""Remote control of pages that the real host shows, for tests of the page bridge.

A PageRemote is a small HTTP server on 127.0.0.1 that serves remote.js. A page that loads
that script (write_test_page writes one, inject_remote adds it to an existing page such as
the stand-in engine's own) then:

- records every call the host makes of window.__tarselBiometric (also when the page sets
  its own function later: the property keeps the page's function and calls it after
  recording), as "reply" events numbered in the order of the calls;
- forwards window "message" events (iframes report with top.postMessage) as "message"
  events;
- asks the server for script to run, and sends back its value (promises are awaited), so
  that a test can run remote.eval("document.title") against the real web view.

    remote = h.page_remote()                      # or PageRemote() and close() it
    write_test_page(bundle / "Contents/Resources/ui", remote)
    ...start the host...
    remote.wait_hello()
    remote.post({"id": 1, "op": "status"})
    reply = remote.wait_reply(1)

Events reach the server in the page's order and none is lost: the page sends them in
batches, one fetch at a time, and sends a batch again until the server has taken it. So
once an event has arrived, every event the page made before it has arrived too ("at" is
the page's counter; the server drops a batch it already has).
"""

from __future__ import annotations

import http.server
import itertools
import json
import threading
import time
from pathlib import Path
from typing import Any

from tarsel_harness import wait_for

_REMOTE_JS = r"""
'use strict';
(() => {
  const CTRL = 'http://127.0.0.1:%(port)d';
  // One name per document, so that the server can tell a batch sent twice from a reload.
  const page = Math.random().toString(36).slice(2) + '-' + Date.now();
  let counter = 0;
  const outbox = [];
  let sending = false;
  const drain = async () => {
    sending = true;
    while (outbox.length > 0) {
      const batch = outbox.slice(0, 500);
      try {
        const response = await fetch(CTRL + '/events', {method: 'POST', body: '[' + batch.join(',') + ']'});
        if (!response.ok) throw new Error('status ' + response.status);
        outbox.splice(0, batch.length);
      } catch (error) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    sending = false;
  };
  const send = (kind, data) => {
    outbox.push(JSON.stringify({kind, page, at: ++counter, href: location.href, ...data}));
    if (!sending) drain();
  };

  // Every call by the host is recorded first, then handed to the page's own function.
  let inner = window.__tarselBiometric;
  const recorder = function (...args) {
    send('reply', {argc: args.length, idType: typeof args[0], id: args[0], reply: args[1]});
    if (typeof inner === 'function') return inner.apply(this, args);
    return undefined;
  };
  Object.defineProperty(window, '__tarselBiometric', {
    configurable: true,
    get() { return recorder; },
    set(value) { inner = value; },
  });

  window.addEventListener('message', (event) => send('message', {origin: event.origin, data: event.data}));

  // Helpers for scripts the test runs.
  window.__post = (body) => window.webkit.messageHandlers.biometric.postMessage(body);
  window.__addFrame = (src, sandbox) => {
    const frame = document.createElement('iframe');
    if (sandbox !== undefined && sandbox !== null) frame.setAttribute('sandbox', sandbox);
    frame.src = src;
    document.body.appendChild(frame);
    return true;
  };

  async function loop() {
    for (;;) {
      let job = null;
      try {
        const response = await fetch(CTRL + '/next');
        if (response.status === 200) job = await response.json();
      } catch (error) {
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      if (job === null) continue;
      let result = null;
      let error = null;
      try {
        result = await (0, eval)(job.script);
      } catch (thrown) {
        error = String(thrown);
      }
      let text;
      try {
        text = JSON.stringify({seq: job.seq, result: result === undefined ? null : result, error});
      } catch (thrown) {
        text = JSON.stringify({seq: job.seq, result: null, error: 'result cannot be sent: ' + thrown});
      }
      fetch(CTRL + '/result', {method: 'POST', body: text}).catch(() => {});
    }
  }
  send('hello', {});
  loop();
})();
"""

# A page with nothing but the remote: the bridge tests post what they like from it.
_TEST_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Bridge test</title>
%(tag)s
</head><body><p id="text">bridge test page</p></body></html>
"""

# A frame that posts once at load ({id, op} from its query) and tells the top window what
# it did; served from the engine's folder and from other servers alike.
FRAME_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>frame</title></head><body>
<script>
(() => {
  const params = new URLSearchParams(location.search);
  const id = Number(params.get('id'));
  let outcome = 'posted';
  try {
    window.webkit.messageHandlers.biometric.postMessage({id, op: params.get('op') || 'frame'});
  } catch (error) {
    outcome = 'threw: ' + error;
  }
  top.postMessage({frame: id, origin: self.origin, outcome}, '*');
})();
</script></body></html>
"""

# Another origin's page that keeps the bridge function of a frame of its own origin, sends
# that frame to the engine's origin (?target=URL) and then calls the kept function
# ({id: ?id, op: "stale"}). The frame's new document posts for itself (the target's query).
KEEPER_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>keeper</title></head><body>
<script>
(() => {
  const params = new URLSearchParams(location.search);
  const id = Number(params.get('id'));
  const inner = document.createElement('iframe');
  let loads = 0;
  let handler = null;
  let kept = null;
  inner.addEventListener('load', () => {
    loads += 1;
    if (loads === 1) {
      handler = inner.contentWindow.webkit.messageHandlers.biometric;
      kept = handler.postMessage;
      inner.src = params.get('target');
    } else if (loads === 2) {
      let outcome = 'posted';
      try {
        kept.call(handler, {id, op: 'stale'});
      } catch (error) {
        outcome = 'threw: ' + error;
      }
      top.postMessage({frame: id, outcome}, '*');
    }
  });
  inner.src = 'blank.html';
  document.body.appendChild(inner);
})();
</script></body></html>
"""

BLANK_PAGE = "<!doctype html><html><head><meta charset=\"utf-8\"><title>blank</title></head><body></body></html>"


class PageError(AssertionError):
    pass


class _QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A page that goes away (reload, the host's end) drops its connections mid-request.
        pass


class PageRemote:
    def __init__(self):
        self._cond = threading.Condition()
        self._jobs: list[dict] = []
        self._results: dict[int, dict] = {}
        self._seq = itertools.count(1)
        self.events: list[dict] = []
        self._seen: set[tuple] = set()
        remote = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status: int, body: bytes = b"", content_type: str = "text/plain"):
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path == "/remote.js":
                    self._send(200, (_REMOTE_JS % {"port": remote.port}).encode(), "text/javascript")
                elif path == "/next":
                    job = remote._take_job(timeout=2.0)
                    if job is None:
                        self._send(204)
                    else:
                        self._send(200, json.dumps(job).encode(), "application/json")
                else:
                    self._send(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length else b""
                try:
                    message = json.loads(data)
                except ValueError:
                    self._send(400)
                    return
                path = self.path.split("?", 1)[0]
                with remote._cond:
                    if path == "/result":
                        remote._results[message.get("seq")] = message
                    elif path == "/events" and isinstance(message, list):
                        now = time.monotonic()
                        for event in message:
                            key = (event.get("page"), event.get("at"))
                            if key in remote._seen:
                                continue  # a batch sent again after its answer was lost
                            remote._seen.add(key)
                            event["received"] = now
                            remote.events.append(event)
                    remote._cond.notify_all()
                self._send(204)

        self._httpd = _QuietServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def _take_job(self, timeout: float) -> dict | None:
        with self._cond:
            if not self._cond.wait_for(lambda: self._jobs, timeout):
                return None
            return self._jobs.pop(0)

    def close(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()

    # ---------------------------------------------------------------- page side

    def script_tag(self) -> str:
        return f'<script src="http://127.0.0.1:{self.port}/remote.js" defer></script>'

    # ---------------------------------------------------------------- test side

    def _wait(self, predicate, timeout: float, what: str):
        with self._cond:
            value = self._cond.wait_for(predicate, timeout)
        if not value:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        return value

    def wait_hello(self, after: int = 0, timeout: float = 30.0) -> dict:
        """The page's start; after=n waits for a start beyond the first n (a reload)."""
        return self._wait(lambda: ([e for e in self.events if e["kind"] == "hello"][after:] or [None])[0],
                          timeout, "the page to load the remote")

    def eval(self, script: str, timeout: float = 20.0) -> Any:
        """Runs script in the page's main frame; returns its (awaited) value as JSON data."""
        with self._cond:
            seq = next(self._seq)
            self._jobs.append({"seq": seq, "script": script})
            self._cond.notify_all()
        result = self._wait(lambda: self._results.pop(seq, None), timeout, f"the page to run {script[:60]!r}")
        if result.get("error") is not None:
            raise PageError(f"{script[:80]!r} failed in the page: {result['error']}")
        return result.get("result")

    def post(self, body: Any) -> None:
        """Posts body (anything JSON can write) to the bridge from the main frame."""
        self.eval(f"window.__post({json.dumps(body)})")

    def of_kind(self, kind: str) -> list[dict]:
        with self._cond:
            return sorted((e for e in self.events if e["kind"] == kind), key=lambda e: (e["href"], e["at"]))

    def replies(self) -> list[dict]:
        """Calls of window.__tarselBiometric, in the order the page saw them."""
        return self.of_kind("reply")

    def reply_ids(self) -> list:
        return [e["id"] for e in self.replies()]

    def replies_for(self, id_: Any) -> list[dict]:
        return [e for e in self.replies() if e["id"] == id_]

    def wait_reply(self, id_: Any, timeout: float = 20.0) -> dict:
        """The reply object of the first call for id_."""
        event = self._wait(lambda: next((e for e in self.replies() if e["id"] == id_), None), timeout,
                           f"the reply for id {id_!r}")
        return event["reply"]

    def wait_message(self, predicate, timeout: float = 20.0, what: str = "a window message") -> dict:
        return self._wait(lambda: next((e["data"] for e in self.of_kind("message") if predicate(e["data"])), None),
                          timeout, what)

    def wait_for(self, predicate, timeout: float = 20.0, what: str = "condition"):
        """Polls predicate (a call into the page, usually) until it is truthy."""
        return wait_for(predicate, timeout=timeout, interval=0.1, what=what)


def write_test_page(ui: Path, remote: PageRemote, files: dict[str, str] | None = None) -> None:
    """Replaces the engine's page (ui/index.html) with a bare page that loads the remote, and
    writes further files beside it (frame.html is always there)."""
    (ui / "index.html").write_text(_TEST_PAGE % {"tag": remote.script_tag()})
    (ui / "frame.html").write_text(FRAME_PAGE)
    for name, text in (files or {}).items():
        (ui / name).write_text(text)


def inject_remote(page: Path, remote: PageRemote) -> None:
    """Adds the remote to an existing page, after its own scripts."""
    html = page.read_text()
    if "</head>" not in html:
        raise ValueError(f"{page} has no </head>")
    page.write_text(html.replace("</head>", remote.script_tag() + "\n</head>", 1))
