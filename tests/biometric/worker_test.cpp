// The serial queue: one job at a time, in order, on its own named thread; configure's
// values change whole and only between jobs.
#include "biometric/flows/biometric.h"
#include "biometric/bridge/page_bridge.h"
#include "biometric/base/serial_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarsel {
namespace {

TEST(SerialWorker, RunsJobsOneAtATimeInOrder) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  {
    SerialWorker worker("tsl.biometric");
    for (int i = 0; i < 200; ++i) {
      worker.post([&, i] {
        const int now = ++running;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        order.push_back(i);
        --running;
      });
    }
    worker.call([] {});  // every job before this one has run
    ASSERT_EQ(order.size(), 200U);
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(mostAtOnce.load(), 1);
}

TEST(SerialWorker, RunsOnItsOwnNamedThreadAndSurvivesAFailingJob) {
  SerialWorker worker("tsl.biometric");
  worker.post([] { throw std::runtime_error("boom"); });
  const auto name = worker.call([&] {
    EXPECT_TRUE(worker.onWorker());
    std::array<char, 16> buffer{};
    pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
    return std::string(buffer.data());
  });
  EXPECT_EQ(name, "tsl.biometric");
  EXPECT_FALSE(worker.onWorker());
  EXPECT_THROW(worker.call([&] { return worker.call([] { return 1; }); }), std::logic_error);
}

TEST(SerialWorker, StopsAfterTheRunningJobAndDropsTheRest) {
  std::atomic<int> ran{0};
  std::latch started(1);
  {
    SerialWorker worker("t.biometric");
    worker.post([&] {
      started.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++ran;
    });
    for (int i = 0; i < 10; ++i) worker.post([&] { ++ran; });
    started.wait();
  }
  EXPECT_EQ(ran.load(), 1);
}

// Every page request gets exactly one answer, on the main thread, whatever its operation does.
TEST(BridgeRequest, IsAnsweredOnceOnTheMainThread) {
  struct Case {
    const char* name;
    std::function<nlohmann::json()> operation;
    nlohmann::json expected;
  };
  const nlohmann::json internal = failureReply("internal", "The request could not be completed. Try again.");
  const Case cases[] = {
      {"answers", [] { return nlohmann::json{{"ok", true}}; }, nlohmann::json{{"ok", true}}},
      {"throws", []() -> nlohmann::json { throw std::runtime_error("broken"); }, internal},
      {"throws_no_exception", []() -> nlohmann::json { throw 7; }, internal},
  };
  SerialWorker worker("t.biometric");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<nlohmann::json> answers;
    bool onMain = true;
    const auto mainThread = std::this_thread::get_id();
    runBridgeRequest(worker, c.operation, [&](const nlohmann::json& reply) {
      onMain = onMain && std::this_thread::get_id() == mainThread;
      answers.push_back(reply);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answers.empty() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    // Whatever else was going to come has come once the queue is idle and the context drained.
    worker.call([] {});
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0], c.expected);
    EXPECT_TRUE(onMain);
  }
}

TEST(Biometric, HoldsItsConstants) {
  Biometric bio("Tarsel Wallet", "Use password", "Turn on fingerprint unlock for your wallet");
  EXPECT_EQ(bio.product, "Tarsel Wallet");
  EXPECT_EQ(bio.fallbackTitle, "Use password");
  EXPECT_EQ(bio.enrolReason, "Turn on fingerprint unlock for your wallet");
  EXPECT_EQ(Biometric::salt.size(), 19U);
  EXPECT_EQ(Biometric::minerMarker.size(), 26U);
  const auto params = bio.sealParams();
  EXPECT_EQ(params.product.size(), 13U);
  EXPECT_EQ(params.salt.size(), 19U);
  const auto s = bio.settings();
  EXPECT_TRUE(s.engineURL.empty());
  EXPECT_TRUE(s.hostToken.empty());
  EXPECT_FALSE(s.file);
}

TEST(Biometric, AFlowSeesOneConfigurationFromStartToEnd) {
  Biometric bio("Tarsel Wallet", "Use password", "Turn on fingerprint unlock for your wallet");
  bio.configure("http://127.0.0.1:1/", "t1", "/tmp/one.json");
  std::latch inFlow(1);
  std::latch configured(1);
  std::promise<std::pair<Biometric::Settings, Biometric::Settings>> seen;
  bio.queue().post([&] {
    auto first = bio.settings();
    inFlow.count_down();
    configured.wait();
    seen.set_value({std::move(first), bio.settings()});
  });
  inFlow.wait();
  bio.configure("http://127.0.0.1:2/", "t2", "");  // while the flow runs
  configured.count_down();
  const auto [first, second] = seen.get_future().get();
  EXPECT_EQ(first.engineURL, "http://127.0.0.1:1/");
  EXPECT_EQ(second.engineURL, first.engineURL);
  EXPECT_EQ(second.hostToken, "t1");
  EXPECT_EQ(second.file, std::optional<std::string>("/tmp/one.json"));

  const auto next = bio.queue().call([&] { return bio.settings(); });
  EXPECT_EQ(next.engineURL, "http://127.0.0.1:2/");
  EXPECT_EQ(next.hostToken, "t2");
  EXPECT_FALSE(next.file);  // an empty path names no file
}

TEST(Biometric, ConfigureValuesAreSeenWholeAndHookRunsEachTime) {
  Biometric bio("Tarsel Wallet", "Use password", "Turn on fingerprint unlock for your wallet");
  std::vector<std::string> hookSaw;
  bio.setConfiguredHook([&hookSaw](Biometric& b) {
    EXPECT_TRUE(b.onQueue());
    hookSaw.push_back(b.settings().hostToken);
  });
  std::atomic<int> torn{0};
  std::thread configurer([&] {
    for (int i = 0; i < 300; ++i) {
      const auto n = std::to_string(i);
      bio.configure("http://127.0.0.1:" + n + "/", "token" + n, "/tmp/" + n);
    }
  });
  for (int i = 0; i < 300; ++i) {
    bio.queue().post([&] {
      const auto s = bio.settings();
      if (s.hostToken.empty()) return;  // not configured yet
      const auto n = s.hostToken.substr(5);
      if (s.engineURL != "http://127.0.0.1:" + n + "/" || s.file != "/tmp/" + n) ++torn;
    });
  }
  configurer.join();
  bio.queue().call([] {});
  EXPECT_EQ(torn.load(), 0);
  ASSERT_EQ(hookSaw.size(), 300U);
  EXPECT_EQ(hookSaw.front(), "token0");
  EXPECT_EQ(hookSaw.back(), "token299");
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

// The end the host uses at quit: nothing waits for the running job, the waiting ones are
// dropped unrun, and the last job may destroy the worker it runs on.
TEST(SerialWorker, FinishWithEndsOnItsOwnThreadWithoutBeingWaitedFor) {
  auto worker = std::make_unique<SerialWorker>("test.finish");
  std::latch running(1);
  std::latch release(1);
  auto waitingRan = std::make_shared<std::atomic<bool>>(false);
  auto lastRan = std::make_shared<std::promise<bool>>();
  auto threadStateReleased = std::make_shared<std::atomic<bool>>(false);
  worker->post([&, threadStateReleased] {
    // Destroyed only when the worker's thread itself ends.
    struct OnThreadEnd {
      std::shared_ptr<std::atomic<bool>> flag;
      ~OnThreadEnd() {
        if (flag) *flag = true;
      }
    };
    thread_local OnThreadEnd onEnd;
    onEnd.flag = threadStateReleased;
    running.count_down();
    release.wait();
  });
  worker->post([waitingRan] { *waitingRan = true; });
  running.wait();
  SerialWorker& queue = *worker;
  // Returns while the first job still runs (it would wait forever otherwise).
  std::jthread ending = queue.finishWith([worker = std::move(worker), lastRan]() mutable {
    const bool onItsThread = worker->onWorker();
    worker.reset();
    lastRan->set_value(onItsThread);
  });
  release.count_down();
  EXPECT_TRUE(lastRan->get_future().get());
  EXPECT_FALSE(*waitingRan);
  // The handed-over thread is the worker's, so joining it is waiting for its thread-local
  // state to be released (what a library keeps per thread must not outlive the process).
  ASSERT_TRUE(ending.joinable());
  ending.join();
  EXPECT_TRUE(*threadStateReleased);
}

// Called on the worker itself the thread cannot be handed over: it ends on its own.
TEST(SerialWorker, FinishWithOnTheWorkerKeepsNoThreadToJoin) {
  auto worker = std::make_unique<SerialWorker>("test.finish");
  SerialWorker& queue = *worker;
  auto handedOver = std::make_shared<std::promise<bool>>();
  auto lastRan = std::make_shared<std::promise<void>>();
  queue.post([&queue, handedOver, lastRan, worker = std::move(worker)]() mutable {
    std::jthread ending = queue.finishWith([worker = std::move(worker), lastRan]() mutable {
      worker.reset();
      lastRan->set_value();
    });
    handedOver->set_value(ending.joinable());
  });
  EXPECT_FALSE(handedOver->get_future().get());
  lastRan->get_future().get();
}

}  // namespace
}  // namespace tarsel
