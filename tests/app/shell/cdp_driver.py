#!/usr/bin/python3
"""Drives headless Chromium over the DevTools protocol (a pipe, no network):
loads the unpacked extension, opens the page, and runs the extension's two
context-menu actions in its service worker, each waiting for the native
host's answer. One line per result goes to the output file:
  id=<extension id>, link=<answer JSON>, all=<answer JSON>, or error=<text>.

  cdp_driver.py EXTENSION_DIR USER_DATA_DIR PAGE_URL LINK_URL OUTPUT
"""
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

extension, user_data, page, link, output = sys.argv[1:6]
results = open(output, "w", buffering=1)


def report(key, value):
    results.write(f"{key}={value}\n")


class Chromium:
    def __init__(self):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()

        def child():
            # Dies with the driver; fds 3 and 4 are the protocol pipe.
            ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
            a, b = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        args = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + user_data, "--remote-debugging-pipe", "--enable-unsafe-extension-debugging",
                "about:blank"]
        self.process = subprocess.Popen(args, preexec_fn=child, close_fds=False,
                                        stdout=subprocess.DEVNULL, stderr=open(output + ".chromium.log", "w"))
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError(f"{method}: {answer['error']}")
                    return answer["result"]
                self.events.append(answer)
            chunk = os.read(self.from_chrome, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed the protocol pipe")
            self.buffer += chunk

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def evaluate(chrome, session, expression):
    answer = chrome.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                              "returnByValue": True}, session)
    if "exceptionDetails" in answer:
        raise RuntimeError(json.dumps(answer["exceptionDetails"]))
    return answer["result"].get("value")


def wait_for(predicate, seconds=120):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError("timed out")


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    chrome = Chromium()
    try:
        ext_id = chrome.call("Extensions.loadUnpacked", {"path": extension})["id"]
        report("id", ext_id)
        target = chrome.call("Target.createTarget", {"url": page})["targetId"]
        tab = chrome.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        wait_for(lambda: evaluate(chrome, tab, "document.readyState") == "complete")

        def worker():
            for info in chrome.call("Target.getTargets")["targetInfos"]:
                if info["type"] == "service_worker" and info["url"].startswith(f"chrome-extension://{ext_id}/"):
                    return info["targetId"]
            return None
        worker_session = chrome.call("Target.attachToTarget", {"targetId": wait_for(worker), "flatten": True})["sessionId"]
        # The worker's target shows before its script has run on a busy machine.
        wait_for(lambda: evaluate(chrome, worker_session, "typeof onMenuClick") == "function")

        # The page's cookie reaches the extension's view of the cookie store
        # a moment after the page has loaded: the first action once it has.
        wait_for(lambda: evaluate(chrome, worker_session,
                                  f"chrome.cookies.getAll({{url: {json.dumps(page)}}}).then(c => c.length)"))
        # The link under the cursor, as the menu's click would hand it over.
        info = json.dumps({"menuItemId": "pellago-link", "linkUrl": link, "pageUrl": page})
        report("link", json.dumps(evaluate(chrome, worker_session, f"onMenuClick({info}, undefined)")))
        # Every link and image of the page.
        expression = (f"(async () => {{ const [tab] = await chrome.tabs.query({{url: {json.dumps(page)}}});"
                      f" return onMenuClick({{menuItemId: 'pellago-all', pageUrl: {json.dumps(page)}}}, tab); }})()")
        report("all", json.dumps(evaluate(chrome, worker_session, expression)))
    except Exception as error:  # the test reads the reason
        report("error", str(error).replace("\n", " "))
    finally:
        chrome.close()


main()
