"""labgrid: the channel resource and drivers from an environment file, against the simulator."""

import textwrap

import pytest

labgrid = pytest.importorskip("labgrid")
from labgrid import Environment  # noqa: E402
from labgrid.protocol import DigitalOutputProtocol  # noqa: E402

import corvane_dio as dio  # noqa: E402


@pytest.fixture
def target(tmp_path):
    with dio.Simulator(devices=1) as rack:
        config = tmp_path / "env.yaml"
        config.write_text(textwrap.dedent(f"""
            imports:
              - corvane_dio.labgrid
            targets:
              main:
                resources:
                  - CorvaneDIOChannel:
                      name: relay
                      host: "{rack.targets[0]}"
                      channel: 3
                  - CorvaneDIOChannel:
                      name: sense
                      host: "{rack.targets[0]}"
                      channel: 5
                      invert: true
                drivers:
                  - CorvaneDIOOutputDriver:
                      name: relay
                      bindings:
                        channel: relay
                  - CorvaneDIOInputDriver:
                      name: sense
                      bindings:
                        channel: sense
            """))
        environment = Environment(str(config))
        yield rack, environment.get_target("main")
        environment.cleanup()


def test_output_driver_sets_and_gets_a_channel(target):
    rack, main = target
    relay = main.get_driver(DigitalOutputProtocol, name="relay")
    relay.set(True)
    assert relay.get() is True
    with rack.device(0) as device:
        assert device.read(3) == dio.ChannelValue(3, dio.Mode.OUTPUT, dio.Level.HIGH)
    relay.set(False)
    assert relay.get() is False


def test_input_driver_reads_what_the_wiring_drives(target):
    rack, main = target
    sense = main.get_driver("CorvaneDIOInputDriver", name="sense")
    rack.set_input(0, 5, "high")
    assert sense.get() is False  # inverted
    rack.set_input(0, 5, "low")
    assert sense.get() is True
    assert rack.state(0)["devices"][0]["channels"][5]["mode"] == "input"


def test_a_channel_out_of_range_is_refused():
    from corvane_dio.labgrid import CorvaneDIOChannel

    with pytest.raises(ValueError):
        CorvaneDIOChannel(None, "relay", host="127.0.0.1:5001", channel=8)
