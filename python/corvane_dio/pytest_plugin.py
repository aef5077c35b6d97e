"""pytest plugin: a rack of Corvane DIO devices for each test that asks for `dio_rack`.

By default the rack is simulated in the test's own process:

    @pytest.mark.dio_rack(devices=4, faults={"silent": True}, fault_device=2)
    def test_rig(dio_rack):
        with dio_rack.device(0) as device:
            device.write(3, "out", "high")

or with `@pytest.mark.parametrize("dio_rack", [{"devices": 2}], indirect=True)`.

With `--dio-targets FILE` (one ADDR[:PORT] a line, `#` comments) the same fixture hands out
those real devices instead, so that one test file runs against both: a test that asks for N
devices gets the file's first N, and is skipped when the file names fewer. What only a simulator
can do (set_input, fault, wire, toggle, events, faults in the marker) skips the test on real
devices. A file that cannot be read, names no device or has a line that is no target is one
usage error before any test runs.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple

import pytest

from . import Device, Fleet, _corvane_dio

_SIMULATOR_ONLY = ("set_input", "fault", "wire", "unwire", "toggle", "drop", "events", "state")

# The targets of --dio-targets, read once when pytest starts.
_TARGETS = pytest.StashKey[List[str]]()


class _RackSkip(pytest.skip.Exception):
    """A skip for what the real devices cannot do, reported at the test's line that asked."""

    def __init__(self, reason: str, where: Tuple[str, int]) -> None:
        super().__init__(reason)
        self.where = where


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
                caller = sys._getframe(1)
                raise _RackSkip(f"dio_rack.{name} needs the simulated rack, not --dio-targets",
                                (caller.f_code.co_filename, caller.f_lineno))
            return skip
        raise AttributeError(name)


def _read_targets(path: str) -> List[str]:
    try:
        text = Path(path).read_text(encoding="utf-8")
    except OSError as error:
        raise pytest.UsageError(f"--dio-targets {path}: {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise pytest.UsageError(f"--dio-targets {path}: not UTF-8 text ({error.reason} at byte "
                                f"{error.start})") from None
    targets = []
    for number, line in enumerate(text.splitlines(), start=1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        try:
            _corvane_dio.parse_target(line)
        except ValueError as error:
            raise pytest.UsageError(f"--dio-targets {path}:{number}: {error}") from None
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
    targets_file = config.getoption("--dio-targets")
    if targets_file:
        config.stash[_TARGETS] = _read_targets(targets_file)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(call: pytest.CallInfo[None]) -> Iterator[None]:
    outcome = yield
    report = outcome.get_result()
    if call.excinfo is not None and isinstance(call.excinfo.value, _RackSkip):
        path, line = call.excinfo.value.where
        report.longrepr = (path, line, f"Skipped: {call.excinfo.value.msg}")


def _rack_settings(request: pytest.FixtureRequest) -> Dict[str, Any]:
    settings: Dict[str, Any] = {}
    marker = request.node.get_closest_marker("dio_rack")
    if marker is not None:
        settings.update(marker.kwargs)
    param: Optional[Dict[str, Any]] = getattr(request, "param", None)
    if param:
        settings.update(param)
    return settings


def _target_rack(request: pytest.FixtureRequest, targets: List[str]) -> TargetRack:
    """The first devices of --dio-targets, as many as the test asks for; the test is skipped
    when the file names fewer, or when it asks for faults, which only a simulator has."""
    settings = _rack_settings(request)
    test = request.node.nodeid
    if settings.get("faults"):
        pytest.skip(f"{test} sets faults, which need the simulated rack, not --dio-targets")
    if "devices" not in settings:
        return TargetRack(targets)
    wanted = settings["devices"]
    if wanted > len(targets):
        pytest.skip(f"{test} wants {wanted} devices; --dio-targets "
                    f"{request.config.getoption('--dio-targets')} names {len(targets)}")
    return TargetRack(targets[:wanted])


@pytest.fixture
def dio_rack(request: pytest.FixtureRequest) -> Iterator[Any]:
    """A rack of devices: simulated in process, or the real ones of --dio-targets."""
    targets = request.config.stash.get(_TARGETS, None)
    if targets is not None:
        yield _target_rack(request, targets)
        return
    from . import Simulator

    with Simulator(**_rack_settings(request)) as simulator:
        yield simulator
