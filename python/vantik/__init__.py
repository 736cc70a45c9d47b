"""The circadian-clock simulator in Python: jobs as values, runs as DataFrames, scans on this
machine's cores or a Dask cluster, periodic orbits, phase response curves and rhythm measures,
over the same library as the ``vantik`` program (and the same numbers).

    job = vantik.Job.from_folder("examples/clock")      # the folder is only read
    job.params["P13"] *= 0.5                            # or job.params["v_s3"]
    job.schedule = vantik.schedule.ld(T=24, photoperiod=12, light=1)
    res = job.run(tmax=240)
    df = res.to_pandas()                                # indexed by time, named columns
"""

from __future__ import annotations

import io
import math
import os
import re
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

from . import _core
from . import schedule
from ._core import Error

__version__ = _core.__version__
__all__ = ["Job", "Error", "scan", "rhythm", "sensitivity", "entrainment", "schedule",
           "RunResult", "OrbitResult", "PrcResult", "RhythmResult"]


class _Quantities:
    """The parameters or initial states of a job, by number (P13, S4, or 13) or by name."""

    def __init__(self, job, kind):
        self._job = job
        self._kind = kind

    def _index(self, key):
        core = self._job._core
        if isinstance(key, (int, np.integer)):
            key = str(int(key))
        if not isinstance(key, str):
            raise KeyError(key)
        return core._param_index(key) if self._kind == "param" else core._state_index(key)

    def __getitem__(self, key):
        core = self._job._core
        k = self._index(key)
        return core._get_param(k) if self._kind == "param" else core._get_state(k)

    def __setitem__(self, key, value):
        core = self._job._core
        k = self._index(key)
        if self._kind == "param":
            core._set_param(k, float(value))
        else:
            core._set_state(k, float(value))

    def __len__(self):
        core = self._job._core
        return core._param_count() if self._kind == "param" else core._state_count()

    def names(self):
        core = self._job._core
        name = core._param_name if self._kind == "param" else core._state_name
        return [name(k) for k in range(1, len(self) + 1)]

    def keys(self):
        return self.names()

    def __iter__(self):
        return iter(self.names())

    @property
    def values(self):
        return np.array([self[k] for k in range(1, len(self) + 1)])

    def to_series(self):
        """The values as a Series indexed by name (numbered P1.../S1... as a second level)."""
        prefix = "P" if self._kind == "param" else "S"
        index = pd.MultiIndex.from_arrays(
            [[f"{prefix}{k}" for k in range(1, len(self) + 1)], self.names()],
            names=["id", "name"])
        return pd.Series(self.values, index=index)

    def __repr__(self):
        return repr(self.to_series())


class _Settings:
    """The run settings (Settings.txt keys); assignment is checked as a scan's design cell."""

    def __init__(self, job):
        self._job = job

    def __getitem__(self, key):
        return self._job._core._settings()[key]

    def __setitem__(self, key, value):
        text = value if isinstance(value, str) else repr(float(value))
        self._job._core._set_setting(key, text)

    def to_dict(self):
        return dict(self._job._core._settings())

    def __repr__(self):
        return repr(self.to_dict())


def _job_from_files(files, tmax, folder):
    return Job(_core.Job._from_files(files, tmax, folder))


class Job:
    """A job: everything a job folder holds, as a value. Changing it changes no file."""

    def __init__(self, core):
        self._core = core

    @classmethod
    def from_folder(cls, folder, model="", tmax=None):
        """Reads a job folder without changing or deleting anything in it."""
        return cls(_core.Job._from_folder(os.fspath(folder), model,
                                          math.nan if tmax is None else float(tmax)))

    def copy(self):
        return Job(self._core._copy())

    def __reduce__(self):
        return (_job_from_files, (self._core._files(), self._core.tmax, self._core.folder))

    @property
    def params(self):
        return _Quantities(self, "param")

    @property
    def states(self):
        return _Quantities(self, "state")

    @property
    def settings(self):
        return _Settings(self)

    @property
    def model(self):
        return self._core.model

    @property
    def folder(self):
        return self._core.folder

    @property
    def output_codes(self):
        return list(self._core.output_codes)

    @property
    def output_columns(self):
        """The named columns of the run's outputs, one per output code."""
        return list(self._core._output_columns())

    @property
    def tmax(self):
        return self._core.tmax

    @tmax.setter
    def tmax(self, hours):
        self._core.tmax = float(hours)

    @property
    def schedule(self):
        rows = np.asarray(self._core._schedule(), dtype=float)
        return schedule.Schedule(rows[:, :2]) if rows.ndim == 2 and rows.shape[1] >= 2 else None

    @schedule.setter
    def schedule(self, value):
        rows = value.rows if isinstance(value, schedule.Schedule) else np.asarray(value, float)
        self._core._set_schedule([list(map(float, r)) for r in rows])

    def _with_tmax(self, tmax):
        if tmax is not None:
            self.tmax = tmax
        if not (self.tmax > 0):
            raise Error("Give the simulated hours: job.run(tmax=H) or job.tmax = H.")

    def run(self, tmax=None):
        """Runs the job (on a context of its own, without the interpreter's lock)."""
        self._with_tmax(tmax)
        return RunResult(self._core._run(), self.schedule)

    def _analysis_kw(self, light, transient, method, relt, abst, bvp_relt, samples, marker):
        return dict(light=float(light), transient=int(transient), method=method,
                    relt=float(relt), abst=float(abst), bvp_relt=float(bvp_relt),
                    samples=int(samples), marker=int(marker))

    def orbit(self, free=False, light=0.0, transient=30, method="", relt=1e-10, abst=1e-12,
              bvp_relt=1e-8, samples=2400, marker=1):
        """The free-running orbit (free=True, constant light `light`) or the orbit entrained by
        the job's schedule, as `vantik orbit` finds it."""
        d = self._core._orbit(free=bool(free), **self._analysis_kw(
            light, transient, method, relt, abst, bvp_relt, samples, marker))
        return OrbitResult(d, self.output_columns)

    def prc(self, pulse_hours=1.0, pulse_light=1.0, phases=24, cycles=10, jobs=0, light=0.0,
            transient=30, method="", relt=1e-10, abst=1e-12, bvp_relt=1e-8, samples=2400,
            marker=1):
        """The phase response of the free-running orbit to light pulses, as `vantik prc`."""
        d = self._core._prc(pulse_hours=float(pulse_hours), pulse_light=float(pulse_light),
                            phases=int(phases), cycles=int(cycles), jobs=int(jobs),
                            **self._analysis_kw(light, transient, method, relt, abst, bvp_relt,
                                                samples, marker))
        return PrcResult(d, self.output_columns)

    def sensitivity(self, light=0.0, transient=30, method="", relt=1e-10, abst=1e-12,
                    bvp_relt=1e-8, samples=2400, marker=1, forced=False, column=None):
        """The free-running period's sensitivity to every parameter, as `vantik sensitivity`:
        a DataFrame of sensitivity.csv (param, name, value, dT_dP, relative), strongest first;
        attrs hold the period and the adjoint's |Z.f - 1|.

        forced=True: the sensitivity of the phase of entrainment (ZT of the peak of output
        `column`, from 1, by default `marker`) on the orbit the job's schedule entrains, as
        `vantik sensitivity --forced`: param, name, value, dphase_dP (h per unit), relative
        (h per relative change); attrs hold the schedule's period and the phase."""
        if column is not None:
            if not forced:
                raise Error("column= names the output whose peak is the phase: it needs "
                            "forced=True.")
            marker = column
        d = _core._sensitivity(self._core, forced=bool(forced), **self._analysis_kw(
            light, transient, method, relt, abst, bvp_relt, samples, marker))
        df = pd.read_csv(io.StringIO(d["csv"]))
        if forced:
            df.attrs.update(period=d["period"], phase=d["phase"])
        else:
            df.attrs.update(period=d["period"], norm_error=d["norm_error"])
        return df

    def entrainment(self, T=(20, 28), light=None, photoperiod=None, T_step=1.0, levels=5,
                    light_fraction=None, precision=0.01, column=1, threads=0, transient=30,
                    method="", relt=1e-10, abst=1e-12, samples=240):
        """The region of 1:1 entrainment in the plane of the schedule's period T and its light
        level (light=(from, to), by default (0, 2)) or its photoperiod (photoperiod=(from, to),
        h; light then the one light level, by default the job's brightest), as
        `vantik entrainment`: a DataFrame of region.csv (the edges: one row per edge point, its
        level, T, kind and bracket); attrs["phase"] holds phase.csv (the grid of classified
        runs with the phase of entrainment, ZT of output `column`'s peak) and attrs the
        schedules' fixed parts (light, light_fraction, dark). T, light and photoperiod take a
        pair or one number."""
        def ends(value, name):
            v = np.atleast_1d(np.asarray(value, dtype=float))
            if v.ndim != 1 or len(v) not in (1, 2):
                raise Error(f"{name} takes (from, to) or one number, not {value!r}.")
            return float(v[0]), float(v[-1])

        t_from, t_to = ends(T, "T")
        if photoperiod is not None:
            level_from, level_to = ends(photoperiod, "photoperiod")
            one = math.nan
            if light is not None:
                a, b = ends(light, "light")
                if a != b:
                    raise Error("With photoperiod=, light= takes one light level.")
                one = a
        else:
            level_from, level_to = ends((0, 2) if light is None else light, "light")
            one = math.nan
        d = _core._entrainment(
            self._core, t_from=t_from, t_to=t_to, t_step=float(T_step), level_from=level_from,
            level_to=level_to, levels=int(levels), photoperiod=photoperiod is not None,
            light=one, light_fraction=math.nan if light_fraction is None else float(light_fraction),
            column=int(column), precision=float(precision), threads=int(threads),
            transient=int(transient), method=method, relt=float(relt), abst=float(abst),
            samples=int(samples))
        df = pd.read_csv(io.StringIO(d["region_csv"]))
        df.attrs.update(phase=pd.read_csv(io.StringIO(d["phase_csv"])), light=d["light"],
                        light_fraction=d["light_fraction"], dark=d["dark"])
        return df

    def jetlag(self, shifts=(6, -6), days=30, column=1, transient=30, method="", relt=1e-10,
               abst=1e-12, bvp_relt=1e-8, samples=2400, marker=1):
        """Re-entrainment after each shift of the schedule (hours, positive an advance), as
        `vantik jetlag`: a DataFrame of jetlag.csv indexed by day (phase_<shift>,
        deviation_<shift>); attrs hold the summary (a DataFrame of jetlag-summary.csv), the
        entrained phase and the schedule's period."""
        d = _core._jetlag(self._core, shifts=[float(x) for x in shifts], days=int(days),
                          column=int(column), **self._analysis_kw(
                              0.0, transient, method, relt, abst, bvp_relt, samples, marker))
        df = pd.read_csv(io.StringIO(d["csv"])).set_index("day")
        df.attrs.update(summary=pd.read_csv(io.StringIO(d["summary_csv"])),
                        entrained_phase=d["entrained_phase"], period=d["period"])
        return df

    def continuation(self, param, to, steps=100, ds=0.1, ds_max=2.0, light=0.0, transient=30,
                     method="", relt=1e-10, abst=1e-12, bvp_relt=1e-8, samples=2400, marker=1,
                     forced=False):
        """The free-running orbit continued in `param` (P<k>, a parameter's name, or "light")
        towards `to`, as `vantik continue`: a DataFrame of branch.csv, one row per point;
        attrs hold the bifurcations (a DataFrame of points.csv) and why the branch ends.
        forced=True: the orbit entrained by the job's schedule (`vantik continue --forced`),
        also in "T" (the schedule's period) or "photoperiod"."""
        d = _core._continuation(self._core, param=str(param), to=float(to), steps=int(steps),
                                ds=float(ds), ds_max=float(ds_max), forced=bool(forced),
                                **self._analysis_kw(light, transient, method, relt, abst,
                                                    bvp_relt, samples, marker))
        df = pd.read_csv(io.StringIO(d["csv"]))
        df.attrs.update(points=pd.read_csv(io.StringIO(d["points_csv"])), end=d["end"])
        return df

    def describe(self):
        """Every state, parameter and output code: its id, name, role, and the job's value
        (for an output code, the column that records it, NaN when none does)."""
        return pd.DataFrame(self._core._describe(),
                            columns=["kind", "id", "name", "value", "role"]).set_index("id")

    def __repr__(self):
        return (f"Job(model={self.model!r}, folder={self.folder!r}, tmax={self.tmax}, "
                f"{len(self.params)} parameters, {len(self.states)} states, "
                f"outputs {self.output_columns})")


class RunResult:
    """A run's outcome (status, message) and its recorded outputs."""

    def __init__(self, core, sched=None):
        self._core = core
        self.schedule = sched

    status = property(lambda self: self._core.status)
    message = property(lambda self: self._core.message)
    rows = property(lambda self: self._core.rows)
    t_end = property(lambda self: self._core.t_end)
    columns = property(lambda self: list(self._core.columns))
    codes = property(lambda self: list(self._core.codes))
    warning = property(lambda self: self._core.warning)
    final_state = property(lambda self: np.array(self._core.final_state))
    time = property(lambda self: self._core.time)
    light = property(lambda self: self._core.light)
    data = property(lambda self: self._core.data)

    @property
    def ok(self):
        return self.status == "ok"

    def to_pandas(self, light=True):
        """A DataFrame indexed by time: the light (when the job had a schedule), then one named
        column per output code."""
        df = pd.DataFrame(self.data, columns=self.columns, copy=False)
        if light and self.light is not None:
            df.insert(0, "light", self.light)
        df.index = pd.Index(self.time, name="time")
        return df

    def write_result_files(self, folder):
        """Writes the result files the file program leaves (Time.txt, Data.txt, ...)."""
        os.makedirs(folder, exist_ok=True)
        self._core._write_result_files(os.fspath(folder))

    def __repr__(self):
        msg = f": {self.message}" if self.message else ""
        return f"RunResult({self.status}{msg}, {self.rows} rows to {self.t_end:g} h)"


class OrbitResult:
    """A periodic orbit: period, multipliers, per-column measures and the orbit's table."""

    def __init__(self, d, columns):
        self.free = d["free"]
        self.light = d["light"]
        self.period = d["period"]
        self.period_error = d["period_error"]
        self.period_shooting = d["period_shooting"]
        self.mesh_points = d["mesh_points"]
        self.start = d["start"]
        self.multipliers = np.array(d["multipliers"], dtype=complex)
        self.trivial_distance = d["trivial_distance"]
        self.columns = pd.DataFrame(d["columns"]).set_index("column")
        self.table = pd.DataFrame(np.array(d["outputs"]).reshape(len(d["times"]), -1),
                                  columns=columns[:len(d["outputs"][0])] if d["outputs"] else [],
                                  index=pd.Index(d["times"], name="time"))
        self.summary_tsv = d.get("summary_tsv", "")
        self.summary_csv = d.get("summary_csv", "")  # orbit-summary.csv: one row, named fields
        self.columns_csv = d.get("columns_csv", "")  # orbit-columns.csv: one row per column

    def __repr__(self):
        kind = f"free-running at light {self.light:g}" if self.free else "entrained"
        return f"OrbitResult({kind}, period {self.period:.6f} h)"


class PrcResult:
    """Phase response curves: the iPRC and the simulated pulses, one row per phase."""

    def __init__(self, d, columns):
        self.orbit = OrbitResult(d["orbit"], columns)
        self.type = d["type"]
        self.norm_error = d["norm_error"]
        self.periodic_error = d["periodic_error"]
        self.curve = pd.DataFrame(d["points"], columns=["ct", "time_h", "iprc", "iprc_shift_h",
                                                        "direct_shift_h", "new_phase_ct"])
        self.table_tsv = d["table_tsv"]

    def __repr__(self):
        return f"PrcResult(type {self.type}, {len(self.curve)} phases)"


class RhythmResult:
    """Rhythm measures per output column of a run."""

    def __init__(self, d, warning=None):
        self.warning = warning  # the run lasted past its schedule's last row
        self.light_period = d["light_period"]
        self.lights_on = list(d["lights_on"])
        self.columns = pd.DataFrame(d["columns"]).set_index("column")
        self.table_tsv = d["table_tsv"]
        self.table_csv = d["table_csv"]  # rhythm.csv: one row per column, NaN for missing

    def __repr__(self):
        return f"RhythmResult({len(self.columns)} columns)"


def sensitivity(job, forced=False, **kwargs):
    """job.sensitivity(forced=..., ...): the period's, or (forced=True) the phase of
    entrainment's, sensitivities to every parameter as a DataFrame."""
    return job.sensitivity(forced=forced, **kwargs)


def entrainment(job, T=(20, 28), light=None, **kwargs):
    """job.entrainment(T=..., light=..., ...): the region of 1:1 entrainment's edges as a
    DataFrame, the phase grid in its attrs["phase"]."""
    return job.entrainment(T=T, light=light, **kwargs)


def rhythm(res, last_cycles=5, tolerance=0.05):
    """The rhythm of each output column of a run, as `vantik rhythm` measures a finished run."""
    return RhythmResult(res._core._rhythm(int(last_cycles), float(tolerance)), res.warning)


_DESIGN_KEYS = {"tmax", "solver", "relt", "abst", "maxStep", "refine", "NMax", "envFile",
                "breakpoints", "digits", "pulse_start", "pulse_hours", "pulse_light",
                # a light protocol built for the row in place of the job's schedule
                "protocol", "T", "photoperiod", "light", "dark", "lights_on", "skeleton_hours",
                "shift_h", "shift_day", "work_days", "rest_days"}
_PULSE_COLUMN = re.compile(r"pulse[1-9][0-9]*_(start|hours|light)")


def _numbered_design(job, frame):
    """The design with named columns (v_s3, activator) under their numbered forms (P13, S14),
    which a design's header takes, and the map back."""
    renames = {}
    for col in frame.columns:
        name = str(col)
        if (name in _DESIGN_KEYS or _PULSE_COLUMN.fullmatch(name)
                or (name[:1] in "PS" and name[1:].isdigit())):
            continue
        for kind, find in (("P", job._core._param_index), ("S", job._core._state_index)):
            try:
                renames[col] = f"{kind}{find(name)}"
                break
            except (KeyError, IndexError, Error):
                continue
    if not renames:
        return frame, {}
    taken = set(map(str, frame.columns)) - set(renames)
    clash = [n for n in renames.values() if n in taken]
    if clash or len(set(renames.values())) < len(renames):
        raise Error(f"The design names one quantity twice ({sorted(renames.values())}).")
    return frame.rename(columns=renames), {v: k for k, v in renames.items()}


def _design_text(design):
    if isinstance(design, (str, os.PathLike)):
        with open(design, encoding="utf-8") as f:
            return f.read()
    return design.to_csv(index=False)


class _Progress:
    """Rows done of a scan, counted from its output file, on one line of standard error (in a
    notebook, below the cell)."""

    def __init__(self, out_file, rows):
        self.out_file = out_file
        self.rows = rows
        self.offset = 0
        self.lines = 0
        self.start = time.monotonic()

    def __call__(self):
        try:
            with open(self.out_file, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return
        self.offset += len(chunk)
        self.lines += chunk.count(b"\n")
        done = max(self.lines - 1, 0)  # the header
        width = 30
        filled = width * done // max(self.rows, 1)
        rate = done / max(time.monotonic() - self.start, 1e-9)
        sys.stderr.write(f"\rscan [{'#' * filled}{'.' * (width - filled)}] {done}/{self.rows}"
                         f" rows, {rate:.0f}/s")
        if done >= self.rows:
            sys.stderr.write("\n")
        sys.stderr.flush()


def _scan_text(files, tmax_job, design_text, tmax, measures, jobs, first_row, progress=False):
    """Runs one design (CSV text) on a job given as its files; returns the output's CSV text
    and the scan's summary."""
    job = _core.Job._from_files(files, tmax_job, "")
    with tempfile.TemporaryDirectory(prefix="vantik-scan-") as d:
        design_file = os.path.join(d, "design.csv")
        out_file = os.path.join(d, "out.csv")
        with open(design_file, "w", encoding="utf-8") as f:
            f.write(design_text)
        rows = max(design_text.count("\n") - 1, 0)
        tick = _Progress(out_file, rows) if progress else None
        try:
            summary = _core._scan(job, design_file, out_file, tmax, measures, jobs, first_row,
                                  tick)
        except Error as e:  # the scratch file's name means nothing to the caller
            raise Error(str(e).replace(design_file, "the design")) from None
        with open(out_file, encoding="utf-8") as f:
            return f.read(), summary


def _with_warning(frame, summaries):
    """The scan's DataFrame with the warning about rows that run past their schedule's last row
    (also issued as a RuntimeWarning) in frame.attrs["warning"]; None when there is none."""
    past = sum(s["past_schedule"] for s in summaries)
    first = next((s for s in summaries if s["past_schedule"] > 0), None)
    text = None
    if first is not None:
        text = _core._past_schedule_warning(past, sum(s["rows"] for s in summaries),
                                            first["first_past_row"], first["first_past_note"])
        warnings.warn(text, RuntimeWarning, stacklevel=3)
    frame.attrs["warning"] = text
    return frame


def scan(job, design, tmax=None, measures=(), jobs=0, client=None, chunk_rows=1000,
         progress=False):
    """Runs every row of a design (a DataFrame or a CSV file: columns P<k>, S<k>, tmax, a
    Settings.txt key, a light protocol's (protocol, T, photoperiod, light, dark, lights_on,
    skeleton_hours, shift_h, shift_day, work_days, rest_days), pulses' (pulse_start,
    pulse_hours, pulse_light, pulse2_start, ...); a DataFrame may also name parameters and
    states, v_s3 or activator) on the job, as `vantik scan` does, and returns its output as a
    DataFrame (the same columns and numbers as the CSV file). Rows that run past the last row
    of their schedule say so in their message, and the DataFrame's attrs["warning"] too (None
    otherwise), which is also issued as a RuntimeWarning.

    Locally the rows run on `jobs` threads (every core at 0); with a dask.distributed `client`
    the design goes to the cluster in chunks of `chunk_rows` rows, and the chunks' rows are
    gathered in design order. Ctrl-C stops a local scan at once (KeyboardInterrupt).
    progress=True shows the rows done on standard error (below the cell in a notebook)."""
    measures = measures if isinstance(measures, str) else ",".join(map(str, measures))
    tmax = None if tmax is None else float(tmax)
    files = job._core._files()
    tjob = job.tmax
    back = {}
    if isinstance(design, pd.DataFrame):
        design, back = _numbered_design(job, design)
    if client is None:
        text, summary = _scan_text(files, tjob, _design_text(design), tmax, measures, int(jobs), 1,
                                   bool(progress))
        return _with_warning(pd.read_csv(io.StringIO(text)).rename(columns=back), [summary])
    frame = pd.read_csv(design) if isinstance(design, (str, os.PathLike)) else design
    frame = frame.reset_index(drop=True)
    starts = list(range(0, len(frame), int(chunk_rows)))
    chunks = [frame.iloc[s:s + int(chunk_rows)].to_csv(index=False) for s in starts]
    futures = client.map(_scan_text, [files] * len(chunks), [tjob] * len(chunks), chunks,
                         [tmax] * len(chunks), [measures] * len(chunks),
                         [int(jobs)] * len(chunks), [s + 1 for s in starts], pure=False)
    results = client.gather(futures)
    if not results:
        text, summary = _scan_text(files, tjob, _design_text(frame), tmax, measures, int(jobs), 1)
        return _with_warning(pd.read_csv(io.StringIO(text)), [summary])
    texts = [t for t, _ in results]
    header = texts[0].split("\n", 1)[0]
    body = "".join(t.split("\n", 1)[1] for t in texts)
    frame = pd.read_csv(io.StringIO(header + "\n" + body)).rename(columns=back)
    return _with_warning(frame, [s for _, s in results])
