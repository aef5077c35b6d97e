"""The device simulator in this process: a rack of simulated Corvane DIO devices on loopback,
served by a thread of its own, driven from the test through the control requests."""

from __future__ import annotations

import json
from typing import Any, Dict, List, Optional

from . import Device, Fleet, Level, _corvane_dio

__all__ = ["Simulator", "SimulatorError"]


class SimulatorError(Exception):
    """A control request the simulator refused; the message is its reason."""


def _channel_ref(ref: Any) -> str:
    device, channel = ref
    return f"{int(device)}:{int(channel)}"


class Simulator:
    """A rack of `devices` simulated devices listening on consecutive loopback ports.

        with Simulator(devices=4) as rack:
            with Device(rack.targets[2]) as device: ...
            rack.set_input(2, channel=0, level="high")  # what the wiring would do
            rack.fault(2, silent=True)                  # and now it answers nothing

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
        """Sends one control request and returns its reply; raises SimulatorError when the
        simulator refuses it."""
        if self._simulator is None:
            raise ValueError("the simulator is closed")
        line = json.dumps({"request": request, **fields})
        reply = json.loads(self._simulator.request(line))
        if not reply.get("ok"):
            raise SimulatorError(reply.get("reason", "refused"))
        return reply

    def set_input(self, device: int, channel: int, level: Any) -> None:
        """Drives an input channel of `device` to `level`, as the wiring would."""
        self.request("set", device=int(device), channel=int(channel), level=int(Level(level)))

    def state(self, device: Optional[int] = None) -> Dict[str, Any]:
        """The state of one device, or of all: modes, levels, faults, connected clients."""
        fields = {} if device is None else {"device": int(device)}
        return self.request("get", **fields)

    def fault(self, device: int, **faults: Any) -> None:
        """Sets or clears faults of `device` while it runs: silent=True, delay_ms=500,
        fail_command=2, split_ms=100, close_after=3, bad_length/bad_mode/bad_level=True;
        clear=True clears every fault first."""
        self.request("fault", device=int(device), **faults)

    def wire(self, source: Any, target: Any) -> None:
        """Makes output (device, channel) `source` drive input (device, channel) `target`."""
        self.request("wire", **{"from": _channel_ref(source), "to": _channel_ref(target)})

    def unwire(self, target: Any) -> None:
        """Takes the wire off input (device, channel) `target`."""
        self.request("unwire", to=_channel_ref(target))

    def toggle(self, device: int, channel: int, period: Optional[float] = None,
               count: Optional[int] = None, stop: bool = False) -> None:
        """Toggles a channel every `period` seconds, `count` times or until stopped
        (stop=True)."""
        fields: Dict[str, Any] = {"device": int(device), "channel": int(channel)}
        if stop:
            fields["stop"] = True
        else:
            if period is None:
                raise TypeError("toggle wants a period in seconds, or stop=True")
            fields["period_ms"] = max(1, round(float(period) * 1000))
            if count is not None:
                fields["count"] = int(count)
        self.request("toggle", **fields)

    def drop(self, device: int) -> None:
        """Closes the clients of `device` now."""
        self.request("drop", device=int(device))

    def events(self) -> List[Dict[str, Any]]:
        """Every event since the last call, oldest first: requests, replies, level changes,
        clients in and out, each with its monotonic time stamp in nanoseconds."""
        if self._simulator is None:
            raise ValueError("the simulator is closed")
        return [json.loads(line) for line in self._simulator.take_events()]
