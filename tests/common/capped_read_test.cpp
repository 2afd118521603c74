// The capped read against a real pipe: what a writer sends, how much, and how slowly.
#include "common/capped_read.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarsel {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end becomes the stream; the test writes (or not) and closes.
class Pipe {
 public:
  // Opens a close-on-exec pipe and wraps its read end in a GUnixInputStream that closes the
  // descriptor along with the stream. The write end stays in writer_ for the test to feed. A
  // failed pipe is recorded by EXPECT_TRUE, but construction still goes on.
  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_TRUE(g_unix_open_pipe(fds, FD_CLOEXEC, nullptr));
    stream_ = adopt(g_unix_input_stream_new(fds[0], TRUE));
    writer_ = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Closes the write end if the test has not already closed it, so no descriptor outlives a case.
  ~Pipe() { closeWriter(); }
  // A short write fails the test, because every case's expected result depends on the reader
  // seeing all of the bytes.
  void write(const std::string& bytes) { ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Setting writer_ to -1 makes a second call, and the destructor after an explicit close, do
  // nothing.
  void closeWriter() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  GInputStream* stream() const { return stream_.get(); }

 private:
  GObjectPtr<GInputStream> stream_;
  int writer_ = -1;
};

// Runs one read on a context of its own until it ends.
CappedRead::End readAll(Pipe& pipe, std::vector<std::uint8_t>& buffer, std::chrono::milliseconds deadline,
                        GCancellable* owner, std::string* text = nullptr) {
  // A fresh context is pushed as the thread default, so the read's asynchronous callbacks are
  // dispatched here rather than on the global default context. It is popped once the read is gone.
  GMainContextPtr context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  CappedRead::End end = CappedRead::End::pending;
  {
    // The read lives in its own block, so it is destroyed before its context stops being the
    // thread default.
    CappedRead read{std::span<std::uint8_t>(buffer), deadline, owner};
    bool done = false;
    read.read(pipe.stream(), [&](CappedRead& r) {
      done = true;
      if (text != nullptr) text->assign(r.bytes().begin(), r.bytes().end());
    });
    while (!done) g_main_context_iteration(context.get(), TRUE);
    end = read.end();
  }
  g_main_context_pop_thread_default(context.get());
  return end;
}

TEST(CappedRead, TakesABodyUpToTheCapAndNoMore) {
  struct Case {
    std::string sent;
    CappedRead::End end;
  };
  const Case cases[] = {
      {"", CappedRead::End::complete},
      {"{\"ok\":true}", CappedRead::End::complete},
      {std::string(16, 'x'), CappedRead::End::complete},  // exactly the cap
      {std::string(17, 'x'), CappedRead::End::tooLarge},
      {std::string(4096, 'x'), CappedRead::End::tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.size());
    Pipe pipe;
    pipe.write(c.sent);
    // End of stream is what completes a read. With the writer left open, even the empty case would
    // wait for the 10s deadline.
    pipe.closeWriter();
    // Seventeen bytes of room. The cases expect 16 bytes to complete and 17 to end as tooLarge, so
    // the last byte only detects that the body went past the cap.
    std::vector<std::uint8_t> buffer(16 + 1);
    std::string got;
    EXPECT_EQ(readAll(pipe, buffer, 10s, nullptr, &got), c.end);
    if (c.end == CappedRead::End::complete) {
      EXPECT_EQ(got, c.sent);
    }
  }
}

TEST(CappedRead, EndsAtItsDeadlineHoweverSlowlyTheBytesCome) {
  Pipe pipe;
  pipe.write("{");  // and then nothing, with the writer still open
  std::vector<std::uint8_t> buffer(1024);
  const auto started = std::chrono::steady_clock::now();
  // One byte arrives and then nothing, yet the writer stays open. Only the 300ms deadline can end
  // the read, and it must report late.
  EXPECT_EQ(readAll(pipe, buffer, 300ms, nullptr), CappedRead::End::late);
  // A generous bound that still fails if the read waits for more data instead of for its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(CappedRead, AnOwnerCancelledOnAnotherThreadBreaksItOff) {
  Pipe pipe;
  std::vector<std::uint8_t> buffer(1024);
  GObjectPtr<GCancellable> owner = adopt(g_cancellable_new());
  // Cancels the owner from another thread after 200ms while readAll iterates. The 60s deadline is
  // far off, so only the cancellation can end the read.
  std::thread quitter([&] {
    std::this_thread::sleep_for(200ms);
    g_cancellable_cancel(owner.get());
  });
  EXPECT_EQ(readAll(pipe, buffer, 60s, owner.get()), CappedRead::End::cancelled);
  // Joined only after readAll returns, so owner outlives the worker's use of it.
  quitter.join();
}

}  // namespace
}  // namespace tarsel
