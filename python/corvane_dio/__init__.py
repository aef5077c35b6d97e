"""Set and read the eight channels of Corvane DIO devices from Python.

    import corvane_dio as dio

    with dio.Device("10.0.0.7:5001", timeout=3.0) as device:
        device.write(3, dio.Mode.OUTPUT, dio.Level.HIGH)
        assert device.read(3) == dio.ChannelValue(3, dio.Mode.OUTPUT, dio.Level.HIGH)

A command that fails raises a DioError: ConnectError, DeviceRefused, MalformedReply or
Timeout, each carrying the target, the command, the channel and the reply bytes. A Fleet runs
a command on many devices at once and gives each device's outcome instead of raising.

Threads: every network wait releases the GIL. A Device or a Fleet may be shared by several
threads; their calls on it take turns. Ctrl-C during a wait raises KeyboardInterrupt at once.
"""

from __future__ import annotations

import enum
import operator
import time
from typing import Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _corvane_dio

__all__ = [
    "CHANNEL_COUNT",
    "ChannelResult",
    "ChannelValue",
    "ConnectError",
    "Device",
    "DeviceRefused",
    "DioError",
    "Fleet",
    "FleetResult",
    "Level",
    "MalformedReply",
    "Mode",
    "Outcome",
    "Simulator",
    "SimulatorError",
    "Timeout",
    "WatchReading",
]

# The library's own facts, from the module: none of them is written again here.
CHANNEL_COUNT: int = _corvane_dio.CHANNEL_COUNT
DEFAULT_PORT: int = _corvane_dio.DEFAULT_PORT
_TIMEOUT: float = _corvane_dio.DEFAULT_TIMEOUT
_CONNECT_TIMEOUT: float = _corvane_dio.DEFAULT_CONNECT_TIMEOUT
_PARALLEL: int = _corvane_dio.DEFAULT_PARALLEL
_WATCH_INTERVAL: float = _corvane_dio.DEFAULT_WATCH_INTERVAL
_READ, _WRITE, _READ_ALL, _WRITE_ALL = _corvane_dio.COMMANDS

# What a command came to: the exit classes of corvane-dio, OK, USAGE, CONNECT, REFUSED,
# MALFORMED and TIMEOUT, named and numbered as the library names and numbers them.
Outcome = enum.IntEnum(  # type: ignore[misc]
    "Outcome", [(name.upper(), value) for name, value in _corvane_dio.OUTCOMES], module=__name__)
Outcome.__doc__ = "What a command came to: the exit classes of corvane-dio."


class Mode(enum.IntEnum):
    """A channel's mode. Also takes the words corvane-dio takes: Mode("out"), Mode("input")."""

    INPUT = _corvane_dio.MODES["input"]
    OUTPUT = _corvane_dio.MODES["output"]

    @classmethod
    def _missing_(cls, value: object) -> Optional[Mode]:
        if isinstance(value, str):
            parsed = _corvane_dio.parse_mode(value)
            if parsed is not None:
                return cls(parsed)
        return None


class Level(enum.IntEnum):
    """A channel's level. Also takes the words corvane-dio takes: Level("high"), Level("0")."""

    LOW = _corvane_dio.LEVELS["low"]
    HIGH = _corvane_dio.LEVELS["high"]

    @classmethod
    def _missing_(cls, value: object) -> Optional[Level]:
        if isinstance(value, str):
            parsed = _corvane_dio.parse_level(value)
            if parsed is not None:
                return cls(parsed)
        return None


class ChannelValue(NamedTuple):
    """One channel's mode and level."""

    channel: int
    mode: Mode
    level: Level


class ChannelResult(NamedTuple):
    """One channel's part of a write_all: what was to be written and how it went."""

    channel: int
    mode: Mode
    level: Level
    outcome: Outcome
    message: str
    reply: bytes


class DioError(Exception):
    """A command that did not succeed. `outcome` is its class; `message` says why."""

    def __init__(self, message: str, *, target: str, command: str, channel: Optional[int],
                 reply: bytes, outcome: Outcome) -> None:
        super().__init__(message)
        self.message = message
        self.target = target
        self.command = command
        self.channel = channel
        self.reply = reply
        self.outcome = outcome

    def __str__(self) -> str:
        where = f" ch{self.channel}" if self.channel is not None else ""
        return f"{self.target} {self.command}{where}: {self.message}"


class ConnectError(DioError, ConnectionError):
    """The device could not be connected to: bad address, refused, unreachable, no answer."""


class DeviceRefused(DioError):
    """The device answered with a status other than success."""


class MalformedReply(DioError):
    """The reply's data length, a mode or a level byte is out of range."""


class Timeout(DioError, TimeoutError):
    """No whole reply in time, or the connection closed while waiting."""


_ERRORS = {
    Outcome.CONNECT: ConnectError,
    Outcome.REFUSED: DeviceRefused,
    Outcome.MALFORMED: MalformedReply,
    Outcome.TIMEOUT: Timeout,
}


class FleetResult(NamedTuple):
    """One device's outcome of a Fleet command. `values` holds what was read or written."""

    target: str
    command: str
    channel: Optional[int]
    outcome: Outcome
    message: str
    values: List[ChannelValue]
    channels: List[ChannelResult]
    reply: bytes
    elapsed: float
    # Cut short by Ctrl-C or a stop before it came to an outcome of its own (outcome TIMEOUT).
    interrupted: bool = False

    @property
    def ok(self) -> bool:
        return self.outcome == Outcome.OK

    def error(self) -> Optional[DioError]:
        """The exception a Device would have raised for this outcome, or None when it is OK."""
        if self.ok:
            return None
        return _ERRORS.get(self.outcome, DioError)(
            self.message, target=self.target, command=self.command, channel=self.channel,
            reply=self.reply, outcome=self.outcome)


class WatchReading(NamedTuple):
    """A reading worth showing: a device's first, one that changed something, a new failure,
    or the first good one after failures. `changes` lists the channels that differ."""

    time: float
    result: FleetResult
    changes: List[ChannelValue]


SettingsLike = Union[str, Sequence[Union[ChannelValue, Tuple[object, object]]]]


def _result(raw: dict) -> FleetResult:
    return FleetResult(
        target=raw["target"],
        command=raw["command"],
        channel=raw["channel"] if raw["channel"] >= 0 else None,
        outcome=Outcome(raw["outcome"]),
        message=raw["message"],
        values=raw["values"],
        channels=[ChannelResult(c["channel"], Mode(c["mode"]), Level(c["level"]),
                                Outcome(c["outcome"]), c["message"], c["reply"])
                  for c in raw["channels"]],
        reply=raw["reply"],
        elapsed=raw["elapsed"],
        interrupted=raw["interrupted"],
    )


class Device(_corvane_dio.Device):
    """One Corvane DIO device, reached over TCP.

    Device("10.0.0.7:5001") names it by address and port (5001 when left out; IPv6 in
    brackets, "[::1]:5001"; a name is looked up). The connection is opened by the first
    command and kept; after a timeout or a malformed reply it is ended, and the next command
    opens a new one. Use it as a context manager, or call close().

    timeout: seconds to wait for each reply; connect_timeout: seconds for the lookup and the
    connect together.

    A command that fails raises a DioError; a bad argument raises ValueError or TypeError
    before anything is sent.
    """

    def __init__(self, target: str, timeout: float = _TIMEOUT,
                 connect_timeout: float = _CONNECT_TIMEOUT) -> None:
        if not isinstance(target, str):
            raise TypeError(f"a target is a str such as '10.0.0.7:5001', not {type(target).__name__}")
        super().__init__(target, float(timeout), float(connect_timeout))

    def __enter__(self) -> Device:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<corvane_dio.Device {self.target} ({'closed' if self.closed else 'open'})>"


class Fleet:
    """Many devices, each on its own connection, up to `parallel` served at once.

    Fleet(["10.0.0.7", "10.0.0.8:5002", "10.0.1.1:6000-6015"]): a port range names one
    device per port. Each command returns one FleetResult per device, in the order of the
    targets, carrying its outcome instead of raising.
    """

    def __init__(self, targets: Iterable[str], parallel: int = _PARALLEL, timeout: float = _TIMEOUT,
                 connect_timeout: float = _CONNECT_TIMEOUT) -> None:
        if isinstance(targets, str):
            targets = [targets]
        texts = list(targets)
        for text in texts:
            if not isinstance(text, str):
                raise TypeError(f"a target is a str, not {type(text).__name__}")
        self._fleet = _corvane_dio.Fleet(texts, operator.index(parallel), float(timeout),
                                         float(connect_timeout))

    def _run(self, command: str, channel: Optional[int] = None, mode: object = None,
             level: object = None, settings: object = None) -> List[FleetResult]:
        return [_result(raw) for raw in self._fleet.run(command, channel, mode, level, settings)]

    def read(self, channel: int) -> List[FleetResult]:
        """Reads one channel of every device."""
        return self._run(_READ, channel)

    def write(self, channel: int, mode: Union[Mode, int, str],
              level: Union[Level, int, str]) -> List[FleetResult]:
        """Writes one channel of every device."""
        return self._run(_WRITE, channel, mode, level)

    def read_all(self) -> List[FleetResult]:
        """Reads all channels of every device."""
        return self._run(_READ_ALL)

    def write_all(self, settings: SettingsLike) -> List[FleetResult]:
        """Writes all channels of every device; see Device.write_all for `settings`."""
        return self._run(_WRITE_ALL, settings=settings)

    def watch(self, interval: float = _WATCH_INTERVAL, count: Optional[int] = None,
              timeout: Optional[float] = None) -> Iterator[WatchReading]:
        """Reads all channels of every device each `interval` seconds and yields each device's
        first reading, then each reading that changed something. Ends after `count` readings of
        each device, after `timeout` seconds, or when the loop breaks."""
        readings = 0 if count is None else operator.index(count)
        if readings < 0:
            raise ValueError("count must be at least 1")
        deadline = None if timeout is None else time.monotonic() + float(timeout)
        self._fleet.start_watch(float(interval), readings)
        try:
            while True:
                wait = 0.05
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return
                    wait = min(wait, left)
                try:
                    raw = self._fleet.next_reading(wait)
                except StopIteration:
                    return
                if raw is None:
                    continue
                yield WatchReading(raw["time"], _result(raw), raw["changes"])
        finally:
            self._fleet.stop_watch()



def __getattr__(name: str) -> object:
    # The simulator is imported when first asked for: most programs of a rig never run one.
    if name in ("Simulator", "SimulatorError"):
        from . import simulator

        return getattr(simulator, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

# The module makes these itself for a Device's results and failures.
_corvane_dio.bind(ChannelValue, Mode, Level, Outcome,
                  {int(outcome): error for outcome, error in _ERRORS.items()})
