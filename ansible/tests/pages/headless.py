# Headless Chromium driven over its DevTools pipe: load a page, read its rendered DOM, press keys.
#
# Chromium is the one on PATH (Debian's); nothing downloads a browser. It starts with a new
# empty profile, without background networking, component updates, sync or QUIC, and reads
# the DevTools protocol on fd 3 and answers on fd 4, each message ending in a NUL byte.

import json
import os
import shutil
import subprocess
import tempfile
import time

FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-default-browser-check",
         "--disable-dev-shm-usage", "--remote-debugging-pipe")
KEYS = {"Tab": 9, "Enter": 13, "Space": 32, "ArrowDown": 40, "ArrowUp": 38}


class BrowserError(RuntimeError):
    pass


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Chromium:
    def __init__(self, executable, workdir):
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
        flags = list(FLAGS) + ["--user-data-dir=" + self.profile]
        # Chromium's sandbox cannot start as root; as any other user it stays on.
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        to_child, self._commands = os.pipe()
        self._answers, from_child = os.pipe()

        def pipes_at_3_and_4():
            os.dup2(to_child, 3)
            os.dup2(from_child, 4)

        self.log = open(os.path.join(workdir, "chromium.log"), "ab")
        # Its temporary files (shared memory among them) in the work directory too.
        temporary = os.path.join(workdir, "tmp")
        os.makedirs(temporary, exist_ok=True)
        env = dict(os.environ, TMPDIR=temporary)
        self.process = subprocess.Popen([executable] + flags + ["about:blank"], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log, preexec_fn=pipes_at_3_and_4,
                                        pass_fds=(3, 4), env=env)
        os.close(to_child)
        os.close(from_child)
        self._buffer = b""
        self._next = 0
        self._events = []
        self.session = None

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except (BrowserError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for fd in (self._commands, self._answers):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    # ------------------------------------------------------------ the protocol

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            if time.time() > deadline:
                raise BrowserError("Chromium did not answer in time")
            chunk = os.read(self._answers, 1 << 16)
            if not chunk:
                raise BrowserError("Chromium ended (see chromium.log)")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message.decode("utf-8"))

    def call(self, method, params=None, session=True, timeout=60):
        self._next += 1
        message = dict(id=self._next, method=method, params=params or {})
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self._commands, json.dumps(message).encode("utf-8") + b"\0")
        deadline = time.time() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self._next:
                if "error" in answer:
                    raise BrowserError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            if "method" in answer:
                self._events.append(answer)

    def wait_event(self, method, timeout=60):
        deadline = time.time() + timeout
        while True:
            for index, event in enumerate(self._events):
                if event["method"] == method:
                    del self._events[index]
                    return event.get("params", {})
            self._events.append(self._read_message(deadline))

    # ------------------------------------------------------------ a page

    def open_page(self):
        target = self.call("Target.createTarget", dict(url="about:blank"), session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", dict(targetId=target, flatten=True),
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")

    def load(self, path, width, height, scripts=True, media=""):
        """Loads the file at path in a viewport of width x height (a phone's below 700 px)."""
        self.call("Emulation.setDeviceMetricsOverride",
                  dict(width=width, height=height, deviceScaleFactor=1, mobile=width < 700))
        self.call("Emulation.setScriptExecutionDisabled", dict(value=not scripts))
        self.call("Emulation.setEmulatedMedia", dict(media=media))
        self._events = [event for event in self._events if event["method"] != "Page.loadEventFired"]
        self.call("Page.navigate", dict(url="file://" + os.path.abspath(path)))
        self.wait_event("Page.loadEventFired")

    def evaluate(self, expression, timeout=60):
        """The value of a script expression in the page (a promise is waited for)."""
        result = self.call("Runtime.evaluate", dict(expression=expression, returnByValue=True, awaitPromise=True),
                           timeout=timeout)
        if "exceptionDetails" in result:
            raise BrowserError("%s: %s" % (expression[:80], json.dumps(result["exceptionDetails"])[:2000]))
        return result["result"].get("value")

    def press(self, key, shift=False):
        code = KEYS[key]
        name = " " if key == "Space" else key
        down = dict(type="keyDown", key=name, code=key, windowsVirtualKeyCode=code, nativeVirtualKeyCode=code,
                    modifiers=8 if shift else 0)
        if key == "Enter":
            down["text"] = "\r"
        elif key == "Space":
            down["text"] = " "
        self.call("Input.dispatchKeyEvent", down)
        self.call("Input.dispatchKeyEvent", dict(down, type="keyUp", text=""))

    def type_text(self, text):
        self.call("Input.insertText", dict(text=text))
