"""Device against the simulator in this process: commands, words, and each outcome as its
exception with what it carries; bad arguments, with the Fleet's forms of them."""

import pytest

import corvane_dio as dio


def test_write_then_read_back_one_channel_and_all(rack):
    with rack.device(0) as device:
        device.write(3, dio.Mode.OUTPUT, dio.Level.HIGH)
        assert device.read(3) == dio.ChannelValue(3, dio.Mode.OUTPUT, dio.Level.HIGH)
        values = device.read_all()
    assert [v.channel for v in values] == list(range(8))
    assert values[3] == dio.ChannelValue(3, dio.Mode.OUTPUT, dio.Level.HIGH)
    assert all(v.mode == dio.Mode.INPUT and v.level == dio.Level.LOW
               for v in values if v.channel != 3)


@pytest.mark.parametrize("settings", [
    "10000001/10000000",
    "out:high,in:low,in:low,in:low,in:low,in:low,in:low,out:low",
    [("out", "high")] + [("in", "low")] * 6 + [(1, 0)],
    [dio.ChannelValue(0, dio.Mode.OUTPUT, dio.Level.HIGH)]
    + [dio.ChannelValue(n, dio.Mode.INPUT, dio.Level.LOW) for n in range(1, 7)]
    + [dio.ChannelValue(7, dio.Mode.OUTPUT, dio.Level.LOW)],
])
def test_write_all_takes_what_corvane_dio_takes(rack, settings):
    with rack.device(0) as device:
        device.write_all(settings)
        values = device.read_all()
    assert (values[0].mode, values[0].level) == (dio.Mode.OUTPUT, dio.Level.HIGH)
    assert (values[7].mode, values[7].level) == (dio.Mode.OUTPUT, dio.Level.LOW)
    assert all(v.mode == dio.Mode.INPUT for v in values[1:7])


@pytest.mark.parametrize("word, mode", [("in", 0), ("INPUT", 0), ("0", 0), ("out", 1),
                                        ("Output", 1), ("1", 1)])
def test_mode_takes_the_words(word, mode):
    assert dio.Mode(word) == mode


@pytest.mark.parametrize("word, level", [("low", 0), ("LOW", 0), ("0", 0), ("high", 1),
                                         ("1", 1)])
def test_level_takes_the_words(word, level):
    assert dio.Level(word) == level


def expect_error(kind, call):
    with pytest.raises(kind) as raised:
        call()
    return raised.value


def test_silent_device_is_a_timeout_with_what_it_carries(rack):
    rack.fault(0, silent=True)
    with dio.Device(rack.targets[0], timeout=0.2) as device:
        error = expect_error(dio.Timeout, lambda: device.read(5))
    assert isinstance(error, TimeoutError) and isinstance(error, dio.DioError)
    assert (error.target, error.command, error.channel) == (rack.targets[0], "read", 5)
    assert error.outcome == dio.Outcome.TIMEOUT
    assert "no reply to the read within 200 ms" in str(error)


def test_refused_command_carries_its_reply(rack):
    rack.fault(0, fail_command=3)  # the level
    with rack.device(0) as device:
        error = expect_error(dio.DeviceRefused, lambda: device.write(2, "out", "high"))
    assert error.command == "write" and error.channel == 2
    assert error.reply == bytes([3, 0, 0])


def test_bad_mode_byte_is_a_malformed_reply(rack):
    rack.fault(0, bad_mode=True)
    with rack.device(0) as device:
        error = expect_error(dio.MalformedReply, device.read_all)
    assert error.command == "read-all" and error.channel is None
    assert error.reply[:3] == bytes([4, 1, 17])


def test_nothing_listening_is_a_connect_error(refused_target):
    with dio.Device(refused_target) as device:
        error = expect_error(dio.ConnectError, lambda: device.read(0))
    assert isinstance(error, ConnectionError)
    assert "Connection refused" in error.message


def test_a_device_recovers_once_the_fault_is_cleared(rack):
    rack.fault(0, silent=True)
    with dio.Device(rack.targets[0], timeout=0.2) as device:
        expect_error(dio.Timeout, lambda: device.read(0))
        rack.fault(0, clear=True)
        assert device.read(0) == dio.ChannelValue(0, dio.Mode.INPUT, dio.Level.LOW)


def test_write_all_raises_the_first_failed_channel_after_trying_them_all(rack):
    rack.fault(0, fail_command=2)  # every mode request
    with rack.device(0) as device:
        error = expect_error(dio.DeviceRefused, lambda: device.write_all("11111111/11111111"))
    assert error.command == "write-all" and error.channel == 0
    assert len([e for e in rack.events() if e["event"] == "request"]) == 8


@pytest.mark.parametrize("call, kind", [
    (lambda d: d.read(8), ValueError),
    (lambda d: d.read(-1), ValueError),
    (lambda d: d.read("3"), TypeError),
    (lambda d: d.read(2.0), TypeError),
    (lambda d: d.write(0, "sideways", "high"), ValueError),
    (lambda d: d.write(0, "out", 2), ValueError),
    (lambda d: d.write(0, None, 1), TypeError),
    (lambda d: d.write(0, True, 1), TypeError),
    (lambda d: d.write_all("1111111/11111111"), ValueError),
    (lambda d: d.write_all("out:high,in:low"), ValueError),
    (lambda d: d.write_all([("out", "high")] * 7), ValueError),
    (lambda d: d.write_all(42), TypeError),
])
def test_bad_arguments_raise_before_anything_is_sent(rack, call, kind):
    with rack.device(0) as device:
        with pytest.raises(kind):
            call(device)
    assert rack.events() == []


HUGE = 2**70


@pytest.mark.parametrize("commands", [pytest.param(lambda rack: rack.device(0), id="Device"),
                                      pytest.param(lambda rack: rack.fleet(), id="Fleet")])
@pytest.mark.parametrize("call, what, given", [
    pytest.param(lambda d: d.read(HUGE), "channel", HUGE, id="read"),
    pytest.param(lambda d: d.read(-HUGE), "channel", -HUGE, id="read negative"),
    pytest.param(lambda d: d.write(HUGE, "out", "high"), "channel", HUGE, id="write channel"),
    pytest.param(lambda d: d.write(0, HUGE, 1), "mode", HUGE, id="write mode"),
    pytest.param(lambda d: d.write(0, -HUGE, 1), "mode", -HUGE, id="write negative mode"),
    pytest.param(lambda d: d.write(0, "out", HUGE), "level", HUGE, id="write level"),
    pytest.param(lambda d: d.write(0, "out", -HUGE), "level", -HUGE, id="write negative level"),
    pytest.param(lambda d: d.write_all([(HUGE, 0)] * 8), "mode", HUGE, id="write_all mode"),
    pytest.param(lambda d: d.write_all([("out", -HUGE)] * 8), "level", -HUGE,
                 id="write_all negative level"),
    pytest.param(lambda d: d.write_all([dio.ChannelValue(0, 1, HUGE)] * 8), "level", HUGE,
                 id="write_all ChannelValue level"),
])
def test_a_huge_integer_is_a_value_error_before_anything_is_sent(rack, commands, call, what,
                                                                  given):
    with pytest.raises(ValueError, match=f"^the {what} must be .*, not {given}$"):
        call(commands(rack))
    assert rack.events() == []


@pytest.mark.parametrize("target, kind", [
    ("1.2.3", ValueError), ("10.0.0.1:0", ValueError), ("10.0.0.1:70000", ValueError),
    ("", ValueError), ("[::1", ValueError), (None, TypeError), (5001, TypeError),
])
def test_a_target_that_does_not_parse_is_refused(target, kind):
    with pytest.raises(kind):
        dio.Device(target)


def test_a_closed_device_refuses_to_be_used(rack):
    device = rack.device(0)
    device.read(0)
    device.close()
    device.close()  # twice is harmless
    with pytest.raises(ValueError, match="closed"):
        device.read(0)
    assert "closed" in repr(device)


def test_a_time_below_a_millisecond_is_the_shortest_the_library_has(rack):
    # Rounded to 0 ms, it was refused by the library as a usage error though Python took it.
    times = {"timeout": 0.0001, "connect_timeout": 0.0001}
    with dio.Device(rack.targets[0], **times) as device:
        try:
            device.read(2)
        except (dio.ConnectError, dio.Timeout):
            pass  # a millisecond may be too short for loopback; only a ValueError is wrong
    [result] = dio.Fleet(rack.targets[:1], **times).read(2)
    assert result.outcome != dio.Outcome.USAGE, result.message
