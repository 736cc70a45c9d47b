"""Light protocols: light-dark schedules to give a job (``job.schedule = ...``) or to write as
LD.txt. Every schedule starts at 0 and reaches ``hours`` (by default 2400 h, the length of the
example job's schedule), so a run of that length never runs past its last row."""

from __future__ import annotations

import numpy as np

from . import _core

_p = _core.protocols
DEFAULT_HOURS = 2400.0


class Schedule:
    """A step table: rows of a time (h) from which a light level holds, times ascending."""

    def __init__(self, rows):
        self.rows = np.asarray(rows, dtype=float).reshape(-1, 2)

    def light_at(self, t):
        """The light in force at time t (the last row at or before t)."""
        i = np.searchsorted(self.rows[:, 0], t, side="right") - 1
        return self.rows[max(i, 0), 1]

    @property
    def end(self):
        return float(self.rows[-1, 0])

    def dark_intervals(self, tmax=None, threshold=0.0):
        """The intervals (start, end) with light at or below threshold, up to tmax."""
        tmax = self.end if tmax is None else tmax
        out = []
        times = list(self.rows[:, 0]) + [max(tmax, self.end)]
        for (t0, level), t1 in zip(self.rows, times[1:]):
            if level <= threshold and t0 < tmax:
                t1 = min(t1, tmax)
                if out and out[-1][1] == t0:
                    out[-1] = (out[-1][0], t1)
                elif t1 > t0:
                    out.append((t0, t1))
        return out

    def with_pulses(self, *pulses):
        """This schedule with light pulses (start, hours, light) laid over it."""
        return Schedule(_p.pulses([tuple(r) for r in self.rows], [tuple(p) for p in pulses]))

    def text(self):
        """The schedule as LD.txt lines, as `vantik schedule` writes them."""
        return _p.text([tuple(map(float, r)) for r in self.rows])

    def __len__(self):
        return len(self.rows)

    def __repr__(self):
        return f"Schedule({len(self.rows)} rows to {self.end:g} h)"


def ld(T=24.0, photoperiod=12.0, light=1.0, dark=0.0, lights_on=0.0, hours=DEFAULT_HOURS):
    """A light-dark cycle of period T with `photoperiod` hours of light from each lights-on."""
    return Schedule(_p.ld(T, photoperiod, light, dark, lights_on, hours))


def constant(light=0.0, hours=DEFAULT_HOURS):
    """Constant light (or darkness at light 0)."""
    return Schedule(_p.constant(light, hours))


def skeleton(T=24.0, photoperiod=12.0, pulse_hours=1.0, light=1.0, dark=0.0, lights_on=0.0,
             hours=DEFAULT_HOURS):
    """A skeleton photoperiod: a pulse at the start and one at the end of each photoperiod."""
    return Schedule(_p.skeleton(T, photoperiod, light, dark, lights_on, pulse_hours, hours))


def jetlag(shift_h, shift_day, T=24.0, photoperiod=12.0, light=1.0, dark=0.0, lights_on=0.0,
           hours=DEFAULT_HOURS):
    """The cycle moved by shift_h hours from day shift_day on: advance positive, delay
    negative."""
    return Schedule(_p.jetlag(T, photoperiod, light, dark, lights_on, shift_h, shift_day, hours))


def shiftwork(shift_h=12.0, work_days=5, rest_days=2, first_day=0.0, T=24.0, photoperiod=12.0,
              light=1.0, dark=0.0, lights_on=0.0, hours=DEFAULT_HOURS):
    """Blocks of work_days days on the cycle moved by shift_h, then rest_days days on the
    cycle itself, from day first_day on."""
    return Schedule(_p.shiftwork(T, photoperiod, light, dark, lights_on, shift_h, work_days,
                                 rest_days, first_day, hours))


def pulses(base, *pulse_list):
    """The base schedule with light pulses (start, hours, light) laid over it."""
    return base.with_pulses(*pulse_list)
