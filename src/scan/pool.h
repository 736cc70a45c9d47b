// The worker pool: runs jobs on several threads, each job on a context of its own with an equal
// share of the memory budget, and hands every finished result to a call-back. Jobs are drawn one at
// a time, so a stream of any length runs in memory bounded by the pool, not by the stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "driver/job.h"

namespace scan {

/// Returns the next job, or nothing at the end. Called on the worker threads, one at a time.
using NextJob = std::function<std::optional<driver::Job>()>;
/// Receives a finished job's result with its index (the order next() gave it out, from 0).
using JobDone = std::function<void(std::size_t index, driver::Result& result)>;

struct PoolOptions {
  unsigned threads = 0;  ///< worker threads; 0 for every core of the machine
  /// The most jobs given out past the lowest one not yet done, so a consumer that puts
  /// results back in order buffers a bounded number; 0 for 16 per thread.
  std::size_t maxAhead = 0;
  /// When it becomes true, no further job starts, running jobs stop at their next output point
  /// and their results are dropped.
  const std::atomic<bool>* cancel = nullptr;
  /// Called on the worker thread right after a job ran, several at once (per-job work such as
  /// writing its files or summarising it, outside the pool's lock).
  JobDone afterRun;
};

/// Runs every job next() gives, calling done for each on the worker that ran it; the calls of
/// done never overlap. An exception thrown by next, done or afterRun stops the pool (no new
/// job starts) and is thrown again here once every worker has ended.
void runPool(const NextJob& next, const JobDone& done, const PoolOptions& options = {});

/// Runs a list of jobs; index is the job's place in the list.
void runPool(const std::vector<driver::Job>& jobs, const JobDone& done,
             const PoolOptions& options = {});

/// The number of worker threads "every core" means on this machine (at least 1).
unsigned coreCount();

}  // namespace scan
