#!/usr/bin/python3
"""Drives the remote control's web page in headless Chromium over the
DevTools protocol (a pipe, no network port): sets the secret, adds a URL
through the form, waits for its row to show progress that moves, pauses
and resumes it with the row's buttons; then, from a page of another origin,
tries a POST and a WebSocket to the server. One line per finding goes to
the output file (key=value); error=<text> when a step fails.

  rpc_page_driver.py USER_DATA_DIR PAGE_URL SECRET DOWNLOAD_URL OTHER_ORIGIN_PAGE OUTPUT
"""
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

user_data, page, secret, download, other, output = sys.argv[1:7]
results = open(output, "w", buffering=1)


def report(key, value):
    results.write(f"{key}={value}\n")


class Chromium:
    def __init__(self):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()

        def child():
            ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
            a, b = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        args = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + user_data, "--remote-debugging-pipe", "about:blank"]
        self.process = subprocess.Popen(args, preexec_fn=child, close_fds=False,
                                        stdout=subprocess.DEVNULL, stderr=open(output + ".chromium.log", "w"))
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b""
        self.next_id = 0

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
                    return answer.get("result", {})
            chunk = os.read(self.from_chrome, 1 << 16)
            if not chunk:
                raise RuntimeError("chromium closed the pipe")
            self.buffer += chunk

    def open(self, url):
        target = self.call("Target.createTarget", {"url": url})["targetId"]
        return self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]

    def evaluate(self, session, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True, "returnByValue": True},
                           session)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")


def wait_for(chrome, session, expression, seconds=120):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = chrome.evaluate(session, expression)
        if value:
            return value
        time.sleep(0.25)
    raise RuntimeError("timed out waiting for " + expression)


ROW = "document.querySelector('#tasks tr')"
chrome = Chromium()
try:
    ours = chrome.open(page)
    wait_for(chrome, ours, "document.readyState === 'complete' && typeof refresh === 'function'")
    chrome.evaluate(ours, f"secret.value = {json.dumps(secret)}; secret.onchange(); refresh()")
    wait_for(chrome, ours, "document.getElementById('state').textContent === 'connected'")
    chrome.evaluate(ours, f"document.getElementById('uri').value = {json.dumps(download)};"
                          "document.getElementById('add').requestSubmit()")
    wait_for(chrome, ours, f"{ROW} && {ROW}.dataset.status === 'active'")
    first = wait_for(chrome, ours, f"{ROW}.querySelector('progress').value")
    report("listed", chrome.evaluate(ours, f"{ROW}.cells[0].textContent"))
    later = wait_for(chrome, ours, f"{ROW}.querySelector('progress').value > {first} && {ROW}.querySelector('progress').value")
    report("progress_moved", int(later > first))
    chrome.evaluate(ours, f"[...{ROW}.querySelectorAll('button')].find(b => b.textContent === 'Pause').click()")
    wait_for(chrome, ours, f"{ROW}.dataset.status === 'paused'")
    report("paused", 1)
    chrome.evaluate(ours, f"[...{ROW}.querySelectorAll('button')].find(b => b.textContent === 'Resume').click()")
    wait_for(chrome, ours, f"{ROW}.dataset.status === 'active' || {ROW}.dataset.status === 'complete'")
    report("resumed", 1)

    # Another site's page in the same browser: the POST reaches the server
    # (no-cors sends it) but is refused; the WebSocket never opens.
    theirs = chrome.open(other)
    wait_for(chrome, theirs, "document.readyState === 'complete'")
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "aria2.addUri",
                       "params": ["token:" + secret, [download + "?from-elsewhere"]]})
    server = page.rstrip("/")
    chrome.evaluate(theirs, f"fetch({json.dumps(server + '/jsonrpc')}, {{method: 'POST', mode: 'no-cors', "
                            f"body: {json.dumps(body)}}}).then(() => 'sent', e => 'failed: ' + e)")
    ws = chrome.evaluate(theirs, "new Promise(resolve => { const ws = new WebSocket("
                                 f"{json.dumps(server.replace('http://', 'ws://') + '/jsonrpc')});"
                                 "ws.onopen = () => resolve('open'); ws.onerror = () => resolve('refused'); })")
    report("other_origin_websocket", ws)
    chrome.evaluate(ours, "refresh()")
    time.sleep(1)
    report("rows_after_other_origin", chrome.evaluate(ours, "document.querySelectorAll('#tasks tr').length"))
except Exception as e:  # noqa: BLE001 - the test reads the reason
    report("error", str(e).replace("\n", " "))
finally:
    chrome.process.kill()
    chrome.process.wait()
