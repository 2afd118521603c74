/*
 * Runs posted jobs one at a time, in the order posted, on one thread started in the constructor.
 * post queues under the mutex and wakes the thread; the destructor sets stopping, wakes and joins
 * it, and jobs still queued then are dropped unrun. atExit runs last, on the worker thread.
 */
#include "biometric/serial_worker.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace tarsel {

SerialWorker::SerialWorker(std::string threadName, std::function<void()> atExit)
    : name_(std::move(threadName)), atExit_(std::move(atExit)), thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialWorker::post(Job job) {
  {
    const std::scoped_lock lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool SerialWorker::onWorker() const noexcept { return std::this_thread::get_id() == workerId_.load(); }

void SerialWorker::run() {
  workerId_.store(std::this_thread::get_id());
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // The lock is released before each job runs, so a job may post further jobs; once stopping
      // is set it wins even over a non-empty queue.
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) {
        jobs_.clear();
        break;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      // A failing job must not take the queue down with it; the next job still runs.
      std::fprintf(stderr, "%s: job failed: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: job failed\n", name_.c_str());
    }
  }
  if (atExit_) atExit_();
}

}  // namespace tarsel
