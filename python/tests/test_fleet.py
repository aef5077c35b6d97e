"""Fleet: results per target carrying their outcomes; watch as an iterator of changes."""

import threading

import pytest

import corvane_dio as dio


@pytest.fixture
def rack():
    with dio.Simulator(devices=3) as simulator:
        yield simulator


def test_each_target_gives_its_own_outcome_in_order(rack):
    rack.fault(1, silent=True)
    fleet = dio.Fleet(rack.targets, parallel=2, timeout=0.2)
    results = fleet.read_all()
    assert [r.target for r in results] == rack.targets
    assert [r.outcome for r in results] == [dio.Outcome.OK, dio.Outcome.TIMEOUT, dio.Outcome.OK]
    assert not results[1].ok and isinstance(results[1].error(), dio.Timeout)
    assert results[0].error() is None and len(results[0].values) == 8


def test_write_then_read_on_every_target(rack):
    fleet = rack.fleet()
    assert all(r.ok for r in fleet.write(4, "out", "high"))
    results = fleet.read(4)
    assert [r.values for r in results] == [[dio.ChannelValue(4, dio.Mode.OUTPUT, dio.Level.HIGH)]] * 3
    written = fleet.write_all("10000000/10000000")
    assert all(len(r.channels) == 8 and r.ok for r in written)


def test_a_port_range_names_one_target_per_port(rack):
    host, first = rack.targets[0].rsplit(":", 1)
    fleet = dio.Fleet([f"{host}:{first}-{int(first) + 2}"])
    assert [r.target for r in fleet.read_all()] == rack.targets


def test_watch_gives_first_readings_then_changes(rack):
    fleet = dio.Fleet(rack.targets[:1])
    readings = fleet.watch(interval=0.05, timeout=10)
    first = next(readings)
    assert first.result.ok and len(first.changes) == 8
    rack.set_input(0, channel=2, level="high")
    changed = next(readings)
    assert changed.changes == [dio.ChannelValue(2, dio.Mode.INPUT, dio.Level.HIGH)]
    readings.close()


def test_watch_ends_on_its_count_and_on_its_timeout(rack):
    fleet = dio.Fleet(rack.targets[:2])
    assert len(list(fleet.watch(interval=0.02, count=3))) == 2  # nothing changes after the first
    assert list(fleet.watch(interval=0.02, timeout=0.2))  # the first readings, then the end


def test_a_watch_left_by_break_stops_and_the_fleet_runs_again(rack):
    fleet = dio.Fleet(rack.targets)
    for _ in fleet.watch(interval=0.02):
        break
    assert all(r.ok for r in fleet.read_all())


def test_bad_fleet_arguments(rack):
    with pytest.raises(ValueError):
        dio.Fleet([])
    with pytest.raises(ValueError):
        dio.Fleet(["1.2.3"])
    with pytest.raises(TypeError):
        dio.Fleet([5001])
    with pytest.raises(ValueError):
        dio.Fleet(rack.targets, parallel=0)
    with pytest.raises(ValueError):
        rack.fleet().read(9)


HUGE = 2**70


def test_a_huge_parallel_serves_all_at_once_and_a_huge_negative_one_is_refused(rack):
    assert all(r.ok for r in dio.Fleet(rack.targets, parallel=HUGE).read_all())
    with pytest.raises(ValueError, match=f"^parallel must be at least 1, not {-HUGE}$"):
        dio.Fleet(rack.targets, parallel=-HUGE)


def test_threads_share_a_fleet_and_a_device(rack):
    device = rack.device(0)
    fleet = rack.fleet()
    failures = []

    def work():
        try:
            for _ in range(20):
                assert device.read(1).channel == 1
                assert all(r.ok for r in fleet.read_all())
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    device.close()
    assert failures == []
