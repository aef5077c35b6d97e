import pytest

import corvane_dio as dio


@pytest.fixture
def rack():
    """One simulated device, fresh for each test."""
    with dio.Simulator(devices=1) as simulator:
        yield simulator


def free_port() -> int:
    """A loopback port nothing listens on (a simulator's, once it has stopped)."""
    with dio.Simulator(devices=1) as simulator:
        port = int(simulator.targets[0].rsplit(":", 1)[1])
    return port
