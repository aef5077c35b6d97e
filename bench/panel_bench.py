"""corvane-dio-sim's panel in headless Chromium, each figure beside its floor from the same run:

- A change on a simulated device (a `set` through --control) until the page shows it, at the
  95th percentile, with 1,024 devices on the page; floor: the same change seen as an event by a
  second --control connection subscribed to the simulator; goal <= 50 ms.
- The simulator's processor time with the page open and idle on 1,024 devices, as a share of one
  core; floor: the same simulator with no browser over a window as long; goal <= 1 %.
- Device round trips (corvane_dio Devices on open connections, several at once) with the page
  open, against the same with no page; goal >= 0.95 of it. Beside it, for information, a Fleet
  reading every device, connecting anew each time, with and without the page.
- The first full page at 1,024 devices: from the navigation to the rack drawn whole (the page's
  "rack-drawn" mark); floor: the same page at 64 devices; goal <= 1 s.
- At 10,000 devices (one simulator, its ports below the system's own range): the first full page,
  a change to the page, the simulator idle and round trips with the page open and without, once
  each but the first page.

Each is measured ROUNDS times; the figures are their median, with least and most beside it.
Every socket is on loopback. Without Chromium, its driver or Selenium, one line says so and the
program ends without failing, as the other benchmarks do when what they need is missing.

    panel_bench.py SIMULATOR
"""

import json
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import time

ROUNDS = 3
DEVICES = 1024
BIG_RACK = 10_000
# A rack of 10,000 wants as many consecutive free ports, which the range the system gives
# connections their ports from seldom has: it goes below, at the first of these it can have.
BIG_RACK_FIRST_PORTS = range(3000, 22001, 2000)
SMALL_RACK = 64
CHANGES = 200  # level changes a round of the latency figure
IDLE_WINDOW_S = 10.0
ROUND_TRIP_WINDOW_S = 2.0
CLIENTS = 8  # devices read at once for the round trips
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def missing():
    """Why the browser's figures cannot be measured here, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not shutil.which(path):
            return f"{path} is not installed (scripts/install-deps browser)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (scripts/install-deps browser)"
    return None


class Rack:
    """corvane-dio-sim as a child with its control interface and its panel on free loopback
    ports."""

    def __init__(self, simulator, devices, first_ports=(0,)):
        for first_port in first_ports:
            self.process = subprocess.Popen(
                [simulator, "--listen", f"127.0.0.1:{first_port}", "--devices", str(devices),
                 "--quiet", "--control", "127.0.0.1:0", "--web", "127.0.0.1:0"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            listening = self.process.stdout.readline().split()
            if listening:
                break
            self.process.wait(timeout=10)
        else:
            raise RuntimeError(f"no simulator of {devices} devices started")
        control, panel = (self.process.stdout.readline().split() for _ in range(2))
        first, last = listening[3].split(":")[1].split("-")
        self.targets = [f"127.0.0.1:{port}" for port in range(int(first), int(last) + 1)]
        self.control_port = int(control[3].rsplit(":", 1)[1])
        self.url = panel[3]

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.control_port), timeout=10)

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def start_browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1000",
                     "--no-first-run", "--disable-background-networking"):
        options.add_argument(argument)
    options.binary_location = CHROMIUM
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def open_page(browser, rack):
    """Loads the panel afresh; returns milliseconds from the navigation to the rack drawn."""
    browser.get("about:blank")
    browser.get(rack.url)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        drawn = browser.execute_script(
            "const m = performance.getEntriesByName('rack-drawn'); "
            "return m.length ? m[0].startTime : null")
        if drawn is not None:
            return drawn
        time.sleep(0.01)
    raise RuntimeError("the panel did not draw its rack within 30 s")


def settled(browser, rack):
    """Opens the panel and waits until the page has drawn its far blocks too, which it does once
    while idle after it opens: what follows measures a page that is open, not one opening."""
    open_page(browser, rack)
    deadline = time.monotonic() + 60
    while not browser.execute_script("return performance.getEntriesByName('rack-revealed').length"):
        if time.monotonic() > deadline:
            raise RuntimeError("the panel did not draw its far blocks within 30 s")
        time.sleep(0.05)
    time.sleep(0.5)


def first_page(browser, rack):
    open_page(browser, rack)  # the browser's own first start is not the page's
    return [open_page(browser, rack) for _ in range(ROUNDS)]


# Records, in the page, when each channel's words change: wall-clock milliseconds, as
# time.time() gives them in this process.
WATCH_LABELS = """
window.seen = [];
new MutationObserver((records) => {
  const at = performance.timeOrigin + performance.now();
  for (const r of records)
    window.seen.push([Number(r.target.dataset.device), Number(r.target.dataset.channel),
                      r.target.getAttribute('aria-label'), at]);
}).observe(document.getElementById('device-rows'),
           {subtree: true, attributes: true, attributeFilter: ['aria-label']});
"""


def read_line(sock, pending):
    while b"\n" not in pending[0]:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the simulator closed its control connection")
        pending[0] += chunk
    line, pending[0] = pending[0].split(b"\n", 1)
    return json.loads(line)


def change_latencies(browser, rack, level, devices=DEVICES):
    """Per change, seconds until the page showed it and until a subscriber heard it. `level`:
    each channel's level as set so far, kept across rounds so that every set is a change."""
    settled(browser, rack)
    browser.execute_script(WATCH_LABELS)
    control, subscriber = rack.connect(), rack.connect()
    control_buffer, subscriber_buffer = [b""], [b""]
    subscriber.sendall(b'{"request":"subscribe"}\n')
    read_line(subscriber, subscriber_buffer)
    page, heard = [], []
    for change in range(CHANGES):
        device, channel = (change * 131) % devices, change % 8
        level[(device, channel)] = "low" if level.get((device, channel)) == "high" else "high"
        words = f"input, {level[(device, channel)]}"
        request = {"request": "set", "device": device, "channel": channel,
                   "level": level[(device, channel)]}
        sent = time.time()
        control.sendall((json.dumps(request) + "\n").encode())
        heard_at = None
        while heard_at is None:
            select.select([subscriber], [], [], 5)
            event = read_line(subscriber, subscriber_buffer)
            if event.get("event") == "level" and (event["device"], event["channel"]) == (
                    device, channel):
                heard_at = time.time()
        read_line(control, control_buffer)
        shown_at = None
        deadline = time.monotonic() + 5
        while shown_at is None and time.monotonic() < deadline:
            for seen_device, seen_channel, label, at in browser.execute_script(
                    "const s = window.seen; window.seen = []; return s;"):
                if (seen_device, seen_channel) == (device, channel) and words in label:
                    shown_at = at / 1000
        if shown_at is None:
            raise RuntimeError(f"the page never showed {device}:{channel} {words}")
        page.append(shown_at - sent)
        heard.append(heard_at - sent)
    control.close()
    subscriber.close()
    return page, heard


def percentile_95(values):
    return statistics.quantiles(values, n=20)[-1]


def idle_share(rack, window=IDLE_WINDOW_S):
    before = rack.cpu_seconds()
    time.sleep(window)
    return (rack.cpu_seconds() - before) / window


def round_trips_per_second(rack):
    """Exchanges a second by CLIENTS corvane_dio Devices at once, each on its open connection to
    a device of its own, each reading its device's channels again and again."""
    import threading

    import corvane_dio as dio

    devices = [dio.Device(target) for target in rack.targets[:CLIENTS]]
    for device in devices:
        device.read_all()  # connected
    counts = [0] * CLIENTS
    stop = threading.Event()

    def exchange(index):
        while not stop.is_set():
            devices[index].read_all()
            counts[index] += 1

    threads = [threading.Thread(target=exchange, args=(index,)) for index in range(CLIENTS)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    time.sleep(ROUND_TRIP_WINDOW_S)
    stop.set()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    for device in devices:
        device.close()
    return sum(counts) / elapsed


def fleet_reads_per_second(rack):
    """Every device read by corvane_dio's Fleet, which connects to each anew each time: what a
    rack's clients coming and going costs the page as well."""
    import corvane_dio as dio

    fleet = dio.Fleet(rack.targets, parallel=256)
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < ROUND_TRIP_WINDOW_S:
        done += sum(1 for result in fleet.read_all() if result.ok)
    return done / (time.perf_counter() - start)


def spread(values, scale, unit):
    return (f"{statistics.median(values) * scale:8.1f} {unit} (least {min(values) * scale:.1f}, "
            f"most {max(values) * scale:.1f})")


def main():
    simulator = sys.argv[1]
    why = missing()
    if why:
        print(f"panel_bench: skipped, {why}")
        return 0
    rows = []
    browser = start_browser()
    try:
        small = Rack(simulator, SMALL_RACK)
        try:
            small_pages = first_page(browser, small)
        finally:
            small.stop()
        rack = Rack(simulator, DEVICES)
        try:
            large_pages = first_page(browser, rack)
            print(f"first full page, {DEVICES} devices      {spread(large_pages, 1, 'ms')}")
            print(f"first full page, {SMALL_RACK} devices        {spread(small_pages, 1, 'ms')}")
            rows.append((f"first full page, {DEVICES} devices", statistics.median(large_pages),
                         f"the page at {SMALL_RACK} devices", statistics.median(small_pages),
                         "ms", "<=", 1000))

            shown, heard, levels = [], [], {}
            for _ in range(ROUNDS):
                page, subscribed = change_latencies(browser, rack, levels)
                shown.append(percentile_95(page))
                heard.append(percentile_95(subscribed))
            print(f"change to page, 95th percentile       {spread(shown, 1e3, 'ms')}")
            print(f"change to subscriber, 95th percentile {spread(heard, 1e3, 'ms')}")
            rows.append(("change to page, p95", statistics.median(shown) * 1e3,
                         "change to a --control subscriber, p95", statistics.median(heard) * 1e3,
                         "ms", "<=", 50))

            browser.get("about:blank")
            time.sleep(1)
            alone = [idle_share(rack) for _ in range(ROUNDS)]
            settled(browser, rack)
            watched = [idle_share(rack) for _ in range(ROUNDS)]
            print(f"simulator idle, page open             {spread(watched, 100, '%')}")
            print(f"simulator idle, no browser            {spread(alone, 100, '%')}")
            rows.append(("simulator idle, page open (% of a core)", statistics.median(watched) * 100,
                         "the same, no browser", statistics.median(alone) * 100, "%", "<=", 1))

            for name, measure in (("round trips/s", round_trips_per_second),
                                  ("Fleet reads/s", fleet_reads_per_second)):
                with_page, without_page = [], []
                for _ in range(ROUNDS):
                    browser.get("about:blank")
                    time.sleep(0.5)
                    without_page.append(measure(rack))
                    settled(browser, rack)
                    with_page.append(measure(rack))
                print(f"{name}, page open{'':{22 - len(name)}}{spread(with_page, 1, '/s')}")
                print(f"{name}, no page{'':{24 - len(name)}}{spread(without_page, 1, '/s')}")
                ratio = statistics.median(with_page) / statistics.median(without_page)
                if measure is round_trips_per_second:
                    rows.append((f"round trips, page open / none ({CLIENTS} clients)", ratio, "",
                                 None, "x", ">=", 0.95))
                else:
                    rows.append(("Fleet reads, connecting anew, page open / none", ratio, "",
                                 None, "x", "", None))
        finally:
            rack.stop()

        big = Rack(simulator, BIG_RACK, BIG_RACK_FIRST_PORTS)
        try:
            big_pages = first_page(browser, big)
            print(f"first full page, {BIG_RACK} devices     {spread(big_pages, 1, 'ms')}")
            rows.append((f"first full page, {BIG_RACK} devices", statistics.median(big_pages),
                         f"the page at {SMALL_RACK} devices", statistics.median(small_pages),
                         "ms", "<=", 1000))
            page, subscribed = change_latencies(browser, big, {}, BIG_RACK)
            print(f"change to page, {BIG_RACK} devices, p95   {percentile_95(page) * 1e3:8.1f} ms")
            rows.append((f"change to page, p95, {BIG_RACK} devices", percentile_95(page) * 1e3,
                         "change to a --control subscriber, p95",
                         percentile_95(subscribed) * 1e3, "ms", "<=", 50))
            watched = idle_share(big, IDLE_WINDOW_S / 2)
            browser.get("about:blank")
            time.sleep(1)
            alone = idle_share(big, IDLE_WINDOW_S / 2)
            rows.append((f"simulator idle, page open, {BIG_RACK} devices (%)", watched * 100,
                         "the same, no browser", alone * 100, "%", "<=", 1))
            without_page = round_trips_per_second(big)
            settled(browser, big)
            with_page = round_trips_per_second(big)
            rows.append((f"round trips, page open / none, {BIG_RACK} devices", with_page /
                         without_page, "", None, "x", ">=", 0.95))
        finally:
            big.stop()
    finally:
        browser.quit()

    print(f"\n{'figure':50} {'value':>10} {'floor':40} {'value':>10}  goal")
    for figure, value, floor, floor_value, unit, sense, goal in rows:
        floor_text = f"{floor_value:10.2f}" if floor_value is not None else f"{'':10}"
        line = f"{figure:50} {value:10.2f} {floor:40} {floor_text}"
        if goal is not None:
            met = value <= goal if sense == "<=" else value >= goal
            line += f"  {sense} {goal:g} {unit}, {'met' if met else 'NOT MET'}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
