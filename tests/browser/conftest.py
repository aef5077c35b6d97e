"""The simulator's panel in a real browser: Debian's Chromium, headless, driven by Selenium.

Run by `make browser-test` (scripts/install-deps browser installs what it needs), not by
`make test`. CORVANE_BUILD names the build folder with corvane-dio-sim and corvane-dio.
"""

import json
import os
import socket
import subprocess
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

BUILD = Path(os.environ.get("CORVANE_BUILD", Path(__file__).resolve().parents[2] / "build"))
SIMULATOR = BUILD / "src" / "sim" / "corvane-dio-sim"
CLIENT = BUILD / "src" / "cli" / "corvane-dio"


class Rack:
    """corvane-dio-sim as a child with its control interface and its panel, on free ports."""

    def __init__(self, devices):
        self.process = subprocess.Popen(
            [str(SIMULATOR), "--listen", "127.0.0.1:0", "--devices", str(devices), "--quiet",
             "--control", "127.0.0.1:0", "--web", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        listening = self.process.stdout.readline().split()
        control = self.process.stdout.readline().split()
        panel = self.process.stdout.readline().split()
        assert listening[:3] == ["corvane-dio-sim", "listening", "on"], listening
        assert control[:3] == ["corvane-dio-sim", "control", "on"], control
        assert panel[:3] == ["corvane-dio-sim", "panel", "on"], panel
        self.first_port = int(listening[3].split(":")[1].split("-")[0])
        self.control_port = int(control[3].rsplit(":", 1)[1])
        self.url = panel[3]
        self.where = self.url.split("/")[2]
        self.token = self.url.split("#token=")[1]
        self.control = socket.create_connection(("127.0.0.1", self.control_port), timeout=5)
        self.replies = self.control.makefile("r")

    def request(self, **fields):
        self.control.sendall((json.dumps(fields) + "\n").encode())
        return json.loads(self.replies.readline())

    def port(self, device):
        return self.first_port + device

    def stop(self):
        self.control.close()
        self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture
def rack():
    started = Rack(devices=64)
    yield started
    started.stop()


@pytest.fixture(scope="session")
def browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1000",
                     "--no-first-run", "--disable-background-networking"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    yield driver
    driver.quit()


def corvane_dio(*arguments):
    return subprocess.run([str(CLIENT), *arguments], capture_output=True, text=True, timeout=30)


def raw(served, request):
    """The reply's head to one request sent as it is to a panel (served.where: its host:port)."""
    with socket.create_connection(("127.0.0.1", int(served.where.split(":")[1])), timeout=5) as s:
        s.sendall(request.encode())
        reply = b""
        while b"\r\n\r\n" not in reply and (chunk := s.recv(4096)):
            reply += chunk
    return reply.decode(errors="replace")


def live_request(served, token=None, host=None, origin=None):
    """The page's WebSocket upgrade to /live: with `token` (None: no token at all), the panel's own
    Host unless `host` is given, and an Origin of that Host unless `origin` is given."""
    host = host or served.where
    origin = origin or f"http://{host}"
    query = "" if token is None else f"?token={token}"
    return (f"GET /live{query} HTTP/1.1\r\nHost: {host}\r\nOrigin: {origin}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")


def assert_each_refused(served, cases):
    """Each (what, request, status): answered with that status, and with no CORS header."""
    for what, request, status in cases:
        reply = raw(served, request)
        assert reply.split("\r\n")[0].split(" ")[1] == status, (what, reply)
        assert "Access-Control-Allow-Origin" not in reply, what


def refused_by_the_page_rules(browser, open_page):
    """What the page's own Content-Security-Policy refused (a style attribute, an inline script)
    while `open_page()` opened it and drew its first rows: each a line, none expected."""
    recorder = browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
        "window.refused = []; document.addEventListener('securitypolicyviolation', (e) => "
        "window.refused.push(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`));")})
    try:
        open_page()
        # Reports are dispatched as tasks of their own: one frame and one task later, all are in.
        browser.execute_async_script("requestAnimationFrame(() => setTimeout(arguments[0], 0))")
        return browser.execute_script("return window.refused")
    finally:
        browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", recorder)
