"""The maps from Python: sensitivities (free and forced), jet lag, continuation and the
entrainment region as DataFrames holding exactly the tables `vantik sensitivity`, `jetlag`,
`continue` and `entrainment` write for the same job."""

import pandas as pd
import pytest

import vantik
from conftest import program, run_program, snapshot


def _sensitivity_reads(df):
    assert len(df) == 103 and df.iloc[0]["name"] == "P15"
    assert df["relative"].abs().is_monotonic_decreasing
    assert df.attrs["period"] == pytest.approx(24.4999, abs=1e-3)


def _phase_sensitivity_reads(df):
    assert list(df.columns) == ["param", "name", "value", "dphase_dP", "relative"]
    assert len(df) == 103 and df.iloc[0]["name"] == "P1"
    assert df["relative"].abs().is_monotonic_decreasing
    assert df.attrs["period"] == 24 and df.attrs["phase"] == pytest.approx(5.1636, abs=1e-4)


def _region_reads(df):
    # T 24 entrains at light 1, T 28 does not: one upper edge between them, to 0.5 h.
    assert list(df["side"]) == ["upper"] and 26 < df["T"].iloc[0] < 27.5
    grid = df.attrs["phase"]
    assert list(grid["T"]) == [24, 28] and list(grid["entrained"]) == [1, 0]
    assert grid["phase_zt"].iloc[0] == pytest.approx(5.1636, abs=1e-3)


def _jetlag_reads(df):
    assert list(df.columns) == ["phase_+6", "deviation_+6", "phase_-6", "deviation_-6"]
    assert list(df.attrs["summary"]["days_within_1h"]) == [2, 3]
    assert (df[["deviation_+6", "deviation_-6"]].iloc[-1].abs() < 0.25).all()


def _branch_reads(df):
    assert df.columns[0] == "P13" and df["P13"].iloc[-1] == 0.5
    assert df.attrs["end"] == "the parameter reached its target"
    assert (df["stable"] == 1).all()


def test_forced_continuation_equals_the_programs_branch(job_dir, tmp_path):
    df = vantik.Job.from_folder(job_dir).continuation(param="T", to=25, ds=1, forced=True)
    run_program([program("vantik"), "continue", str(job_dir), "--forced", "--param", "T",
                 "--to", "25", "--ds", "1", "--out", str(tmp_path)])
    pd.testing.assert_frame_equal(df, pd.read_csv(tmp_path / "branch.csv"), check_exact=True)
    assert df.columns[0] == "T" and df["T"].iloc[-1] == 25
    assert ((df["period"] - df["T"]).abs() <= 1e-8 * df["T"]).all()
    assert df.attrs["end"] == "the parameter reached its target"


# The branch is asked for by the parameter's name, the program by its number: the same branch.
@pytest.mark.parametrize("call, command, files, reads", [
    (lambda j: j.sensitivity(), ["sensitivity"], ["sensitivity.csv"], _sensitivity_reads),
    (lambda j: vantik.sensitivity(j, forced=True, column=1), ["sensitivity", "--forced"],
     ["sensitivity.csv"], _phase_sensitivity_reads),
    (lambda j: vantik.entrainment(j, T=(24, 28), light=1, T_step=4, precision=0.5, threads=2),
     ["entrainment", "--T", "24:28", "--light", "1", "--T-step", "4", "--precision", "0.5",
      "--threads", "2"], ["region.csv", "phase.csv"], _region_reads),
    (lambda j: j.jetlag(shifts=[6, -6], days=5),
     ["jetlag", "--shift", "6", "--shift", "-6", "--days", "5"],
     ["jetlag.csv", "jetlag-summary.csv"], _jetlag_reads),
    (lambda j: j.continuation(param=j.params.names()[12], to=0.5, ds=0.5),
     ["continue", "--param", "P13", "--to", "0.5", "--ds", "0.5"],
     ["branch.csv", "points.csv"], _branch_reads),
])
def test_maps_equal_the_programs_tables(job_dir, tmp_path, call, command, files, reads):
    before = snapshot(job_dir)
    df = call(vantik.Job.from_folder(job_dir))
    run_program([program("vantik"), command[0], str(job_dir), *command[1:], "--out",
                 str(tmp_path)])
    assert snapshot(job_dir) == before
    main = pd.read_csv(tmp_path / files[0])
    if "day" in main.columns:
        main = main.set_index("day")
    pd.testing.assert_frame_equal(df, main, check_exact=True)
    if len(files) > 1:
        extra = next(df.attrs[k] for k in ("summary", "points", "phase") if k in df.attrs)
        pd.testing.assert_frame_equal(extra, pd.read_csv(tmp_path / files[1]), check_exact=True)
    reads(df)


# A parameter name that is none is a KeyError, as job.params["Q3"] is; the rest vantik.Error.
@pytest.mark.parametrize("call, error, words", [
    (lambda j: j.continuation(param="Q3", to=0.3), KeyError, "names no parameter"),
    (lambda j: j.continuation(param="P13", to=j.params["P13"]), vantik.Error,
     "must head for another"),
    (lambda j: j.jetlag(shifts=[24]), vantik.Error, "leaves the schedule as it was"),
    (lambda j: j.jetlag(shifts=[6], days=0), vantik.Error, "1 to 120 days"),
    (lambda j: j.sensitivity(column=2), vantik.Error, "needs forced=True"),
    (lambda j: j.sensitivity(forced=True, column=24), vantik.Error,
     "output column 24, but the job records 23"),
    (lambda j: vantik.entrainment(j, photoperiod=(8, 16), light=(0, 2)), vantik.Error,
     "one light level"),
    (lambda j: vantik.entrainment(j, T=(20, 24, 28)), vantik.Error, r"T takes \(from, to\)"),
])
def test_maps_refuse_with_their_message(job_dir, call, error, words):
    with pytest.raises(error, match=words):
        call(vantik.Job.from_folder(job_dir))
