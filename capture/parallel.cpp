#include "capture/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/cores.h"

namespace kestova {

namespace {

// One run_parallel call: its items are handed out one at a time to whichever thread asks next.
struct Job {
  const std::function<void(int)>* work = nullptr;
  int count = 0;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable finished;
  int done = 0;  // under mutex
  std::exception_ptr error;

  // Takes items until none is left; skips the rest once one has thrown.
  void drain() {
    for (int i; (i = next.fetch_add(1)) < count;) {
      std::exception_ptr caught;
      if (!failed) {
        try {
          (*work)(i);
        } catch (...) {
          caught = std::current_exception();
          failed = true;
        }
      }
      const std::lock_guard lock(mutex);
      if (caught && !error) error = caught;
      if (++done == count) finished.notify_all();
    }
  }

  bool exhausted() const { return next.load() >= count; }
};

// True on the helper threads.
thread_local bool t_helper = false;

// The helper threads and the jobs waiting for them.
class Helpers {
 public:
  explicit Helpers(int threads) {
    for (int t = 0; t < threads; ++t) {
      try {
        std::thread([this] {
          t_helper = true;
          serve();
        }).detach();
        ++started_;
      } catch (const std::system_error&) {
        break;  // fewer helpers
      }
    }
  }

  int started() const { return started_; }

  void post(const std::shared_ptr<Job>& job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(job);
    }
    wake_.notify_all();
  }

 private:
  void serve() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] {
          while (!jobs_.empty() && jobs_.front()->exhausted()) jobs_.pop_front();
          return !jobs_.empty();
        });
        job = jobs_.front();
      }
      job->drain();
    }
  }

  int started_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

}  // namespace

int worker_count() {
  // The cores this process may use, not the machine's: in a container of two cores, or under
  // taskset, more threads would only take turns.
  return std::clamp(platform::usable_cores(), 1, 8);
}

void run_parallel(int count, const std::function<void(int)>& work) {
  if (count <= 0) return;
  auto job = std::make_shared<Job>();
  job->work = &work;
  job->count = count;
  // NOTE: never destroyed: detached helpers may still wait on it while the process exits.
  static Helpers* const helpers = new Helpers(worker_count());
  helpers->post(job);
  // The caller only waits: a capture's thread is new for every press, and buffers of its own
  // would be fresh memory every time. A helper calling in, or a process that got no helpers,
  // works on its job itself.
  if (t_helper || helpers->started() == 0) job->drain();
  std::unique_lock lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done == count; });
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace kestova
