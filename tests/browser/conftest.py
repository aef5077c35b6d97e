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
