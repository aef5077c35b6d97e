import socket
import time

import pytest

import corvane_dio as dio


@pytest.fixture
def rack():
    """One simulated device, fresh for each test."""
    with dio.Simulator(devices=1) as simulator:
        yield simulator


@pytest.fixture
def refused_target():
    """A loopback target that refuses every connection for the test's life: its port is held by
    a socket that is bound and never listens, so no other test's simulator can take it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        yield f"127.0.0.1:{holder.getsockname()[1]}"


def wait_for_event(rack, wanted, within=10.0):
    """The first of the rack's events that `wanted` accepts, taking events until it comes; the
    test fails after `within` seconds without it."""
    deadline = time.monotonic() + within
    seen = []
    while time.monotonic() < deadline:
        seen += rack.events()
        found = [event for event in seen if wanted(event)]
        if found:
            return found[0]
        time.sleep(0.01)
    pytest.fail(f"no such event within {within} s; saw {seen}")
