"""Waits give up the GIL and end on Ctrl-C."""

import os
import signal
import threading

import pytest

import corvane_dio as dio
from conftest import wait_for_event


def interrupt_by_ctrl_c(call):
    """Runs `call`, which waits, and presses Ctrl-C 0.2 s into the wait; it must end on it."""
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        timer.join()


def test_ctrl_c_ends_a_long_wait_with_keyboard_interrupt():
    with dio.Simulator(devices=1) as rack:
        rack.fault(0, silent=True)
        with dio.Device(rack.targets[0], timeout=60) as device:
            interrupt_by_ctrl_c(lambda: device.read(0))
            rack.fault(0, clear=True)
            assert device.read(0).channel == 0


def test_a_late_reply_to_an_interrupted_read_is_not_taken_for_the_next():
    with dio.Simulator(devices=1) as rack:
        rack.set_input(0, channel=0, level="high")
        rack.fault(0, delay_ms=1000)
        with dio.Device(rack.targets[0], timeout=60) as device:
            interrupt_by_ctrl_c(lambda: device.read(0))
            # The reply to the interrupted read goes out after it: channel 0, high.
            late = wait_for_event(rack, lambda e: e["event"] == "reply")
            assert late["bytes"] == "01 01 03 00 00 01"
            rack.fault(0, clear=True)
            assert device.read(5) == dio.ChannelValue(5, dio.Mode.INPUT, dio.Level.LOW)


def test_ctrl_c_ends_a_fleet_waiting_on_silent_devices():
    with dio.Simulator(devices=4, faults={"silent": True}) as rack:
        fleet = rack.fleet(timeout=60)
        interrupt_by_ctrl_c(fleet.read_all)
        for device in range(4):
            rack.fault(device, clear=True)
        assert all(result.ok for result in fleet.read(0))


def test_another_thread_runs_while_one_waits():
    with dio.Simulator(devices=2) as rack:
        rack.fault(0, silent=True)
        done_while_waiting = []

        def wait_on_the_silent_one():
            with dio.Device(rack.targets[0], timeout=2) as device:
                with pytest.raises(dio.Timeout):
                    device.read(0)

        waiter = threading.Thread(target=wait_on_the_silent_one)
        waiter.start()
        with rack.device(1) as device:
            for _ in range(20):
                device.read_all()
            done_while_waiting.append(waiter.is_alive())
        waiter.join()
        assert done_while_waiting == [True]
