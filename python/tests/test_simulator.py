"""The simulator in process: control requests as methods, events, and nothing left behind."""

import json
import os
import re
import select
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import corvane_dio as dio
from conftest import wait_for_event


def threads_and_descriptors():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def test_close_leaves_no_thread_or_descriptor():
    before = threads_and_descriptors()
    with dio.Simulator(devices=16) as rack:
        assert len(rack.targets) == 16
        assert all(r.ok for r in rack.fleet().read_all())
        assert threads_and_descriptors() != before
    assert threads_and_descriptors() == before


def test_a_set_input_is_what_the_next_read_sees():
    with dio.Simulator() as rack, rack.device(0) as device:
        rack.set_input(0, channel=6, level=dio.Level.HIGH)
        assert device.read(6) == dio.ChannelValue(6, dio.Mode.INPUT, dio.Level.HIGH)
        assert rack.state(0)["devices"][0]["channels"][6]["level"] == "high"


def test_a_released_input_reads_what_a_client_writes_again():
    with dio.Simulator() as rack, rack.device(0) as device:
        rack.set_input(0, 4, "high")
        # Held: what a client writes to the input does not move it.
        device.write(4, "in", "low")
        assert device.read(4).level == dio.Level.HIGH
        rack.release(0, 4)
        assert rack.state(0)["devices"][0]["channels"][4]["drive"] == "none"
        device.write(4, "in", "low")
        assert device.read(4).level == dio.Level.LOW
        # A toggled input is let go the same way: it stops changing.
        rack.toggle(0, 5, period_ms=5)
        rack.release(0, 5)
        settled = device.read(5).level
        device.write(5, "in", settled)
        assert rack.state(0)["devices"][0]["channels"][5]["drive"] == "none"
        assert device.read(5).level == settled


def test_a_wire_carries_an_output_to_an_input():
    with dio.Simulator(devices=2) as rack, rack.device(0) as first, rack.device(1) as second:
        rack.wire((0, 1), (1, 5))
        first.write(1, "out", "high")
        assert second.read(5).level == dio.Level.HIGH
        rack.unwire((1, 5))


def test_events_record_what_the_device_saw():
    with dio.Simulator() as rack, rack.device(0) as device:
        device.read(2)
        events = rack.events()
        requests = [e for e in events if e["event"] == "request"]
        replies = [e for e in events if e["event"] == "reply"]
        assert requests[0]["bytes"] == "01 00 01 02"
        assert replies[0]["bytes"] == "01 01 03 02 00 00"
        assert requests[0]["monotonic_ns"] <= replies[0]["monotonic_ns"]
        assert rack.events() == []  # taken


def test_a_toggle_changes_the_level_a_device_reads():
    with dio.Simulator() as rack, rack.device(0) as device:
        assert device.read(3).level == dio.Level.LOW
        rack.toggle(0, 3, period=0.01, count=1)
        toggled = wait_for_event(rack, lambda e: e["event"] == "level" and e["cause"] == "toggle")
        assert (toggled["channel"], toggled["level"]) == (3, "high")
        assert device.read(3) == dio.ChannelValue(3, dio.Mode.INPUT, dio.Level.HIGH)
        assert rack.state(0)["devices"][0]["channels"][3]["level"] == "high"
        with pytest.raises(TypeError):
            rack.toggle(0, 3)


def test_a_drop_closes_a_connected_device_which_then_connects_again():
    with dio.Simulator() as rack, rack.device(0) as device:
        device.read(0)
        first = wait_for_event(rack, lambda e: e["event"] == "client-in")
        assert rack.state(0)["devices"][0]["clients"] == 1
        rack.drop(0)
        gone = wait_for_event(rack, lambda e: e["event"] == "client-out")
        assert gone["client"] == first["client"]
        assert rack.state(0)["devices"][0]["clients"] == 0
        assert device.read(3).channel == 3
        again = wait_for_event(rack, lambda e: e["event"] == "client-in")
        assert again["client"] != first["client"]
        assert rack.state(0)["devices"][0]["clients"] == 1


def test_refused_requests_and_a_closed_simulator():
    rack = dio.Simulator(devices=2)
    with pytest.raises(dio.SimulatorError, match="device"):
        rack.set_input(5, channel=0, level=1)
    with pytest.raises(dio.SimulatorError):
        rack.fault(0, no_such_fault=True)
    rack.close()
    with pytest.raises(ValueError, match="closed"):
        rack.set_input(0, channel=0, level=1)


def assert_refused_changing_nothing(call, reason):
    """`call` on a rack of two devices raises SimulatorError with a reason that begins with
    `reason`, and the rack's state and events are as they were."""
    with dio.Simulator(devices=2) as rack:
        before = rack.state()
        with pytest.raises(dio.SimulatorError, match=f"^{reason}"):
            call(rack)
        assert rack.state() == before
        assert rack.events() == []


HUGE = 2**70


@pytest.mark.parametrize("call, field", [
    pytest.param(lambda r: r.set_input(0, HUGE, 1), "channel", id="set channel"),
    pytest.param(lambda r: r.set_input(-HUGE, 0, 1), "device", id="set device"),
    pytest.param(lambda r: r.state(HUGE), "device", id="state device"),
    pytest.param(lambda r: r.fault(0, delay_ms=HUGE), "delay_ms", id="fault delay"),
    pytest.param(lambda r: r.fault(0, close_after=-HUGE), "close_after", id="fault close_after"),
    pytest.param(lambda r: r.fault(HUGE, silent=True), "device", id="fault device"),
    pytest.param(lambda r: r.toggle(0, HUGE, period=0.1), "channel", id="toggle channel"),
    pytest.param(lambda r: r.toggle(0, 0, period=0.1, count=HUGE), "count", id="toggle count"),
    pytest.param(lambda r: r.drop(HUGE), "device", id="drop device"),
    pytest.param(lambda r: r.wire((0, HUGE), (1, 0)), "from", id="wire from"),
])
def test_a_huge_integer_in_a_control_request_is_refused_and_changes_nothing(call, field):
    assert_refused_changing_nothing(call, f"{field} wants")


@pytest.mark.parametrize("devices", [HUGE, -HUGE, 0])
def test_a_rack_of_a_count_out_of_range_is_a_value_error(devices):
    with pytest.raises(ValueError, match=f"devices wants 1 to 65535, not {devices}$"):
        dio.Simulator(devices=devices)


def test_faults_at_start_on_one_device():
    with dio.Simulator(devices=2, faults={"bad_level": True}, fault_device=1) as rack:
        results = rack.fleet().read_all()
        assert [r.outcome for r in results] == [dio.Outcome.OK, dio.Outcome.MALFORMED]


def wait_for_child(pid, within=30.0):
    """The exit code of child `pid`; a child still running after `within` seconds is killed and
    the test fails, so that a hang fails rather than stalls the suite."""
    ended = os.pidfd_open(pid)
    try:
        if not select.select([ended], [], [], within)[0]:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"the forked child did not end within {within} s")
    finally:
        os.close(ended)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def test_a_forked_child_is_told_the_simulator_is_not_its_own_and_never_blocks():
    with dio.Simulator() as rack:
        reading, writing = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(reading)
                said = []
                for call in (rack.state, rack.events, lambda: rack.set_input(0, 1, "high"),
                             lambda: rack.fault(0, silent=True)):
                    try:
                        call()
                        said.append("no error")
                    except RuntimeError as error:
                        said.append(str(error))
                rack.close()
                rack.close()
                said.append(repr(rack))
                with dio.Simulator() as own, own.device(0) as device:
                    own.set_input(0, 2, "high")
                    said.append(device.read(2).level.name)
                os.write(writing, json.dumps(said).encode())
                code = 0
            finally:
                os._exit(code)
        os.close(writing)
        assert wait_for_child(pid) == 0
        with os.fdopen(reading, "rb") as pipe:
            said = json.loads(pipe.read())
        assert said[-2:] == ["<corvane_dio.Simulator closed>", "HIGH"]
        assert all("started in another process" in words for words in said[:-2]), said
        # The parent's rack is untouched by the child.
        with rack.device(0) as device:
            assert device.read(1).channel == 1
        assert rack.state(0)["devices"][0]["channels"][1]["level"] == "low"


FORK_AND_END_NORMALLY = """
import os, select, signal, sys
import corvane_dio as dio

rack = dio.Simulator()
pid = os.fork()
if pid == 0:
    if sys.argv[1] == "with the rack still open":
        sys.exit(0)
    rack.close()
    sys.exit(0)
ended = os.pidfd_open(pid)
if not select.select([ended], [], [], 30)[0]:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    sys.exit("the child hung at its exit")
code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
rack.close()
sys.exit(f"the child ended with {code}" if code else 0)
"""


@pytest.mark.parametrize("how", ["with the rack still open", "after close()"])
def test_a_forked_child_ends_normally_through_the_interpreters_shutdown(how):
    ran = subprocess.run([sys.executable, "-c", FORK_AND_END_NORMALLY, how],
                         capture_output=True, text=True, timeout=60)
    assert (ran.returncode, ran.stderr) == (0, "")


def channel_5_of_device_1(rack):
    return rack.state(1)["devices"][0]["channels"][5]


@pytest.mark.parametrize("output, input, input_again", [
    pytest.param("0:1", "1:5", (1, 5), id="K:CH, unwired by tuple"),
    pytest.param((0, 1), [1, 5], "1:5", id="tuple and list, unwired by K:CH"),
    pytest.param("00:01", (1, 5), "01:05", id="K:CH with leading zeros"),
])
def test_a_wire_and_an_unwire_take_the_control_interfaces_form_and_tuples(output, input,
                                                                           input_again):
    with dio.Simulator(devices=2) as rack, rack.device(0) as first, rack.device(1) as second:
        rack.wire(output, input)
        assert channel_5_of_device_1(rack)["from"] == "0:1"
        first.write(1, "out", "high")
        assert second.read(5).level == dio.Level.HIGH
        rack.unwire(input_again)
        assert channel_5_of_device_1(rack)["drive"] == "none"


@pytest.fixture
def sent(monkeypatch):
    """A rack of two devices whose control requests are recorded on their way to it."""
    with dio.Simulator(devices=2) as rack:
        requests = []
        forward = rack.request

        def record(request, **fields):
            requests.append({"request": request, **fields})
            return forward(request, **fields)

        monkeypatch.setattr(rack, "request", record)
        yield rack, requests


WIRE_0_1_TO_1_5 = {"request": "wire", "from": "0:1", "to": "1:5"}
TOGGLE_0_3 = {"request": "toggle", "device": 0, "channel": 3}


@pytest.mark.parametrize("call, requests_sent", [
    pytest.param(lambda r: r.wire("0:1", "1:5"), [WIRE_0_1_TO_1_5], id="wire K:CH"),
    pytest.param(lambda r: r.wire((0, 1), (1, 5)), [WIRE_0_1_TO_1_5], id="wire tuples"),
    pytest.param(lambda r: r.toggle(0, 3, period_ms=250, count=2),
                 [{**TOGGLE_0_3, "period_ms": 250, "count": 2}], id="toggle period_ms"),
    pytest.param(lambda r: r.toggle(device=0, channel=3, period=0.25),
                 [{**TOGGLE_0_3, "period_ms": 250}], id="toggle period in seconds"),
    pytest.param(lambda r: (r.toggle(0, 3, period_ms=500), r.toggle(0, 3, stop=True)),
                 [{**TOGGLE_0_3, "period_ms": 500}, {**TOGGLE_0_3, "stop": True}],
                 id="toggle stop"),
    pytest.param(lambda r: r.release(1, 2),
                 [{"request": "release", "device": 1, "channel": 2}], id="release"),
    pytest.param(lambda r: r.set_input(1, 2, "high"),
                 [{"request": "set", "device": 1, "channel": 2, "level": 1}], id="set"),
    pytest.param(lambda r: r.fault(1, split_ms=None, silent=True),
                 [{"request": "fault", "device": 1, "split_ms": None, "silent": True}],
                 id="fault"),
])
def test_each_method_sends_the_control_request_it_mirrors(sent, call, requests_sent):
    rack, requests = sent
    call(rack)
    assert requests == requests_sent


@pytest.mark.parametrize("call, error, words", [
    (lambda r: r.wire("x", "1:5"), ValueError, "a wire's output is \"K:CH\""),
    (lambda r: r.wire("0:0:0", "1:5"), ValueError, "a wire's output is \"K:CH\""),
    (lambda r: r.wire("0:1", " 1:5"), ValueError, "a wire's input is \"K:CH\""),
    (lambda r: r.wire("-1:1", "1:5"), ValueError, "a wire's output is \"K:CH\""),
    (lambda r: r.wire("0:1", "\uff11:5"), ValueError, "a wire's input is \"K:CH\""),
    (lambda r: r.wire((0, 1, 2), "1:5"), ValueError, "not \\(0, 1, 2\\)"),
    (lambda r: r.wire((0, -1), "1:5"), ValueError, "from 0, not \\(0, -1\\)"),
    (lambda r: r.wire((0, 1.0), "1:5"), TypeError, "a wire's output's channel is an int"),
    (lambda r: r.wire(("0", 1), "1:5"), TypeError, "a wire's output's device is an int"),
    (lambda r: r.wire(b"0:1", "1:5"), TypeError, "not bytes"),
    (lambda r: r.wire(0, "1:5"), TypeError, "not int"),
    (lambda r: r.unwire("1"), ValueError, "the input to unwire is \"K:CH\""),
    (lambda r: r.toggle(0, 3), TypeError, "period \\(seconds\\) or period_ms, or stop"),
    (lambda r: r.toggle(0, 3, period=1, period_ms=1000), TypeError, "not both"),
    (lambda r: r.toggle(0, 3, period_ms=0.5), TypeError, "period_ms is an int, not float"),
    (lambda r: r.toggle(0, 3, period_ms=500, count=1.5), TypeError, "a count is an int"),
    (lambda r: r.set_input(0, 2.5, 1), TypeError, "a channel is an int, not float"),
    (lambda r: r.set_input("1", 2, 1), TypeError, "a device is an int, not str"),
    (lambda r: r.set_input(0, 2, "up"), ValueError, "'up' is not a valid Level"),
    (lambda r: r.drop(None), TypeError, "a device is an int, not NoneType"),
    (lambda r: r.release(0, "4"), TypeError, "a channel is an int, not str"),
], ids=["K:CH not a pair", "K:CH of three", "K:CH with a space", "K:CH with a sign",
         "K:CH in other digits", "tuple of three", "tuple with a negative", "tuple with a float",
         "tuple with a str", "bytes", "an int", "unwire not a pair", "toggle without a period",
         "toggle with two periods", "toggle period_ms float", "toggle count float",
         "set channel float", "set device str", "set level word", "drop device None",
         "release channel str"])
def test_a_bad_argument_is_refused_before_anything_is_sent(sent, call, error, words):
    rack, requests = sent
    before = rack.state()
    requests.clear()
    with pytest.raises(error, match=words):
        call(rack)
    assert requests == []
    assert rack.state() == before


@pytest.mark.parametrize("call, reason", [
    (lambda r: r.wire("0:9", "1:5"), "no channel 9: the channels are 0 to 7"),
    (lambda r: r.wire((0, 9), (1, 5)), "no channel 9: the channels are 0 to 7"),
    (lambda r: r.unwire("2:0"), "no device 2: the devices are 0 to 1"),
    (lambda r: r.toggle(0, 3, period_ms=0), "period_ms wants 1 to"),
    (lambda r: r.release(0, 8), "no channel 8: the channels are 0 to 7"),
], ids=["K:CH channel", "tuple channel", "unwire device", "period_ms 0", "release channel"])
def test_a_device_channel_or_period_the_rack_lacks_is_the_simulators_refusal(call, reason):
    assert_refused_changing_nothing(call, reason)


def test_a_toggle_in_milliseconds_changes_the_level_a_device_reads():
    with dio.Simulator() as rack, rack.device(0) as device:
        rack.toggle(0, 4, period_ms=10, count=1)
        toggled = wait_for_event(rack, lambda e: e["event"] == "level" and e["cause"] == "toggle")
        assert (toggled["channel"], toggled["level"]) == (4, "high")
        assert device.read(4) == dio.ChannelValue(4, dio.Mode.INPUT, dio.Level.HIGH)


def test_the_readmes_simulator_example_runs():
    readme = (Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    examples = re.findall(r"```python\n(.*?)```", readme, re.S)
    example = next(text for text in examples if "with dio.Simulator(" in text)
    ran = {"dio": dio}
    exec(example, ran)
    assert ran["channels"][3] == {"channel": 3, "drive": "set", "level": "high", "mode": "input"}
    set_by_hand = [e for e in ran["events"] if e["event"] == "level" and e["cause"] == "set"]
    assert [(e["device"], e["channel"], e["level"]) for e in set_by_hand] == [(0, 3, "high")]
