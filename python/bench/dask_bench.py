"""A scan on a Dask LocalCluster of two worker processes (one thread each) against the local
pool on two threads, the same design, in one run; prints both rates and their ratio.

    PYTHONPATH=build/release/python /usr/bin/python3 python/bench/dask_bench.py [ROWS] [CHUNK]
"""

import pathlib
import sys
import time

import numpy as np
import pandas as pd

import vantik

ROOT = pathlib.Path(__file__).resolve().parents[2]


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    chunk = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    from distributed import Client, LocalCluster

    job = vantik.Job.from_folder(ROOT / "tests" / "data" / "clock")
    design = pd.DataFrame({"P1": np.linspace(0.9, 1.2, rows)})
    start = time.perf_counter()
    local = vantik.scan(job, design, tmax=240, measures="max", jobs=2)
    t_local = time.perf_counter() - start
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.submit(lambda: 0).result()  # the workers are up
        start = time.perf_counter()
        remote = vantik.scan(job, design, tmax=240, measures="max", jobs=1, client=client,
                             chunk_rows=chunk)
        t_dask = time.perf_counter() - start
    pd.testing.assert_frame_equal(local, remote)
    print(f"local pool, 2 threads: {rows / t_local:.1f} jobs/s")
    print(f"Dask, 2 worker processes, chunks of {chunk}: {rows / t_dask:.1f} jobs/s")
    print(f"ratio Dask / local: {t_local / t_dask:.3f}")


if __name__ == "__main__":
    main()
