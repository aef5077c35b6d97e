"""The pytest plugin, run on test files of its own: one file, a simulated rack or real devices."""

import re
import textwrap
from fnmatch import fnmatch
from pathlib import Path

import pytest

import corvane_dio as dio

pytest_plugins = ["pytester"]

RIG = textwrap.dedent("""
    import pytest

    @pytest.mark.dio_rack(devices=3)
    def test_every_device_answers(dio_rack):
        assert len(dio_rack.targets) == 3
        assert all(result.ok for result in dio_rack.fleet().read_all())

    @pytest.mark.parametrize("dio_rack", [{"devices": 2, "faults": {"silent": True},
                                           "fault_device": 1}], indirect=True)
    def test_faults_by_parameter(dio_rack):
        outcomes = [r.outcome.name for r in dio_rack.fleet(timeout=0.2).read_all()]
        assert outcomes == ["OK", "TIMEOUT"]

    def test_an_input_set_from_outside(dio_rack):
        dio_rack.set_input(0, 4, "high")
        with dio_rack.device(0) as device:
            assert device.read(4).level == 1
""")


def test_the_fixture_gives_a_simulated_rack(pytester):
    pytester.makepyfile(test_rig=RIG)
    pytester.runpytest_inprocess().assert_outcomes(passed=3)


def test_dio_targets_hands_out_real_devices_and_skips_what_needs_a_simulator(pytester):
    with dio.Simulator(devices=3) as real:
        pytester.makefile(".txt", targets="# the rack on the bench\n" + "\n".join(real.targets))
        pytester.makepyfile(test_rig=RIG)
        result = pytester.runpytest_inprocess("--dio-targets", "targets.txt", "-k",
                                              "every_device or input")
        result.assert_outcomes(passed=1, skipped=1)


def test_the_readme_example_runs_on_both(pytester):
    readme = (Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("### pytest"):]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    pytester.makepyfile(test_readme=example)
    pytester.runpytest_inprocess().assert_outcomes(passed=2)
    with dio.Simulator(devices=2) as real:
        pytester.makefile(".txt", rack="\n".join(real.targets))
        pytester.runpytest_inprocess("--dio-targets", "rack.txt").assert_outcomes(passed=1,
                                                                                  skipped=1)


@pytest.mark.parametrize("make_file, error", [
    pytest.param(None, "--dio-targets targets.txt: No such file or directory", id="missing"),
    pytest.param(lambda p: p.mkdir("targets.txt"), "--dio-targets targets.txt: Is a directory",
                 id="a directory"),
    pytest.param(lambda p: p.makefile(".txt", targets="# the bench is bare\n\n"),
                 "--dio-targets targets.txt names no device", id="no device"),
    pytest.param(lambda p: p.makefile(".txt", targets="127.0.0.1:15001\n127.0.0.1:6000-6015\n"),
                 '--dio-targets targets.txt:2: bad target "127.0.0.1:6000-6015": a port range *',
                 id="a line that is no target"),
    pytest.param(lambda p: (p.path / "targets.txt").write_bytes(b"127.0.0.1\n\xff\n"),
                 "--dio-targets targets.txt: not UTF-8 text *", id="not UTF-8"),
])
def test_a_bad_targets_file_is_one_usage_error_before_any_test_runs(pytester, make_file, error):
    pytester.makepyfile(test_rig=RIG)
    if make_file is not None:
        make_file(pytester)
    result = pytester.runpytest_inprocess("--dio-targets", "targets.txt")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    said = [line for line in result.stderr.lines + result.stdout.lines if line.strip()]
    assert len(said) == 1 and fnmatch(said[0], f"ERROR: {error}"), said


def line_of(text, words):
    """The number of the first line of `text` that holds `words`, counting from 1."""
    return next(number for number, line in enumerate(text.splitlines(), start=1)
                if words in line)


COUNTED_RIG = textwrap.dedent("""
    import pytest

    @pytest.mark.dio_rack(devices=2)
    def test_two_of_three(dio_rack):
        assert dio_rack.targets == {first_two!r}
        assert all(result.ok for result in dio_rack.fleet().read_all())

    def test_no_count_gets_every_device(dio_rack):
        assert dio_rack.targets == {every!r}

    @pytest.mark.dio_rack(devices=4)
    def test_four_by_marker(dio_rack):
        pass

    @pytest.mark.parametrize("dio_rack", [{{"devices": 5}}], indirect=True)
    def test_five_by_parameter(dio_rack):
        pass

    @pytest.mark.dio_rack(devices=2, faults={{"silent": True}}, fault_device=1)
    def test_faults_by_marker(dio_rack):
        pass

    def test_a_wire(dio_rack):
        assert len(dio_rack.targets) == 3
        dio_rack.wire("0:0", "0:1")
""")


def test_dio_targets_gives_the_count_asked_for_and_skips_at_the_test_with_the_counts(pytester):
    with dio.Simulator(devices=3) as real:
        pytester.makefile(".txt", targets="\n".join(real.targets))
        rig = pytester.makepyfile(test_rig=COUNTED_RIG.format(first_two=real.targets[:2],
                                                             every=real.targets)).read_text()
        result = pytester.runpytest_inprocess("--dio-targets", "targets.txt", "-rs")
    result.assert_outcomes(passed=2, skipped=4)
    by_parameter = line_of(rig, '[{"devices": 5}]')
    for skipped in [
        f"{line_of(rig, 'devices=4')}: test_rig.py::test_four_by_marker wants 4 devices; "
        "--dio-targets targets.txt names 3",
        f"{by_parameter}: test_rig.py::test_five_by_parameter[[]dio_rack0[]] wants 5 devices; "
        "--dio-targets targets.txt names 3",
        f"{line_of(rig, 'faults=')}: test_rig.py::test_faults_by_marker sets faults, which need "
        "the simulated rack, not --dio-targets",
        f"{line_of(rig, 'dio_rack.wire(')}: dio_rack.wire needs the simulated rack, not "
        "--dio-targets",
    ]:
        result.stdout.fnmatch_lines([f"SKIPPED [[]1[]] test_rig.py:{skipped}"])
