"""The Python module against the programs: the same job gives the same numbers, scans the
same rows, analyses the same figures; failures raise vantik.Error with the programs' words."""

import io
import os
import pickle
import shutil
import signal
import threading
import time

import numpy as np
import pandas as pd
import pytest

import vantik
from conftest import program, run_program, snapshot


def file_program_run(folder, hours, settings_extra="digits=17\n"):
    """Runs vantik_03_b on a copy of the job; returns its times, outputs and light."""
    work = folder.parent / "file-run"
    shutil.copytree(folder, work)
    with open(work / "Settings.txt", "a") as f:
        f.write(settings_extra)
    run_program([program("vantik_03_b"), "clock", str(hours)], cwd=work)
    assert not (work / "ReturnMsg.txt").exists()
    t = np.loadtxt(work / "Time.txt")
    data = np.loadtxt(work / "Data.txt", ndmin=2)
    light = np.loadtxt(work / "LD.txt")
    return t, data, light


@pytest.mark.parametrize("edit", [None, ("P13", 0.5), ("v_s1", 1.5), ("S14", 2.0)])
def test_run_gives_the_file_programs_numbers_to_the_last_bit(job_dir, edit):
    job = vantik.Job.from_folder(job_dir)
    if edit:
        name, factor = edit
        quantities = job.states if name.startswith("S") else job.params
        quantities[name] *= factor
        # The file program gets the same change through the files.
        target = job_dir / ("States.txt" if name.startswith("S") else "Params.txt")
        values = [float(x) for x in target.read_text().split()]
        index = job.states._index(name) if name.startswith("S") else job.params._index(name)
        values[index - 1] *= factor
        target.write_text("".join(repr(v) + "\n" for v in values))
    before = snapshot(job_dir)
    res = job.run(tmax=72)
    assert snapshot(job_dir) == before
    t, data, light = file_program_run(job_dir, 72)
    df = res.to_pandas()
    assert res.status == "ok" and res.message == ""
    assert np.array_equal(df.index.to_numpy(), t)
    assert np.array_equal(df.drop(columns="light").to_numpy(), data)
    assert np.array_equal(df["light"].to_numpy(), light)
    assert list(df.columns[:3]) == ["light", "tx1", "tx2"] and df.columns[14] == "activator"


def test_quantities_by_number_and_by_name_are_one(job_dir):
    job = vantik.Job.from_folder(job_dir)
    for a, b in [("P13", "v_s3"), (13, "P13"), ("P1", "v_s1"), ("S14", "activator"),
                 ("S19", "repressor")]:
        q = job.states if str(a).startswith("S") or str(b).startswith("S") else job.params
        assert q[a] == q[b]
    job.params["v_s3"] = 0.25
    assert job.params["P13"] == 0.25
    copy = pickle.loads(pickle.dumps(job))
    assert copy.params["P13"] == 0.25 and copy.states.values.tolist() == job.states.values.tolist()
    job.settings["relt"] = 1e-7
    assert job.settings["relt"] == 1e-7
    (job_dir / "clock.names").write_text("S14 Bmal1\nP13 v_per\n")
    renamed = vantik.Job.from_folder(job_dir)
    assert renamed.params["v_per"] == renamed.params["P13"]
    assert "Bmal1" in renamed.output_columns and "activator" not in renamed.output_columns
    table = renamed.describe()
    assert table.loc["S14", "name"] == "Bmal1" and table.loc["P13", "name"] == "v_per"
    assert table.loc["P13", "value"] == renamed.params["P13"]
    assert table.loc["14", "value"] == 14 and np.isnan(table.loc["20", "value"])
    assert "before the light factor" in table.loc["P1", "role"]


@pytest.mark.parametrize("call, words", [
    (lambda d: vantik.Job.from_folder(d / "missing"), "missing"),
    (lambda d: vantik.Job.from_folder(d).params.__setitem__("P104", 1), "out of range"),
    (lambda d: vantik.Job.from_folder(d).settings.__setitem__("solver", "rk4"), "rk4"),
    (lambda d: vantik.Job.from_folder(d).run(), "tmax"),
])
def test_failures_raise_with_their_message(job_dir, call, words):
    with pytest.raises((vantik.Error, KeyError, IndexError)) as e:
        call(job_dir)
    assert words in str(e.value)


def test_a_job_folders_failure_has_the_programs_message(job_dir):
    (job_dir / "LD.txt").write_text("0 1\n12 0 5\n")
    with pytest.raises(vantik.Error) as e:
        vantik.Job.from_folder(job_dir)
    r = run_program([program("vantik"), "run", str(job_dir), "--tmax", "24", "--out",
                     str(job_dir.parent / "out")], check=False)
    assert r.returncode != 0
    assert str(e.value) in r.stderr


def test_a_run_that_fails_reports_its_message(job_dir):
    job = vantik.Job.from_folder(job_dir)
    job.schedule = [[0, 1, 2]]  # a row of two values is accepted; the run itself works
    job.params["P5"] = float("nan")
    res = job.run(tmax=24)
    assert res.status in ("failed", "early-stop") and res.message


def test_schedule_protocols_reach_their_end_and_the_run_follows_them(job_dir):
    job = vantik.Job.from_folder(job_dir)
    job.schedule = vantik.schedule.ld(T=20, photoperiod=6, light=2, hours=100)
    assert job.schedule.end == 100
    res = job.run(tmax=100)
    df = res.to_pandas()
    expected = [2.0 if (t % 20) < 6 else 0.0 for t in df.index]
    # Rows at a switch record the value of the latest evaluation, which may lie before it.
    off = np.abs(np.array(expected) - df["light"].to_numpy()) > 0
    assert off.sum() <= 2 * 100 / 20 * 2
    assert res.warning is None
    res_long = job.run(tmax=150)
    assert "last row is at 100 h" in res_long.warning
    assert vantik.rhythm(res_long).warning == res_long.warning


def read_csv_text(text):
    return pd.read_csv(io.StringIO(text))


@pytest.fixture
def design(tmp_path):
    rng = np.random.default_rng(19)
    n = 1000
    frame = pd.DataFrame({"P1": rng.uniform(0.9, 1.2, n), "activator_unused": 0})
    frame = frame.drop(columns="activator_unused")
    frame["relt"] = [1e-6 if k % 2 else 1e-7 for k in range(n)]
    path = tmp_path / "design.csv"
    frame.to_csv(path, index=False)
    return path


def test_scan_equals_the_programs_csv(job_dir, design, tmp_path, capfd):
    job = vantik.Job.from_folder(job_dir)
    df = vantik.scan(job, pd.read_csv(design), tmax=48, measures=["max", "tpeak"], jobs=2,
                     progress=True)
    assert "1000/1000 rows" in capfd.readouterr().err
    out = tmp_path / "cli.csv"
    run_program([program("vantik"), "scan", str(design), "--job", str(job_dir), "--tmax", "48",
                 "--out", str(out), "--measure", "max,tpeak", "--jobs", "2"])
    pd.testing.assert_frame_equal(df, pd.read_csv(out))
    assert (df["status"] == "ok").all() and len(df) == 1000


def test_a_design_may_name_its_quantities(job_dir):
    job = vantik.Job.from_folder(job_dir)
    numbered = pd.DataFrame({"P13": [0.4, 0.5], "S14": [1.0, 2.0], "relt": [1e-6, 1e-7]})
    named = numbered.rename(columns={"P13": "v_s3", "S14": "activator"})
    a = vantik.scan(job, numbered, tmax=24, jobs=1)
    b = vantik.scan(job, named, tmax=24, jobs=1)
    assert list(b.columns[1:4]) == ["v_s3", "activator", "relt"]
    pd.testing.assert_frame_equal(a, b.rename(columns={"v_s3": "P13", "activator": "S14"}))
    with pytest.raises(vantik.Error, match="^the design, header .* no such column"):
        vantik.scan(job, pd.DataFrame({"nothing": [1.0]}), tmax=24)


def test_scan_on_a_dask_cluster_equals_the_local_one(job_dir, design):
    distributed = pytest.importorskip("distributed")
    job = vantik.Job.from_folder(job_dir)
    job.params["P13"] *= 0.9  # the job travels as a value, not as its folder
    local = vantik.scan(job, pd.read_csv(design), tmax=48, measures="max", jobs=2)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        remote = vantik.scan(job, pd.read_csv(design), tmax=48, measures="max", jobs=1,
                             client=client, chunk_rows=250)
        # Protocol columns, and the warning about rows past the schedule gathered from the chunks.
        short = vantik.Job.from_folder(job_dir)
        short.schedule = [[0, 1], [12, 0], [24, 1]]
        frame = pd.concat([protocol_design()] * 2, ignore_index=True)
        with pytest.warns(RuntimeWarning):
            protocols_local = vantik.scan(short, frame, jobs=2)
        with pytest.warns(RuntimeWarning):
            protocols_remote = vantik.scan(short, frame, jobs=1, client=client, chunk_rows=4)
    pd.testing.assert_frame_equal(remote, local)
    pd.testing.assert_frame_equal(protocols_remote, protocols_local)
    assert protocols_remote.attrs["warning"] == protocols_local.attrs["warning"]
    assert protocols_local.attrs["warning"].startswith("2 of 12 rows")
    assert local.attrs["warning"] is None and remote.attrs["warning"] is None


def protocol_design():
    """Light protocols by their columns (empty cells keep the job's schedule), with rows that
    run past the 24 h schedule the job is given below."""
    nan = float("nan")
    return pd.DataFrame({
        "protocol": [None, "constant", None, "shiftwork", None, None],
        "T": [nan, nan, 23, nan, nan, nan],
        "photoperiod": [nan, nan, 8, nan, nan, nan],
        "light": [nan, 0, 2, nan, nan, nan],
        "shift_h": [nan, nan, nan, 8, -6, nan],
        "shift_day": [nan, nan, nan, 1, 1, nan],
        "work_days": [nan, nan, nan, 2, nan, nan],
        "pulse_start": [nan, nan, 14.5, nan, nan, 3],
        "pulse_hours": [nan, nan, 1, nan, nan, 1],
        "pulse_light": [nan, nan, 3, nan, nan, 2],
        "pulse2_start": [nan, nan, 30, nan, nan, nan],
        "pulse2_hours": [nan, nan, 2, nan, nan, nan],
        "pulse2_light": [nan, nan, 5, nan, nan, nan],
        "tmax": [30, 48, 48, 72, 48, 24],
    })


def test_scan_protocol_columns_equal_the_programs_csv_and_warn_past_the_schedule(job_dir,
                                                                                  tmp_path):
    (job_dir / "LD.txt").write_text("0 1\n12 0\n24 1\n")
    job = vantik.Job.from_folder(job_dir)
    with pytest.warns(RuntimeWarning, match="^1 of 6 rows run past") as caught:
        df = vantik.scan(job, protocol_design(), jobs=2)
    design = tmp_path / "protocols.csv"
    protocol_design().to_csv(design, index=False)
    out = tmp_path / "cli.csv"
    cli = run_program([program("vantik"), "scan", str(design), "--job", str(job_dir), "--out",
                       str(out), "--jobs", "2", "--quiet"])
    pd.testing.assert_frame_equal(df, pd.read_csv(out))
    assert (df["status"] == "ok").all()
    assert df["message"].notna().tolist() == [True] + [False] * 5
    assert "last row is at 24 h" in df.loc[0, "message"]
    assert df.attrs["warning"] == str(caught[0].message)
    assert cli.stderr == f"vantik: warning: {df.attrs['warning']}\n"
    # A protocol replaces the schedule: the protocol rows differ from the job's own.
    ends = df.filter(like="_end")
    assert not ends.iloc[1:5].eq(ends.iloc[0]).all(axis=1).any()


def test_ctrl_c_stops_a_scan_cleanly(job_dir, tmp_path):
    job = vantik.Job.from_folder(job_dir)
    design = pd.DataFrame({"P1": np.linspace(0.9, 1.2, 400)})
    timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        vantik.scan(job, design, tmax=2400, jobs=2)
    assert time.monotonic() - start < 20
    assert job.run(tmax=24).status == "ok"  # the module works on afterwards


def test_rhythm_orbit_and_prc_equal_the_programs(job_dir, tmp_path):
    job = vantik.Job.from_folder(job_dir)
    res = job.run(tmax=480)
    rh = vantik.rhythm(res)
    work = tmp_path / "result"
    shutil.copytree(job_dir, work)
    run_program([program("vantik_03_b"), "clock", "480"], cwd=work)
    cli = run_program([program("vantik"), "rhythm", str(work), "--out", str(tmp_path / "rh")]).stdout
    assert rh.table_tsv == cli
    assert rh.table_csv == (tmp_path / "rh" / "rhythm.csv").read_text()
    assert rh.columns.loc["tx1", "kind"] == "oscillating"
    assert abs(rh.columns.loc["tx1", "period"] - 24) < 0.05

    out = tmp_path / "orbit"
    orbit = job.orbit(free=True)
    run_program([program("vantik"), "orbit", str(job_dir), "--free", "--out", str(out)])
    assert orbit.summary_tsv == (out / "orbit-summary.tsv").read_text()
    assert orbit.summary_csv == (out / "orbit-summary.csv").read_text()
    assert orbit.columns_csv == (out / "orbit-columns.csv").read_text()
    assert orbit.period == pytest.approx(24.4999, abs=1e-3)
    assert orbit.table.shape[1] == 23 and orbit.table.columns[13] == "activator"

    prc = job.prc(phases=6, cycles=3, jobs=2)
    run_program([program("vantik"), "prc", str(job_dir), "--phases", "6", "--cycles", "3",
                 "--jobs", "2", "--out", str(out)])
    assert prc.table_tsv == (out / "prc.tsv").read_text()
    assert list(prc.curve.columns)[:3] == ["ct", "time_h", "iprc"] and len(prc.curve) == 6


@pytest.mark.parametrize("call, args", [
    (lambda: vantik.schedule.ld(T=23, photoperiod=8, light=2, hours=100),
     ["ld", "--T", "23", "--photoperiod", "8", "--light", "2", "--hours", "100"]),
    (lambda: vantik.schedule.constant(0, hours=50), ["constant", "--light", "0", "--hours", "50"]),
    (lambda: vantik.schedule.skeleton(pulse_hours=1.5, hours=96),
     ["skeleton", "--pulse-hours", "1.5", "--hours", "96"]),
    (lambda: vantik.schedule.jetlag(shift_h=-6, shift_day=2, hours=144),
     ["jetlag", "--shift-h", "-6", "--shift-day", "2", "--hours", "144"]),
    (lambda: vantik.schedule.shiftwork(shift_h=12, work_days=3, rest_days=2, hours=240),
     ["shiftwork", "--shift-h", "12", "--work-days", "3", "--rest-days", "2", "--hours", "240"]),
    (lambda: vantik.schedule.ld(hours=72).with_pulses((14.5, 1, 3), (30, 2, 5)),
     ["ld", "--hours", "72", "--pulse", "14.5,1,3", "--pulse", "30,2,5"]),
])
def test_schedules_equal_the_programs(call, args):
    cli = run_program([program("vantik"), "schedule"] + args).stdout
    assert call().text() == cli
