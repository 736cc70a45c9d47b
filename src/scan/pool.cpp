// The worker pool.
#include "scan/pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "context/memory_budget.h"

namespace scan {

namespace {

class Pool {
 public:
  Pool(const NextJob& next, const JobDone& done, const PoolOptions& o)
      : m_next(next), m_done(done), m_o(o) {
    m_threads = o.threads > 0 ? o.threads : coreCount();
    m_maxAhead = o.maxAhead > 0 ? o.maxAhead : 16 * static_cast<std::size_t>(m_threads);
    if (o.jobCount > 0 && o.jobCount < m_threads) m_threads = static_cast<unsigned>(o.jobCount);
  }

  void run() {
    std::vector<std::thread> workers;
    try {
      workers.reserve(m_threads);
      for (unsigned k = 0; k < m_threads; ++k) workers.emplace_back([this] { work(); });
    } catch (const std::exception& e) {
      // The threads started must end before the vector goes, or the program would abort.
      fail(std::make_exception_ptr(std::runtime_error(
          "Cannot start worker thread " + std::to_string(workers.size() + 1) + " of " +
          std::to_string(m_threads) + ": " + e.what() + ". Ask for fewer (--jobs).")));
    }
    for (auto& w : workers) w.join();
    if (m_error) std::rethrow_exception(m_error);
  }

 private:
  bool cancelled() const { return m_o.cancel && m_o.cancel->load(std::memory_order_relaxed); }

  void fail(const std::exception_ptr& e) {
    std::lock_guard lock(m_mutex);
    if (!m_error) m_error = e;
    m_stop = true;
    m_cv.notify_all();
  }

  void work() {
    for (;;) {
      std::optional<driver::Job> job;
      std::size_t index = 0;
      {
        std::unique_lock lock(m_mutex);
        // The cancel flag is set from outside without a notification: look again now and then.
        while (!(m_stop || m_exhausted || cancelled() || m_issued - m_lowest < m_maxAhead)) {
          m_cv.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (m_stop || m_exhausted || cancelled()) return;
        try {
          job = m_next();
        } catch (...) {
          m_error = std::current_exception();
          m_stop = true;
          m_cv.notify_all();
          return;
        }
        if (!job) {
          m_exhausted = true;
          m_cv.notify_all();
          return;
        }
        index = m_issued++;
      }
      std::optional<driver::Result> ran = runShared(*job);
      if (!ran) return;  // cancelled while waiting for a job running alone
      driver::Result result = std::move(*ran);
      job.reset();
      try {
        if (cancelled()) return;
        if (m_o.afterRun) m_o.afterRun(index, result);
        {
          std::lock_guard doneLock(m_doneMutex);
          if (cancelled()) return;
          m_done(index, result);
        }
      } catch (...) {
        fail(std::current_exception());
        return;
      }
      std::lock_guard lock(m_mutex);
      m_finished.insert(index);
      while (!m_finished.empty() && *m_finished.begin() == m_lowest) {
        m_finished.erase(m_finished.begin());
        ++m_lowest;
      }
      m_cv.notify_all();
    }
  }

  driver::Result runOnce(const driver::Job& job, double share) {
    return m_o.run ? m_o.run(job, m_o.cancel, share) : driver::runJob(job, m_o.cancel, share);
  }

  // Waits until pred holds (under m_gateMutex), looking at the cancel flag now and then; false
  // when cancelled or stopped first.
  template <class Pred>
  bool gateWait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) {
      if (cancelled() || stopping()) return false;
      m_gateCv.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
  }

  bool stopping() {
    std::lock_guard lock(m_mutex);
    return m_stop;
  }

  // Runs a job with its share of the memory among the threads; a result the share limited runs
  // again alone, once every other job has ended and while no other starts.
  std::optional<driver::Result> runShared(const driver::Job& job) {
    {
      std::unique_lock lock(m_gateMutex);
      if (!gateWait(lock, [&] { return !m_alone && m_waitingAlone == 0; })) return std::nullopt;
      ++m_running;
    }
    const double share = 1.0 / m_threads;
    driver::Result r = runOnce(job, share);
    {
      std::lock_guard lock(m_gateMutex);
      --m_running;
      m_gateCv.notify_all();
    }
    if (share >= 1 || !limitedByMemory(r) || cancelled()) return r;
    {
      std::unique_lock lock(m_gateMutex);
      ++m_waitingAlone;
      const bool go = gateWait(lock, [&] { return !m_alone && m_running == 0; });
      --m_waitingAlone;
      if (!go) {
        m_gateCv.notify_all();
        return std::nullopt;
      }
      m_alone = true;
    }
    r = runOnce(job, 1.0);
    std::lock_guard lock(m_gateMutex);
    m_alone = false;
    m_gateCv.notify_all();
    return r;
  }

  const NextJob& m_next;
  const JobDone& m_done;
  const PoolOptions& m_o;
  unsigned m_threads = 1;
  std::size_t m_maxAhead = 1;

  std::mutex m_mutex;  // guards everything below and the calls of next
  std::condition_variable m_cv;
  std::size_t m_issued = 0;
  std::size_t m_lowest = 0;          // every index below it is done
  std::set<std::size_t> m_finished;  // done indices above m_lowest
  bool m_exhausted = false;
  bool m_stop = false;
  std::exception_ptr m_error;
  std::mutex m_doneMutex;  // keeps the calls of done apart

  std::mutex m_gateMutex;  // guards the three below: who runs beside whom
  std::condition_variable m_gateCv;
  unsigned m_running = 0;       // jobs running on their share
  unsigned m_waitingAlone = 0;  // jobs waiting to run again alone (no new one starts meanwhile)
  bool m_alone = false;         // a job runs alone
};

}  // namespace

void runPool(const NextJob& next, const JobDone& done, const PoolOptions& options) {
  Pool(next, done, options).run();
}

void runPool(const std::vector<driver::Job>& jobs, const JobDone& done,
             const PoolOptions& options) {
  if (jobs.empty()) return;
  PoolOptions o = options;
  o.jobCount = jobs.size();
  std::size_t k = 0;
  const NextJob next = [&]() -> std::optional<driver::Job> {
    if (k == jobs.size()) return std::nullopt;
    return jobs[k++];
  };
  runPool(next, done, o);
}

unsigned coreCount() {
  // The cores this process may run on (a batch system may give it fewer than the machine has).
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {

// The least memory share a job is given: room for about 20000 rows of 25 values, a day of
// output of a small model many times over. More threads than the budget holds at that share
// would only turn rows into failures.
constexpr std::uint64_t kLeastShareBytes = 4ULL << 20;

}  // namespace

unsigned mostThreads() {
  const unsigned byCores = std::max(64U, 4 * coreCount());
  const std::uint64_t byMemory =
      std::max<std::uint64_t>(1, context::tableBudget() / kLeastShareBytes);
  return static_cast<unsigned>(std::min<std::uint64_t>(byCores, byMemory));
}

void checkThreads(unsigned threads, const std::string& option) {
  const unsigned most = mostThreads();
  if (threads <= most) return;
  throw std::runtime_error(option + " " + std::to_string(threads) +
                           ": more worker threads than this machine can give; at most " +
                           std::to_string(most) + " here (4 per core of its " +
                           std::to_string(coreCount()) +
                           ", at least 64, and no more than the memory budget holds at " +
                           std::to_string(kLeastShareBytes >> 20) + " MB each).");
}

bool limitedByMemory(const driver::Result& r) {
  return r.status != driver::Status::Ok && r.memoryLimited;
}

}  // namespace scan
