#include "biometric/base/serial_worker.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace tarsel {

struct SerialWorker::State {
  State(std::string threadName, std::function<void()> exitJob)
      : name(std::move(threadName)), atExit(std::move(exitJob)) {}

  const std::string name;
  std::function<void()> atExit;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  Job last;
  bool stopping = false;
  std::atomic<std::thread::id> workerId{};
};

SerialWorker::SerialWorker(std::string threadName, std::function<void()> atExit)
    : state_(std::make_shared<State>(std::move(threadName), std::move(atExit))),
      thread_([state = state_] { run(state); }) {}

SerialWorker::~SerialWorker() {
  // Handed over by finishWith: whoever holds the thread joins it.
  if (!thread_.joinable()) return;
  {
    const std::scoped_lock lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (onWorker()) {
    // Destroyed by its own last job: the thread ends by itself right after it.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialWorker::post(Job job) {
  {
    const std::scoped_lock lock(state_->mutex);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

std::jthread SerialWorker::finishWith(Job last) {
  // `last` may destroy this object as soon as the lock is let go; the state lives on.
  const std::shared_ptr<State> state = state_;
  std::deque<Job> dropped;
  std::jthread thread;
  {
    const std::scoped_lock lock(state->mutex);
    if (state->stopping) return thread;
    state->stopping = true;
    dropped.swap(state->jobs);
    state->last = std::move(last);
    // A thread cannot wait for its own end; called on the worker, it ends on its own.
    if (!onWorker()) thread = std::move(thread_);
  }
  state->wake.notify_all();
  return thread;
}

bool SerialWorker::onWorker() const noexcept { return std::this_thread::get_id() == state_->workerId.load(); }

const std::string& SerialWorker::threadName() const noexcept { return state_->name; }

namespace {

void runGuarded(const std::string& name, SerialWorker::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    // A failing job must not take the queue down with it; the next job still runs.
    std::fprintf(stderr, "%s: job failed: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: job failed\n", name.c_str());
  }
}

}  // namespace

void SerialWorker::run(const std::shared_ptr<State>& state) {
  state->workerId.store(std::this_thread::get_id());
  pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
  for (;;) {
    Job job;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      if (state->stopping) break;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    runGuarded(state->name, job);
  }
  std::deque<Job> dropped;
  Job last;
  std::function<void()> atExit;
  {
    const std::scoped_lock lock(state->mutex);
    dropped.swap(state->jobs);
    last = std::move(state->last);
    atExit = std::move(state->atExit);
  }
  dropped.clear();
  if (atExit) atExit();
  // May destroy the worker object; from here on only `state` (ours as well) is used.
  if (last) runGuarded(state->name, last);
}

}  // namespace tarsel
