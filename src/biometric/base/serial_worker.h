// One thread with a FIFO of jobs: jobs run one at a time, in the order posted. Biometric
// flows block on it while a prompt or an engine request is outstanding; the main thread
// only posts and never waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarsel {

class SerialWorker {
 public:
  // A move-only job (so jobs may own secrets or promises).
  class Job {
   public:
    Job() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
    Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT
    explicit operator bool() const noexcept { return impl_ != nullptr; }
    void operator()() { impl_->run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F&& f) : fn(std::move(f)) {}
      explicit Impl(const F& f) : fn(f) {}
      void run() override { fn(); }
      F fn;
    };
    std::unique_ptr<Base> impl_;
  };

  // threadName: at most 15 bytes (the kernel's limit); atExit runs on the worker thread
  // after its last job, for things that must be released on the thread that made them.
  explicit SerialWorker(std::string threadName, std::function<void()> atExit = {});
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  // Elsewhere: lets the running job finish, drops the jobs still waiting, runs atExit and
  // joins. On the worker itself (from the job `finishWith` gave): lets the thread end on
  // its own, unless finishWith handed it to a caller.
  ~SerialWorker();

  // Queues a job; callable from any thread, the worker's own included.
  void post(Job job);

  // Ends the queue without waiting for it: the jobs still waiting are dropped, no job is
  // taken any more, and once the running one is over the worker runs atExit, then `last`,
  // and ends. `last` may own (and so destroy) this worker. Any thread.
  // Returns the worker's thread for the caller to join before the process exits: a thread
  // still running then races the libraries' exit handlers, and its thread-local state (the
  // crypto library's, for one) is never freed. Empty when called on the worker itself or
  // when the queue had ended already.
  [[nodiscard]] std::jthread finishWith(Job last);

  // Runs f on the worker and waits for its result. Never call it on the worker itself.
  template <class F>
  auto call(F&& f) -> std::invoke_result_t<F&> {
    if (onWorker()) throw std::logic_error("SerialWorker::call on its own thread");
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::forward<F>(f));
    auto result = task.get_future();
    post(std::move(task));
    return result.get();
  }

  bool onWorker() const noexcept;
  const std::string& threadName() const noexcept;

 private:
  // What the thread uses: shared with it, so it may outlive this object.
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace tarsel
