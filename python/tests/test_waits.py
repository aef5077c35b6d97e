"""Waits give up the GIL and end on Ctrl-C."""

import os
import signal
import threading

import pytest

import corvane_dio as dio


def test_ctrl_c_ends_a_long_wait_with_keyboard_interrupt():
    with dio.Simulator(devices=1) as rack:
        rack.fault(0, silent=True)
        with dio.Device(rack.targets[0], timeout=60) as device:
            timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            with pytest.raises(KeyboardInterrupt):
                device.read(0)
            timer.join()
            # The connection the wait was on is not reused for a late reply.
            rack.fault(0, clear=True)
            assert device.read(0).channel == 0


def test_ctrl_c_ends_a_fleet_waiting_on_silent_devices():
    with dio.Simulator(devices=4, faults={"silent": True}) as rack:
        fleet = rack.fleet(timeout=60)
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            fleet.read_all()
        timer.join()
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
