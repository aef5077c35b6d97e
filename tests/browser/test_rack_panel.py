"""corvane-dio panel in a real browser over the simulator's rack, read back through corvane-dio."""

import http.client
import json
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import (CLIENT, assert_each_refused, corvane_dio, live_request, raw,
                      refused_by_the_page_rules)

DOCS = Path(__file__).resolve().parents[2] / "docs"
DEVICES = 64


class Panel:
    """corvane-dio panel as a child, watching every device of the rack, its page on a free port."""

    def __init__(self, rack, *options):
        # Read by its name, never through the program's own file description (whose offset a
        # seek here would move).
        self.folder = tempfile.TemporaryDirectory()
        self.output = Path(self.folder.name) / "output"
        last = rack.port(DEVICES - 1)
        with open(self.output, "w") as output:
            self.process = subprocess.Popen(
                [str(CLIENT), "-H", f"127.0.0.1:{rack.port(0)}-{last}", "--timeout", "500",
                 *options, "panel", "--web", "127.0.0.1:0", "--interval", "100"],
                stdout=output, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            first, newline, _ = self.output.read_text().partition("\n")
            if newline:
                break
            time.sleep(0.05)
        # With --json, a JSON line as every other.
        if "--json" in options:
            self.url = json.loads(first)["url"]
        else:
            assert first.startswith("corvane-dio panel on "), first
            self.url = first.split()[3]
        self.where = self.url.split("/")[2]
        self.token = self.url.split("#token=")[1]

    def stop(self):
        self.process.terminate()
        status = self.process.wait(timeout=10)
        self.output_text = self.output.read_text()
        self.folder.cleanup()
        return status


@pytest.fixture
def panel(rack):
    started = Panel(rack)
    yield started
    started.stop()


def cell(browser, device, name):
    return browser.find_elements(By.CSS_SELECTOR, f"td.{name}")[device]


def lamp(browser, device, channel, part="lamp"):
    return browser.find_element(
        By.CSS_SELECTOR, f'button.{part}[data-device="{device}"][data-channel="{channel}"]')


def open_panel(browser, panel):
    browser.get(panel.url)
    WebDriverWait(browser, 15).until(
        lambda page: page.find_element(By.ID, "status").text == "live"
        and page.find_element(By.ID, "summary").text.startswith(
            f"{DEVICES} devices: {DEVICES} reading well"))


def wait_for_label(browser, device, channel, words, part="lamp"):
    WebDriverWait(browser, 5).until(
        lambda page: words in lamp(page, device, channel, part).get_attribute("aria-label"))


def test_a_silent_device_shows_its_timeout_while_the_others_keep_updating(browser, rack, panel):
    open_panel(browser, panel)
    assert rack.request(request="fault", device=7, silent=True)["ok"]
    WebDriverWait(browser, 5).until(lambda page: "timeout" in cell(page, 7, "state").text)
    assert cell(browser, 7, "state").text.startswith("✕ timeout: no reply")
    assert "failing" in browser.find_elements(By.CSS_SELECTOR, "#devices tbody tr")[7] \
        .get_attribute("class")
    assert "1 failing" in browser.find_element(By.ID, "summary").text
    # The others go on: their last good reading moves on (shown to the second) while it stays.
    silent_since = cell(browser, 7, "last").text
    others = {device: cell(browser, device, "last").text for device in (0, 8, 63)}
    WebDriverWait(browser, 5).until(
        lambda page: all(cell(page, device, "last").text != shown
                         for device, shown in others.items()))
    for device in others:
        assert cell(browser, device, "state").text == "✓ reading well"
    assert cell(browser, 7, "last").text == silent_since
    # Back on, it reads well again.
    assert rack.request(request="fault", device=7, silent=False)["ok"]
    WebDriverWait(browser, 5).until(lambda page: cell(page, 7, "state").text == "✓ reading well")


def test_the_page_keeps_to_its_own_rules(browser, panel):
    assert refused_by_the_page_rules(browser, lambda: open_panel(browser, panel)) == []


def test_a_click_on_an_output_is_read_back_by_corvane_dio(browser, rack, panel):
    open_panel(browser, panel)
    target = f"127.0.0.1:{rack.port(5)}"
    # The mode control in the cell makes ch2 an output; the level control then writes it.
    lamp(browser, 5, 2, "mode").click()
    wait_for_label(browser, 5, 2, "output, low")
    assert corvane_dio("-H", target, "read", "2").stdout.strip() == "ch2 output low"
    lamp(browser, 5, 2).click()
    wait_for_label(browser, 5, 2, "output, high")
    assert "ch2 output high written" in cell(browser, 5, "acted").text
    read = corvane_dio("-H", target, "read", "2")
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == "ch2 output high"
    # From the keyboard: Enter on the focused level writes it back.
    lamp(browser, 5, 2).send_keys("\n")
    wait_for_label(browser, 5, 2, "output, low")
    assert corvane_dio("-H", target, "read", "2").stdout.strip() == "ch2 output low"
    # An input's level is the device's to read, not the page's to write.
    lamp(browser, 5, 3).click()
    assert corvane_dio("-H", target, "read", "3").stdout.strip() == "ch3 input low"


def test_a_saved_state_restores_onto_another_device(browser, rack, panel, tmp_path):
    browser.execute_cdp_cmd("Browser.setDownloadBehavior",
                            {"behavior": "allow", "downloadPath": str(tmp_path)})
    source = f"127.0.0.1:{rack.port(10)}"
    other = f"127.0.0.1:{rack.port(11)}"
    assert corvane_dio("-H", source, "write-all", "10100001/10000001").returncode == 0
    open_panel(browser, panel)
    wait_for_label(browser, 10, 7, "output, high")
    cell(browser, 10, "device")  # the row is there
    browser.find_elements(By.CSS_SELECTOR, "input.pick")[10].click()
    browser.find_element(By.ID, "save").click()
    saved = tmp_path / f"127.0.0.1_{rack.port(10)}.txt"
    WebDriverWait(browser, 5).until(lambda page: saved.exists() and saved.stat().st_size > 0)
    # What read-all prints, which write-all @FILE takes back.
    assert saved.read_text() == corvane_dio("-H", source, "read-all").stdout

    browser.find_element(By.ID, "select-none").click()
    browser.find_elements(By.CSS_SELECTOR, "input.pick")[11].click()
    browser.find_element(By.ID, "restore").send_keys(str(saved))
    WebDriverWait(browser, 5).until(
        lambda page: cell(page, 11, "acted").text == "8 of 8 channels written")
    assert "restored 1 of 1 devices" in browser.find_element(By.ID, "action").text
    assert corvane_dio("-H", other, "read-all").stdout == saved.read_text()
    wait_for_label(browser, 11, 7, "output, high")

    # The rack's file: a section a device, each restored onto its own device.
    browser.find_element(By.ID, "select-none").click()
    assert corvane_dio("-H", other, "write-all", "00000000/00000000").returncode == 0
    rack_file = tmp_path / "rack.txt"
    rack_file.write_text(f"# {other}\n{saved.read_text()}# 127.0.0.1:1\nch0 output high\n")
    browser.find_element(By.ID, "restore").send_keys(str(rack_file))
    WebDriverWait(browser, 5).until(
        lambda page: "restored 1 of 1 devices" in page.find_element(By.ID, "action").text)
    assert "not on this rack: 127.0.0.1:1" in browser.find_element(By.ID, "action").text
    assert corvane_dio("-H", other, "read-all").stdout == saved.read_text()


def test_requests_without_token_from_a_foreign_host_or_origin_are_refused(panel):
    cases = [
        ("no token", live_request(panel), "401"),
        ("wrong token", live_request(panel, f"0{panel.token[1:]}"), "401"),
        ("foreign Host", live_request(panel, panel.token, host="rebound.invalid"), "403"),
        ("foreign Origin", live_request(panel, panel.token, origin="http://attacker.invalid"),
         "403"),
    ]
    assert_each_refused(panel, cases)
    accepted = raw(panel, live_request(panel, panel.token))
    assert accepted.startswith("HTTP/1.1 101 "), accepted
    page = raw(panel, f"GET / HTTP/1.1\r\nHost: {panel.where}\r\n\r\n")
    assert page.startswith("HTTP/1.1 200 "), page


def test_the_page_without_its_token_gets_no_rack(browser, panel):
    browser.get(panel.url.split("#")[0])
    WebDriverWait(browser, 10).until(
        lambda page: "disconnected" in page.find_element(By.ID, "status").text)
    assert browser.find_elements(By.CSS_SELECTOR, "button.lamp") == []


@pytest.mark.parametrize("silent, status", [(False, 0), (True, 6)])
def test_stopped_it_exits_and_logs_as_watch_does(rack, tmp_path, silent, status):
    """Stopped by a signal: 0 when every device read well once, else the class of the readings
    of those that never did (a silent device's timeout); every line printed is in the log."""
    if silent:
        assert rack.request(request="fault", device=3, silent=True)["ok"]
    log = tmp_path / "panel.log"
    started = Panel(rack, "--log", str(log))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (
            f"127.0.0.1:{rack.port(63)} ch7 input low" not in log.read_text()
            or (silent and "no reply" not in log.read_text())):
        time.sleep(0.1)
    assert started.stop() == status
    logged = log.read_text()
    assert f" corvane-dio panel on {started.url}\n" in logged
    assert f" 127.0.0.1:{rack.port(63)} ch7 input low\n" in logged
    assert (f"127.0.0.1:{rack.port(3)} watch: no reply" in logged) == silent


def test_with_json_every_line_is_json_the_address_first(rack):
    started = Panel(rack, "--json")
    connection = http.client.HTTPConnection(started.where, timeout=5)
    connection.request("GET", "/")
    assert connection.getresponse().status == 200
    assert started.stop() == 0
    started_output = started.output_text
    lines = [json.loads(line) for line in started_output.splitlines()]
    assert lines[0] == {"command": "panel", "url": started.url}
    assert {line.get("target") for line in lines[1:]} >= {f"127.0.0.1:{rack.port(0)}"}


def test_a_screenshot_at_64_devices(browser, rack, panel):
    for device, settings in ((1, "11110000/10100000"), (2, "10000001/10000000"),
                             (12, "00001111/00000101"), (30, "11111111/11111111")):
        assert corvane_dio("-H", f"127.0.0.1:{rack.port(device)}", "write-all",
                           settings).returncode == 0
    rack.request(request="set", device=4, channel=5, level="high")
    open_panel(browser, panel)
    rack.request(request="fault", device=9, silent=True)
    WebDriverWait(browser, 5).until(lambda page: "timeout" in cell(page, 9, "state").text)
    lamp(browser, 2, 0).click()
    WebDriverWait(browser, 5).until(lambda page: "written" in cell(page, 2, "acted").text)
    wait_for_label(browser, 2, 0, "output, low")
    browser.save_screenshot(str(DOCS / "rack-panel-64.png"))
