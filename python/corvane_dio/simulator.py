"""The device simulator in this process: a rack of simulated Corvane DIO devices on loopback,
served by a thread of its own, driven from the test through the control requests."""

from __future__ import annotations

import json
import operator
import re
from collections.abc import Sequence
from typing import Any, Dict, List, Optional, Tuple, Union

from . import Device, Fleet, Level, _corvane_dio

__all__ = ["Simulator", "SimulatorError"]


class SimulatorError(Exception):
    """A control request the simulator refused; the message is its reason."""


# A channel of the rack as the control interface and --wire write it: device, colon, channel.
_CHANNEL_REF = re.compile(r"[0-9]+:[0-9]+")

ChannelRef = Union[str, Tuple[int, int]]


def _whole(value: Any, what: str) -> int:
    """An int, or anything with __index__; never a float or a str, which int() would take."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} is an int, not {type(value).__name__}") from None


def _channel_ref(ref: Any, what: str) -> str:
    """The control interface's form, "K:CH", of "K:CH" or (K, CH). Whether the rack has that
    device and channel is the simulator's to say, as it is for every other request."""
    if isinstance(ref, str):
        if not _CHANNEL_REF.fullmatch(ref):
            raise ValueError(f'{what} is "K:CH" or (device, channel), such as "0:3" or (0, 3); '
                             f"not {ref!r}")
        return ref
    if not isinstance(ref, Sequence) or isinstance(ref, (bytes, bytearray)):
        raise TypeError(f'{what} is "K:CH" or (device, channel), not {type(ref).__name__}')
    if len(ref) != 2:
        raise ValueError(f'{what} is "K:CH" or (device, channel), not {ref!r}')
    numbers = (_whole(ref[0], f"{what}'s device"), _whole(ref[1], f"{what}'s channel"))
    if min(numbers) < 0:
        raise ValueError(f"{what} is a device and a channel from 0, not {ref!r}")
    return f"{numbers[0]}:{numbers[1]}"


class Simulator:
    """A rack of `devices` simulated devices listening on consecutive loopback ports.

        with Simulator(devices=4) as rack:
            with Device(rack.targets[2]) as device: ...
            rack.set_input(2, channel=0, level="high")  # what the wiring would do
            rack.wire("0:1", "2:5")                     # or wire((0, 1), (2, 5))
            rack.fault(2, silent=True)                  # and now it answers nothing

    Each method is a request of the simulator's control interface and takes its fields: a
    channel as "K:CH" or (device, channel), a toggle's period_ms (or period in seconds). A form
    that is not one raises ValueError or TypeError before anything is sent; a request the
    simulator refuses (a device or channel it lacks) raises SimulatorError with its reason.

    `faults` sets faults at start, on every device or on `fault_device` alone: the names of the
    simulator's `fault` request (silent, delay_ms, fail_command, split_ms, close_after,
    bad_length, bad_mode, bad_level). Stopped on close() or at the end of a `with` block; no
    thread or descriptor is left behind. Control requests may come from any thread.

    The rack belongs to the process that started it. A child made by fork() has no serving
    thread: there every request raises RuntimeError, and close() only lets go of the rack.
    """

    simulated = True

    def __init__(self, devices: int = 1, faults: Optional[Dict[str, Any]] = None,
                 fault_device: Optional[int] = None, host: str = "127.0.0.1") -> None:
        self._simulator: Optional[_corvane_dio.Simulator] = _corvane_dio.Simulator(
            int(devices), host)
        host = self._simulator.host
        shown = f"[{host}]" if ":" in host else host
        self.targets: List[str] = [f"{shown}:{port}" for port in self._simulator.ports]
        if faults:
            for device in ([fault_device] if fault_device is not None else range(devices)):
                self.fault(device, **faults)

    def __enter__(self) -> Simulator:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._simulator is None else ", ".join(self.targets[:3])
        more = "..." if self._simulator is not None and len(self.targets) > 3 else ""
        return f"<corvane_dio.Simulator {state}{more}>"

    def close(self) -> None:
        """Stops the rack: its thread ends and every socket it opened is closed."""
        if self._simulator is not None:
            self._simulator.close()
            self._simulator = None

    def device(self, index: int = 0, **options: Any) -> Device:
        """A Device for simulated device `index`."""
        return Device(self.targets[index], **options)

    def fleet(self, **options: Any) -> Fleet:
        """A Fleet of every simulated device."""
        return Fleet(self.targets, **options)

    def request(self, request: str, **fields: Any) -> Dict[str, Any]:
        """Sends one control request, any the control interface takes, with its fields, and
        returns its reply as a dict; raises SimulatorError when the simulator refuses it.
        request("wire", **{"from": "0:1", "to": "1:5"}) is wire("0:1", "1:5")."""
        if self._simulator is None:
            raise ValueError("the simulator is closed")
        line = json.dumps({"request": request, **fields})
        reply = json.loads(self._simulator.request(line))
        if not reply.get("ok"):
            raise SimulatorError(reply.get("reason", "refused"))
        return reply

    def set_input(self, device: int, channel: int, level: Any) -> None:
        """The control interface's `set`: holds input `channel` (0-7) of `device` at `level`
        (Level, 0, 1, "low" or "high"), as the wiring would."""
        self.request("set", device=_whole(device, "a device"),
                     channel=_whole(channel, "a channel"), level=int(Level(level)))

    def release(self, device: int, channel: int) -> None:
        """The control interface's `release`: lets go of input `channel` of `device` held by
        set_input() or toggle(), which then reads what clients write to it again. A wired input
        is the wire's: unwire() it."""
        self.request("release", device=_whole(device, "a device"),
                     channel=_whole(channel, "a channel"))

    def state(self, device: Optional[int] = None) -> Dict[str, Any]:
        """The control interface's `get`: the state of `device`, or of all, as its reply gives
        it: port, clients, faults, each channel's mode, level and drive."""
        fields = {} if device is None else {"device": _whole(device, "a device")}
        return self.request("get", **fields)

    def fault(self, device: int, **faults: Any) -> None:
        """The control interface's `fault`: sets or clears faults of `device` while it runs:
        silent=True, delay_ms=500, fail_command=2, split_ms=100, close_after=3,
        bad_length/bad_mode/bad_level=True; None clears fail_command, split_ms and close_after;
        clear=True clears every fault first."""
        self.request("fault", device=_whole(device, "a device"), **faults)

    def wire(self, source: ChannelRef, target: ChannelRef) -> None:
        """The control interface's `wire`: output `source` drives input `target`, each "K:CH"
        or (device, channel): wire("0:1", "1:5") or wire((0, 1), (1, 5)). Both may be on one
        device, a loopback plug."""
        self.request("wire", **{"from": _channel_ref(source, "a wire's output"),
                                "to": _channel_ref(target, "a wire's input")})

    def unwire(self, target: ChannelRef) -> None:
        """The control interface's `unwire`: takes the wire off input `target`, "K:CH" or
        (device, channel)."""
        self.request("unwire", to=_channel_ref(target, "the input to unwire"))

    def toggle(self, device: int, channel: int, period: Optional[float] = None,
               count: Optional[int] = None, stop: bool = False, *,
               period_ms: Optional[int] = None) -> None:
        """The control interface's `toggle`: input `channel` of `device` changes every `period`
        seconds or every `period_ms` milliseconds (one of the two), `count` times or until
        toggle(device, channel, stop=True)."""
        fields: Dict[str, Any] = {"device": _whole(device, "a device"),
                                  "channel": _whole(channel, "a channel")}
        if stop:
            fields["stop"] = True
        else:
            if period is None and period_ms is None:
                raise TypeError("toggle wants period (seconds) or period_ms, or stop=True")
            if period is not None and period_ms is not None:
                raise TypeError("toggle takes period (seconds) or period_ms, not both")
            if period_ms is None:
                fields["period_ms"] = max(1, round(float(period) * 1000))
            else:
                fields["period_ms"] = _whole(period_ms, "period_ms")
            if count is not None:
                fields["count"] = _whole(count, "a count")
        self.request("toggle", **fields)

    def drop(self, device: int) -> None:
        """The control interface's `drop`: closes the clients of `device` now."""
        self.request("drop", device=_whole(device, "a device"))

    def events(self) -> List[Dict[str, Any]]:
        """Every event since the last call, oldest first: requests, replies, level changes,
        clients in and out, each with its monotonic time stamp in nanoseconds."""
        if self._simulator is None:
            raise ValueError("the simulator is closed")
        return [json.loads(line) for line in self._simulator.take_events()]
