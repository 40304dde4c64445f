// The GLib main loop as the UI loop: order of posted work and timers, posting from other threads,
// and quitting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <velmora/shell/glib_loop.hpp>

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

TEST(GlibLoop, PostedWorkRunsInOrderInALaterTurn) {
  GlibLoop loop;
  std::vector<int> order;
  bool ran_inside_post = false;
  loop.post([&] {
    order.push_back(1);
    // Work posted by work waits for a later turn, after what was already queued.
    loop.post([&] { order.push_back(4); });
    loop.post([&] {
      order.push_back(5);
      loop.quit();
    });
  });
  loop.post([&] { order.push_back(2); });
  loop.post([&] { order.push_back(3); });
  ran_inside_post = !order.empty();
  loop.run();
  EXPECT_FALSE(ran_inside_post);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(GlibLoop, TimersRunByDueTimeThenPostingOrderAndNeverEarly) {
  GlibLoop loop;
  std::vector<std::string> order;
  const auto start = loop.now();
  ui::Duration first_at{};
  loop.post_after(30ms, [&] { order.push_back("30a"); });
  loop.post_after(10ms, [&] {
    order.push_back("10");
    first_at = loop.now() - start;
  });
  loop.post_after(30ms, [&] { order.push_back("30b"); });
  loop.post_after(1500us, [&] { order.push_back("1.5"); });
  loop.post_after(0ms, [&] { order.push_back("0"); });
  loop.post_after(50ms, [&] { loop.quit(); });
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1.5", "10", "30a", "30b"}));
  EXPECT_GE(first_at, 10ms);
}

TEST(GlibLoop, OtherThreadsPostOntoTheLoopThread) {
  GlibLoop loop;
  const auto loop_thread = std::this_thread::get_id();
  constexpr int PER_THREAD = 200;
  std::vector<int> seen[2];
  int on_loop_thread = 0;
  int done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        loop.post([&, t, i] {
          seen[t].push_back(i);
          on_loop_thread += std::this_thread::get_id() == loop_thread ? 1 : 0;
        });
      }
      loop.post([&] {
        if (++done == 2) {
          loop.quit();
        }
      });
    });
  }
  loop.run();
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(on_loop_thread, 2 * PER_THREAD);
  for (const auto& list : seen) {  // each thread's posts keep their order
    ASSERT_EQ(list.size(), static_cast<std::size_t>(PER_THREAD));
    for (int i = 0; i < PER_THREAD; ++i) {
      EXPECT_EQ(list[static_cast<std::size_t>(i)], i);
    }
  }
}

TEST(GlibLoop, WorkLeftWhenTheLoopGoesIsDroppedUnrun) {
  bool ran = false;
  {
    GlibLoop loop;
    loop.post_after(5ms, [&] { ran = true; });
    loop.post([&] { loop.quit(); });
    loop.run();
  }
  // A fresh loop on the same context turns past the old timer's due time.
  GlibLoop later;
  later.post_after(30ms, [&] { later.quit(); });
  later.run();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora::shell
