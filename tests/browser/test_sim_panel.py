"""corvane-dio-sim --web in a real browser, read back through corvane-dio and --control."""

import http.client
from pathlib import Path

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from conftest import assert_each_refused, corvane_dio, live_request, raw, refused_by_the_page_rules

DOCS = Path(__file__).resolve().parents[2] / "docs"


def open_panel(browser, rack):
    browser.get(rack.url)
    WebDriverWait(browser, 10).until(
        lambda page: page.find_element(By.ID, "status").text == "live"
        and len(page.find_elements(By.CSS_SELECTOR, "button.ch")) == 64 * 8)


def lamp(browser, device, channel):
    return browser.find_element(
        By.CSS_SELECTOR, f'button.ch[data-device="{device}"][data-channel="{channel}"]')


def wait_for_label(browser, device, channel, words):
    WebDriverWait(browser, 5).until(
        lambda page: words in lamp(page, device, channel).get_attribute("aria-label"))


def test_a_click_on_an_input_is_read_back_by_corvane_dio(browser, rack):
    open_panel(browser, rack)
    lamp(browser, 5, 3).click()
    wait_for_label(browser, 5, 3, "input, high, held here")
    assert '"request":"set","device":5,"channel":3,"level":"high"' in \
        browser.find_element(By.ID, "sent").text
    read = corvane_dio("-H", f"127.0.0.1:{rack.port(5)}", "read", "3")
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == "ch3 input high"
    # Again: held low, and read so.
    lamp(browser, 5, 3).click()
    wait_for_label(browser, 5, 3, "input, low, held here")
    assert corvane_dio("-H", f"127.0.0.1:{rack.port(5)}", "read", "3").stdout.strip() == \
        "ch3 input low"
    # And again: let go, it reads what a client writes to it.
    lamp(browser, 5, 3).click()
    wait_for_label(browser, 5, 3, "input, low, not held")
    assert corvane_dio("-H", f"127.0.0.1:{rack.port(5)}", "write", "3", "in", "high").returncode == 0
    wait_for_label(browser, 5, 3, "input, high, not held")


def test_the_page_keeps_to_its_own_rules(browser, rack):
    # A refused style attribute leaves the blocks far from view without their height, and then
    # every block counts as near and is drawn at once, however large the rack.
    assert refused_by_the_page_rules(browser, lambda: open_panel(browser, rack)) == []


def test_a_level_set_through_control_shows_on_the_page(browser, rack):
    open_panel(browser, rack)
    assert "input, low, not held" in lamp(browser, 41, 6).get_attribute("aria-label")
    assert rack.request(request="set", device=41, channel=6, level="high")["ok"]
    wait_for_label(browser, 41, 6, "input, high, held here")
    assert "■H" in lamp(browser, 41, 6).text  # by its shape and text, not its colour alone


def test_a_fault_switched_in_the_page_silences_the_device_and_back(browser, rack):
    open_panel(browser, rack)
    browser.find_element(By.CSS_SELECTOR, 'button.dev').click()  # device 0
    browser.find_element(By.ID, "fault-silent").click()
    WebDriverWait(browser, 5).until(
        lambda page: page.find_elements(By.CSS_SELECTOR, "#device-rows .faults")[0].text == "silent")
    silent = corvane_dio("-H", f"127.0.0.1:{rack.port(0)}", "--timeout", "300", "read", "0")
    assert silent.returncode == 6, silent.stderr  # corvane-dio's class for a timeout
    assert "no reply" in silent.stderr
    browser.find_element(By.ID, "fault-silent").click()
    WebDriverWait(browser, 5).until(
        lambda page: page.find_elements(By.CSS_SELECTOR, "#device-rows .faults")[0].text == "")
    assert corvane_dio("-H", f"127.0.0.1:{rack.port(0)}", "read", "0").returncode == 0


def test_a_wire_added_in_the_page_carries_an_output_to_an_input(browser, rack):
    open_panel(browser, rack)
    written = corvane_dio("-H", f"127.0.0.1:{rack.port(2)}", "write", "0", "out", "high")
    assert written.returncode == 0, written.stderr
    browser.find_element(By.ID, "wire-from").send_keys("2:0")
    browser.find_element(By.ID, "wire-to").send_keys("3:4")
    browser.find_element(By.CSS_SELECTOR, "#wire-form button[type=submit]").click()
    wait_for_label(browser, 3, 4, "input, high, wired from 2:0")
    assert corvane_dio("-H", f"127.0.0.1:{rack.port(3)}", "read", "4").stdout.strip() == \
        "ch4 input high"


def test_a_counted_toggle_started_in_the_page_ends_held_at_its_last_level(browser, rack):
    open_panel(browser, rack)
    browser.find_element(By.ID, "toggle-channel").send_keys("7:2")
    period = browser.find_element(By.ID, "toggle-period")
    period.clear()
    period.send_keys("20")
    browser.find_element(By.ID, "toggle-count").send_keys("3")
    browser.find_element(By.CSS_SELECTOR, "#toggle-form button[type=submit]").click()
    assert '"request":"toggle","device":7,"channel":2,"period_ms":20,"count":3' in \
        browser.find_element(By.ID, "sent").text
    # Low, high, low, high: then held there as if set, and the page says so, not "toggled".
    wait_for_label(browser, 7, 2, "input, high, held here")
    assert rack.request(request="get", device=7)["devices"][0]["channels"][2]["drive"] == "set"


def test_the_keyboard_moves_between_channels_and_holds_an_input(browser, rack):
    open_panel(browser, rack)
    lamp(browser, 3, 2).send_keys(Keys.ARROW_DOWN)
    focused = browser.switch_to.active_element
    assert (focused.get_attribute("data-device"), focused.get_attribute("data-channel")) == \
        ("4", "2")
    focused.send_keys(Keys.ARROW_RIGHT, Keys.ENTER)
    wait_for_label(browser, 4, 3, "input, high, held here")
    assert corvane_dio("-H", f"127.0.0.1:{rack.port(4)}", "read", "3").stdout.strip() == \
        "ch3 input high"
    browser.switch_to.active_element.send_keys("d")
    assert browser.find_element(By.ID, "detail-title").text == "Device 4"


def event_lines(browser):
    return [item.text for item in browser.find_elements(By.CSS_SELECTOR, "#event-list li")]


def test_the_event_list_keeps_its_tail_as_events_come_and_narrows_to_a_device(browser, rack):
    open_panel(browser, rack)
    # More level changes than the list keeps, then one last from another device.
    rack.request(request="toggle", device=8, channel=0, period_ms=1, count=700)
    WebDriverWait(browser, 20).until(
        lambda page: rack.request(request="get", device=8)["devices"][0]["channels"][0]["drive"]
        == "set")
    assert rack.request(request="set", device=9, channel=1, level="high")["ok"]
    WebDriverWait(browser, 5).until(
        lambda page: "device 9 level channel 1 input high (set)" in event_lines(page)[-1])
    lines = event_lines(browser)
    assert len(lines) == 500, len(lines)  # the tail, 500 kept
    assert all("device 8 level channel 0" in line for line in lines[:-1])
    assert "500 shown, the last 500 kept" in browser.find_element(By.ID, "event-count").text
    # Narrowed to device 9: its one event; widened again: the same tail.
    browser.find_element(By.ID, "event-device").send_keys("9")
    WebDriverWait(browser, 5).until(lambda page: len(event_lines(page)) == 1)
    assert "device 9 level channel 1" in event_lines(browser)[0]
    browser.find_element(By.ID, "event-device").send_keys(Keys.BACKSPACE)
    WebDriverWait(browser, 5).until(lambda page: event_lines(page) == lines)
    # Paused: new events are kept, not shown, until it is let go.
    browser.find_element(By.ID, "pause").click()
    assert rack.request(request="set", device=10, channel=0, level="high")["ok"]
    wait_for_label(browser, 10, 0, "held here")
    assert event_lines(browser) == lines
    browser.find_element(By.ID, "pause").click()
    assert "device 10 level channel 0 input high (set)" in event_lines(browser)[-1]


def test_the_page_without_its_token_gets_no_rack(browser, rack):
    browser.get(rack.url.split("#")[0])
    WebDriverWait(browser, 10).until(
        lambda page: "disconnected" in page.find_element(By.ID, "status").text)
    assert browser.find_elements(By.CSS_SELECTOR, "button.ch") == []


def test_requests_without_token_from_a_foreign_host_or_origin_are_refused(rack):
    cases = [
        ("no token", live_request(rack), "401"),
        ("foreign Host", live_request(rack, rack.token, host="rebound.invalid"), "403"),
        ("foreign Origin", live_request(rack, rack.token, origin="http://attacker.invalid"), "403"),
    ]
    assert_each_refused(rack, cases)
    # With all three right the live connection is taken, and the page needs none of them.
    accepted = raw(rack, live_request(rack, rack.token))
    assert accepted.startswith("HTTP/1.1 101 "), accepted
    connection = http.client.HTTPConnection(rack.where, timeout=5)
    connection.request("GET", "/")
    assert connection.getresponse().status == 200


def test_a_screenshot_at_64_devices(browser, rack):
    rack.request(request="set", device=1, channel=2, level="high")
    rack.request(request="wire", **{"from": "4:0", "to": "4:1"})
    rack.request(request="toggle", device=6, channel=7, period_ms=400)
    rack.request(request="fault", device=9, silent=True, delay_ms=250)
    open_panel(browser, rack)
    lamp(browser, 1, 3).click()
    wait_for_label(browser, 1, 3, "held here")
    browser.save_screenshot(str(DOCS / "sim-panel-64.png"))
