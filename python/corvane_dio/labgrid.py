"""labgrid resources and drivers for the channels of Corvane DIO devices.

Importing this module registers them with labgrid's target factory; an environment file names
the module under `imports`:

    imports:
      - corvane_dio.labgrid
    targets:
      main:
        resources:
          CorvaneDIOChannel:
            host: "10.0.0.7:5001"
            channel: 3
        drivers:
          CorvaneDIOOutputDriver: {}

CorvaneDIOOutputDriver implements labgrid's DigitalOutputProtocol (get, set) for a channel
used as an output: set() makes it an output at the level asked for. CorvaneDIOInputDriver
reads a channel used as an input with the same get(), ready for labgrid's
DigitalInputProtocol where a release has it.
"""

from __future__ import annotations

import attr
from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import DigitalOutputProtocol
from labgrid.resource.common import Resource

from . import CHANNEL_COUNT, Device, DioError, Level, Mode

__all__ = ["CorvaneDIOChannel", "CorvaneDIOInputDriver", "CorvaneDIOOutputDriver"]


def _in_range(instance: object, attribute: attr.Attribute, value: int) -> None:
    if not 0 <= value < CHANNEL_COUNT:
        raise ValueError(f"{attribute.name} must be 0-7, not {value}")


@target_factory.reg_resource
@attr.s(eq=False)
class CorvaneDIOChannel(Resource):
    """One channel of a Corvane DIO device.

    Args:
        host (str): the device's address and port, e.g. "192.168.23.42:5001"
        channel (int): the channel, 0-7
        invert (bool): optional, whether the logic level is inverted (active-low)
        timeout (float): optional, seconds to wait for each reply (3.0)"""

    host = attr.ib(validator=attr.validators.instance_of(str))
    channel = attr.ib(validator=[attr.validators.instance_of(int), _in_range])
    invert = attr.ib(default=False, validator=attr.validators.instance_of(bool))
    timeout = attr.ib(default=3.0, validator=attr.validators.instance_of((int, float)))


class _ChannelDriver(Driver):
    bindings = {"channel": "CorvaneDIOChannel"}

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self._device = None

    def on_activate(self) -> None:
        self._device = Device(self.channel.host, timeout=float(self.channel.timeout))

    def on_deactivate(self) -> None:
        if self._device is not None:
            self._device.close()
        self._device = None

    def _read(self) -> bool:
        try:
            value = self._device.read(self.channel.channel)
        except DioError as error:
            raise ExecutionError(f"Could not read {self.channel.host} ch{self.channel.channel}: "
                                 f"{error.message}") from error
        return bool(value.level) != self.channel.invert


@target_factory.reg_driver
@attr.s(eq=False)
class CorvaneDIOOutputDriver(_ChannelDriver, DigitalOutputProtocol):
    """A channel as a digital output: set() writes it as an output at that level, get() reads
    its level back."""

    @Driver.check_active
    def set(self, status: bool) -> None:
        level = Level.HIGH if bool(status) != self.channel.invert else Level.LOW
        try:
            self._device.write(self.channel.channel, Mode.OUTPUT, level)
        except DioError as error:
            raise ExecutionError(f"Could not write {self.channel.host} ch{self.channel.channel}: "
                                 f"{error.message}") from error

    @Driver.check_active
    def get(self) -> bool:
        return self._read()


@target_factory.reg_driver
@attr.s(eq=False)
class CorvaneDIOInputDriver(_ChannelDriver):
    """A channel as a digital input: get() reads its level. It writes nothing to the device."""

    @Driver.check_active
    def get(self) -> bool:
        return self._read()
