"""The pytest plugin, run on test files of its own: one file, a simulated rack or real devices."""

import re
import textwrap
from pathlib import Path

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
