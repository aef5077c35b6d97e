"""pytest plugin: a rack of Corvane DIO devices for each test that asks for `dio_rack`.

By default the rack is simulated in the test's own process:

    @pytest.mark.dio_rack(devices=4, faults={"silent": True}, fault_device=2)
    def test_rig(dio_rack):
        with dio_rack.device(0) as device:
            device.write(3, "out", "high")

or with `@pytest.mark.parametrize("dio_rack", [{"devices": 2}], indirect=True)`.

With `--dio-targets FILE` (one ADDR[:PORT] a line, `#` comments) the same fixture hands out
those real devices instead, so that one test file runs against both. What only a simulator can
do (set_input, fault, wire, toggle, events) skips the test on real devices.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional

import pytest

from . import Device, Fleet

_SIMULATOR_ONLY = ("set_input", "fault", "wire", "unwire", "toggle", "drop", "events", "state")


class TargetRack:
    """Real devices named in a --dio-targets file, with the simulated rack's way of reaching
    them. What only a simulator can do skips the test."""

    simulated = False

    def __init__(self, targets: List[str]) -> None:
        self.targets = targets

    def device(self, index: int = 0, **options: Any) -> Device:
        return Device(self.targets[index], **options)

    def fleet(self, **options: Any) -> Fleet:
        return Fleet(self.targets, **options)

    def close(self) -> None:
        pass

    def __getattr__(self, name: str) -> Any:
        if name in _SIMULATOR_ONLY:
            def skip(*args: Any, **kwargs: Any) -> None:
                pytest.skip(f"dio_rack.{name} needs the simulated rack, not --dio-targets")
            return skip
        raise AttributeError(name)


def _read_targets(path: str) -> List[str]:
    targets = []
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            targets.append(line)
    if not targets:
        raise pytest.UsageError(f"--dio-targets {path} names no device")
    return targets


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("corvane_dio")
    group.addoption("--dio-targets", metavar="FILE", default=None,
                    help="run dio_rack tests against the devices in FILE (one ADDR[:PORT] a "
                         "line) instead of a simulated rack")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "dio_rack(devices=1, faults=None, fault_device=None): the simulated rack "
                   "that the dio_rack fixture gives this test")


def _rack_settings(request: pytest.FixtureRequest) -> Dict[str, Any]:
    settings: Dict[str, Any] = {}
    marker = request.node.get_closest_marker("dio_rack")
    if marker is not None:
        settings.update(marker.kwargs)
    param: Optional[Dict[str, Any]] = getattr(request, "param", None)
    if param:
        settings.update(param)
    return settings


@pytest.fixture
def dio_rack(request: pytest.FixtureRequest) -> Iterator[Any]:
    """A rack of devices: simulated in process, or the real ones of --dio-targets."""
    targets_file = request.config.getoption("--dio-targets")
    if targets_file:
        rack = TargetRack(_read_targets(targets_file))
        yield rack
        return
    from . import Simulator

    with Simulator(**_rack_settings(request)) as simulator:
        yield simulator
