// The worker pool.
#include "scan/pool.h"

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

namespace scan {

namespace {

class Pool {
 public:
  Pool(const NextJob& next, const JobDone& done, const PoolOptions& o)
      : m_next(next), m_done(done), m_o(o) {
    m_threads = o.threads > 0 ? o.threads : coreCount();
    m_maxAhead = o.maxAhead > 0 ? o.maxAhead : 16 * static_cast<std::size_t>(m_threads);
  }

  void run() {
    std::vector<std::thread> workers;
    workers.reserve(m_threads);
    for (unsigned k = 0; k < m_threads; ++k) workers.emplace_back([this] { work(); });
    for (auto& w : workers) w.join();
    if (m_error) std::rethrow_exception(m_error);
  }

 private:
  bool cancelled() const { return m_o.cancel && m_o.cancel->load(std::memory_order_relaxed); }

  void fail(std::exception_ptr e) {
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
      // The jobs running side by side share the memory a job alone may take.
      driver::Result result = driver::runJob(*job, m_o.cancel, 1.0 / m_threads);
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
};

}  // namespace

void runPool(const NextJob& next, const JobDone& done, const PoolOptions& options) {
  Pool(next, done, options).run();
}

void runPool(const std::vector<driver::Job>& jobs, const JobDone& done,
             const PoolOptions& options) {
  std::size_t k = 0;
  const NextJob next = [&]() -> std::optional<driver::Job> {
    if (k == jobs.size()) return std::nullopt;
    return jobs[k++];
  };
  runPool(next, done, options);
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

}  // namespace scan
