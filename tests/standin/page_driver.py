"""Drives the wallet page in a real web view, standing in for the host's script bridge.

    page_driver.py <engine url> <host token> <bridge mode> <flow>

bridge mode: "real" answers like the host would (asking the engine with the token),
"cancel" answers every prompt with a failure, "silent" never answers, "none" registers no
bridge at all. It prints one JSON object: what the page showed and what reached the bridge.
Run under Xvfb; test_page.py starts it.
"""

import json
import sys
import time
import urllib.request

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

URL, TOKEN, MODE, FLOW = sys.argv[1:5]


def engine(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(URL + path, data=data, method=method,
                                     headers={"R-Adever-Udor": TOKEN, "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=5) as response:
        return json.loads(response.read())


class Driver:
    def __init__(self):
        self.messages = []
        self.manager = WebKit2.UserContentManager()
        if MODE != "none":
            self.manager.connect("script-message-received::biometric", self.on_message)
            self.manager.register_script_message_handler("biometric")
        self.view = WebKit2.WebView.new_with_user_content_manager(self.manager)
        window = Gtk.Window()
        window.set_default_size(900, 700)
        window.add(self.view)
        window.show_all()
        self.view.load_uri(URL + "?host=mac&reply_timeout_ms=1500")

    # -- the bridge ------------------------------------------------------------------------

    def on_message(self, manager, result):
        body = json.loads(result.get_js_value().to_json(0))
        self.messages.append(body)
        if MODE == "silent":
            return
        op = body.get("op")
        if MODE == "cancel":
            reply = {"ok": False, "code": "cancelled", "message": "The prompt was cancelled."}
        elif op == "status":
            reply = {"ok": True, "available": True, "kind": "touchid", "message": "", "enrolled": False}
        elif op == "enrol":
            taken = engine("POST", "api/biometric/enrol/take", {"token": body.get("token", "")})
            self.secret = taken.get("secret")
            reply = {"ok": True} if taken.get("ok") else {"ok": False, "code": "engine", "message": taken["error"]}
        elif op == "unlock":
            answer = engine("POST", "api/unlock", {"password": self.secret})
            reply = {"ok": True} if answer.get("ok") else {"ok": False, "code": "engine", "message": answer["error"]}
        elif op == "confirm":
            engine("GET", "api/biometric/challenge?nonce=" + body["nonce"])
            answer = engine("POST", "api/biometric/confirm", {"nonce": body["nonce"]})
            reply = {"ok": True} if answer.get("ok") else {"ok": False, "code": "engine", "message": answer["error"]}
        else:
            reply = {"ok": False, "code": "bad_op", "message": "unknown op " + str(op)}
        self.js(f"window.__tarselBiometric && window.__tarselBiometric({body['id']}, {json.dumps(reply)})")

    # -- page access -----------------------------------------------------------------------

    def js(self, script):
        box = {}

        def done(view, result):
            try:
                value = view.evaluate_javascript_finish(result)
                box["value"] = None if value.is_undefined() else json.loads(value.to_json(0))
            except GLib.Error as error:
                box["error"] = error.message

        self.view.evaluate_javascript(script, -1, None, None, None, done)
        context = GLib.MainContext.default()
        while not box:
            context.iteration(True)
        if "error" in box:
            raise RuntimeError(box["error"])
        return box["value"]

    def wait(self, expression, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                value = self.js(expression)
            except RuntimeError:
                value = None
            if value:
                return value
            end = time.monotonic() + 0.05
            while time.monotonic() < end:
                GLib.MainContext.default().iteration(False)
        raise TimeoutError(expression)

    def text(self, element_id):
        return self.js(f"document.getElementById('{element_id}').textContent")

    def visible(self, element_id):
        return f"!document.getElementById('{element_id}').hidden"

    def click(self, element_id):
        self.js(f"document.getElementById('{element_id}').click()")

    def message_after(self, element_id, action):
        """Runs the action, then waits for a final (not waiting) message in the element."""
        self.js(f"document.getElementById('{element_id}').textContent = ''")
        action()
        return self.wait(f"(() => {{ const e = document.getElementById('{element_id}');"
                         f" return e.dataset.tone !== 'wait' && e.textContent; }})()")

    def type_and_submit(self, values, form_id):
        for element_id, value in values.items():
            self.js(f"document.getElementById('{element_id}').value = {json.dumps(value)}")
        self.js(f"document.getElementById('{form_id}').requestSubmit()")

    # -- flows -----------------------------------------------------------------------------

    def flow_full(self, seen):
        self.wait(self.visible("view-lock"))
        seen["pill_locked"] = self.text("pill-text")
        seen["wrong_password"] = self.message_after(
            "lock-message", lambda: self.type_and_submit({"password": "nope"}, "unlock-form"))
        self.type_and_submit({"password": "tarsel-demo"}, "unlock-form")
        self.wait(self.visible("view-home"))
        seen["balance"] = self.text("balance")
        seen["enrol"] = self.message_after("settings-message", lambda: self.click("fingerprint-on"))
        seen["send"] = self.message_after("send-message", lambda: self.type_and_submit(
            {"send-to": "tsl1qexample0address0for0tests", "send-amount": "2.5"}, "send-form"))
        seen["balance_after_send"] = self.wait(
            "document.getElementById('balance').textContent === '10' && '10'")
        self.click("lock")
        self.wait(self.visible("view-lock"))
        self.click("unlock-fingerprint")
        self.wait(self.visible("view-home"))
        # The host writes "stopping" when the app quits; the page's own updates keep it.
        self.js("document.getElementById('pill-text').textContent = 'stopping'")
        time.sleep(0)
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            GLib.MainContext.default().iteration(False)
        seen["pill_after_stopping"] = self.text("pill-text")

    def flow_unlock_button(self, seen):
        self.wait(self.visible("view-lock"))
        seen["unlock"] = self.message_after("lock-message", lambda: self.click("unlock-fingerprint"))
        seen["reply_function"] = self.js("typeof window.__tarselBiometric")


def main():
    driver = Driver()
    seen = {}
    try:
        getattr(driver, "flow_" + FLOW)(seen)
    except Exception as error:  # reported to the test, which shows it
        seen["error"] = f"{type(error).__name__}: {error}"
    seen["messages"] = driver.messages
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    main()
