// The worker pool: runs jobs on several threads, each job on a context of its own with an equal
// share of the memory budget among the jobs that run at once, and hands every finished result to
// a call-back. A job that its share could not hold (a run refused or stopped by the memory
// budget) runs again alone with the whole budget, so a result never depends on the number of
// threads when the memory is there. Jobs are drawn one at a time, so a stream of any length runs
// in memory bounded by the pool, not by the stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/job.h"

namespace scan {

/// Returns the next job, or nothing at the end. Called on the worker threads, one at a time.
using NextJob = std::function<std::optional<driver::Job>()>;
/// Receives a finished job's result with its index (the order next() gave it out, from 0).
using JobDone = std::function<void(std::size_t index, driver::Result& result)>;
/// Runs one job with a share (0 to 1) of the memory a run alone may take, as driver::runJob.
using JobRunner =
    std::function<driver::Result(const driver::Job&, const std::atomic<bool>*, double share)>;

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
  /// The number of jobs next() will give when known (0 when not): no more threads start than
  /// there are jobs, and the memory is shared among those only.
  std::size_t jobCount = 0;
  /// Runs a job; empty for driver::runJob.
  JobRunner run;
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

/// The most worker threads a pool may be asked for here: 4 per core (at least 64), and no more
/// than the memory budget holds at the least share a job needs.
unsigned mostThreads();

/// Throws, saying why and what the machine gives, when `threads` is more than mostThreads().
void checkThreads(unsigned threads, const std::string& option);

/// Whether a result that is not a plain success came from the memory budget (its run refused
/// as not fitting or stopped with full tables), so that more memory would change it.
bool limitedByMemory(const driver::Result& r);

}  // namespace scan
