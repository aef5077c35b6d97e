"""The package's enums, constants and defaults are the C++ library's, and its results say
whether they were interrupted."""

import inspect

import corvane_dio as dio


def test_the_enums_and_constants_are_the_librarys():
    # corvane-dio's exit classes, by name and number.
    assert {o.name: o.value for o in dio.Outcome} == {
        "OK": 0, "USAGE": 2, "CONNECT": 3, "REFUSED": 4, "MALFORMED": 5, "TIMEOUT": 6}
    assert [(m.name, m.value) for m in dio.Mode] == [("INPUT", 0), ("OUTPUT", 1)]
    assert [(l.name, l.value) for l in dio.Level] == [("LOW", 0), ("HIGH", 1)]
    assert dio.Mode("out") is dio.Mode.OUTPUT and dio.Level("1") is dio.Level.HIGH
    assert dio.CHANNEL_COUNT == 8 and dio.DEFAULT_PORT == 5001
    assert dio.Device("127.0.0.1").target == f"127.0.0.1:{dio.DEFAULT_PORT}"


def test_the_defaults_of_the_arguments_are_the_librarys():
    device = inspect.signature(dio.Device).parameters
    fleet = inspect.signature(dio.Fleet).parameters
    watch = inspect.signature(dio.Fleet.watch).parameters
    assert device["timeout"].default == device["connect_timeout"].default == 3.0
    assert fleet["timeout"].default == fleet["connect_timeout"].default == 3.0
    assert fleet["parallel"].default == 64
    assert watch["interval"].default == 0.2


def test_a_result_that_ran_its_course_is_not_interrupted():
    with dio.Simulator(devices=2) as rack:
        rack.fault(1, silent=True)
        results = dio.Fleet(rack.targets, timeout=0.2).read_all()
    assert [r.outcome for r in results] == [dio.Outcome.OK, dio.Outcome.TIMEOUT]
    assert [r.interrupted for r in results] == [False, False]
