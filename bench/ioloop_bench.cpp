// Hot paths of the event loop: the timer heap, and CR LF framing through the chat channel.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "quaywire/ioloop/async_chat.hpp"
#include "quaywire/ioloop/ioloop.hpp"

namespace quaywire {
namespace {

// Schedules N timers on a scheduler, then cancels them all; the heap is left to the lazy rules.
void BM_ScheduleAndCancelTimers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    detail::Scheduler sched;
    std::vector<std::shared_ptr<detail::CallLater>> timers;
    timers.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      timers.push_back(detail::CallLater::create(1.0 + static_cast<double>(i % 1000), [] {}, {}, sched));
    for (auto& t : timers) t->cancel();
    benchmark::DoNotOptimize(sched.poll());  // one pass: the rebuild drops them all
    benchmark::DoNotOptimize(sched._tasks.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ScheduleAndCancelTimers)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Schedules N timers with delay 0 and runs them in one pass.
void BM_RunDueTimers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::size_t runs = 0;
  for (auto _ : state) {
    detail::Scheduler sched;
    for (std::size_t i = 0; i < n; ++i) detail::CallLater::create(0, [&] { ++runs; }, {}, sched);
    sched.poll();
  }
  benchmark::DoNotOptimize(runs);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RunDueTimers)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts the lines and bytes handed over by the framing.
class LineCounter : public AsyncChat {
 public:
  static std::shared_ptr<LineCounter> create(Socket sock, detail::IOLoopBase* loop) {
    std::shared_ptr<LineCounter> self(new LineCounter(loop));
    self->attach_socket(std::move(sock));
    self->set_terminator("\r\n");
    return self;
  }
  void collect_incoming_data(std::string_view data) override { bytes += data.size(); }
  void found_terminator() override { ++lines; }
  std::size_t lines = 0;
  std::size_t bytes = 0;

 protected:
  using AsyncChat::AsyncChat;
};

// Frames 100 MB of 64-byte CR LF lines arriving over a socketpair through the loop.
void BM_FrameCrLfLines(benchmark::State& state) {
  constexpr std::size_t kTotal = 100u << 20;
  std::string block;
  while (block.size() < (1u << 20)) block += std::string(62, 'a') + "\r\n";
  block.resize((1u << 20) / 64 * 64);
  const std::size_t lines_per_block = block.size() / 64;
  const std::size_t blocks = kTotal / block.size();

  for (auto _ : state) {
    auto loop = Epoll::factory();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) state.SkipWithError("socketpair");
    auto chat = LineCounter::create(Socket(fds[0]), loop.get());
    Socket writer(fds[1]);
    writer.set_blocking(false);
    std::size_t sent_blocks = 0, offset = 0;
    while (chat->lines < blocks * lines_per_block) {
      // Feed as much as the socket takes, then let the loop frame it.
      while (sent_blocks < blocks) {
        const IoResult r = writer.send(std::string_view(block).substr(offset));
        if (r.error != 0) break;
        offset += r.bytes;
        if (offset == block.size()) {
          offset = 0;
          ++sent_blocks;
        }
      }
      loop->poll(0.1);
    }
    state.counters["lines"] = static_cast<double>(chat->lines);
    state.counters["MB"] = static_cast<double>(chat->bytes) / (1 << 20);
    chat->close();
    loop->close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks * block.size()));
}
BENCHMARK(BM_FrameCrLfLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quaywire
