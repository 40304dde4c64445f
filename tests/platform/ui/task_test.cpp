// Tasks bound to components: virtual-time delays, completions from other threads, and
// destruction with the component.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <velmora/ui/component.hpp>
#include <velmora/ui/testing/test_dom.hpp>

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;

// Never finishes by itself; it ends when its component is destroyed. The cell comes by value, so
// the handle is kept in the coroutine frame across waits.
Task ticker(Cell<int> ticks) {
  for (;;) {
    co_await delay(1s);
    ticks.set(ticks.get() + 1);
  }
}

Cell<int>* g_ticks = nullptr;

Node Clock(Scope& s) {
  Cell<int> ticks = s.cell<int>(0);
  *g_ticks = ticks;
  // Each tick sets the cell and so renders Clock again. Without this guard every tick would start
  // one more ticker.
  if (s.first_render()) {
    s.spawn(ticker(ticks));
  }
  return span().cls("clock")(std::to_string(ticks.get()));
}

TEST(Tasks, AnHourOfOneSecondTicksRunsOnTheVirtualClock) {
  Cell<int> ticks;
  g_ticks = &ticks;
  TestSession session;
  session.mount(component<Clock>());
  session.settle();
  session.advance(999ms);
  EXPECT_EQ(ticks.get(), 0);
  session.advance(1ms);
  EXPECT_EQ(ticks.get(), 1);
  // The ticker starts a new wait after each wake-up, so the clock has to stop at all 3600 due
  // times on the way; one jump to the end would not give 3601.
  session.advance(1h);
  EXPECT_EQ(ticks.get(), 3601);
  EXPECT_EQ(session.dom().text(*session.dom().one_by_class("clock")), "3601");
}

Cell<bool>* g_show = nullptr;

Node Shell(Scope& s) {
  Cell<bool> show = s.cell<bool>(true);
  *g_show = show;
  return div()(when(show.get(), [] { return component<Clock>(); }));
}

TEST(Tasks, DestroyedWithTheirComponentAndNeverResumed) {
  Cell<int> ticks;
  Cell<bool> show;
  g_ticks = &ticks;
  g_show = &show;
  TestSession session;
  session.mount(component<Shell>());
  session.advance(3s);
  EXPECT_EQ(ticks.get(), 3);
  show.set(false);
  session.settle();
  EXPECT_FALSE(session.dom().one_by_class("clock"));
  // The timer it was waiting on still fires; it finds the task gone.
  session.advance(10s);
  // The cell handle can still be read after its component has gone, and a ticker still running
  // would have brought it to 13.
  EXPECT_EQ(ticks.get(), 3);
}

// ---- tasks started by a handler ---------------------------------------------------------------

Task countdown(Cell<int> left) {
  // The count is checked before waiting, so starting at 0 ends at once; from 3 the task takes
  // three seconds.
  while (left.get() > 0) {
    co_await delay(1s);
    left.set(left.get() - 1);
  }
}

Cell<int>* g_left = nullptr;
Spawner g_spawner;

Node Starter(Scope& s) {
  Cell<int> left = s.cell<int>(0);
  *g_left = left;
  Spawner spawner = s.spawner();
  g_spawner = spawner;
  // The handler runs after this render has returned, so it holds copies of the spawner and the
  // cell rather than references to locals.
  return button().cls("start").on_click([spawner, left] {
    // Set before the spawn, because countdown tests the value first and would finish at once on 0.
    left.set(3);
    spawner.spawn(countdown(left));
  })(std::to_string(left.get()));
}

Node StarterShell(Scope& s) {
  Cell<bool> show = s.cell<bool>(true);
  *g_show = show;
  return div()(when(show.get(), [] { return component<Starter>(); }));
}

TEST(Tasks, SpawnedFromAHandlerAndBoundToTheComponent) {
  Cell<int> left;
  Cell<bool> show;
  g_left = &left;
  g_show = &show;
  TestSession session;
  session.mount(component<StarterShell>());
  session.click(*session.dom().one_by_class("start"));
  session.advance(2s);
  EXPECT_EQ(left.get(), 1);
  EXPECT_EQ(session.dom().text(*session.dom().one_by_class("start")), "1");
  session.advance(5s);
  EXPECT_EQ(left.get(), 0);  // finished, and released by its component
  session.click(*session.dom().one_by_class("start"));
  session.advance(1s);
  EXPECT_EQ(left.get(), 2);
  show.set(false);
  session.settle();
  session.advance(5s);
  EXPECT_EQ(left.get(), 2);
  // A spawner outliving its component drops what it is given.
  left.set(4);
  // If the task ran, five seconds would bring the count from 4 to 0.
  g_spawner.spawn(countdown(left));
  session.advance(5s);
  EXPECT_EQ(left.get(), 4);
}

// ---- completions from another thread -------------------------------------------------------

struct Fetch {
  // Made by the test rather than the component, so a producer thread can hold a copy that outlives
  // the tree. The result cell is filled in by the first render of Fetcher and means nothing before
  // mounting.
  Completion<std::string> done;
  Cell<std::string> result;
};

Task await_fetch(Completion<std::string> c, Cell<std::string> out) {
  std::string value = co_await c;
  out.set(value);
}

Fetch* g_fetch = nullptr;

Node Fetcher(Scope& s) {
  Cell<std::string> result = s.cell<std::string>("waiting");
  // The arriving value renders Fetcher again; without the guard that render would spawn another
  // await on the same completion.
  if (s.first_render()) {
    g_fetch->result = result;
    s.spawn(await_fetch(g_fetch->done, result));
  }
  return p().cls("result")(result.get());
}

Node FetchShell(Scope& s) {
  Cell<bool> show = s.cell<bool>(true);
  *g_show = show;
  return div()(when(show.get(), [] { return component<Fetcher>(); }));
}

TEST(Completions, ResumeTheTaskOnTheLoopWithAValueFromAnotherThread) {
  Fetch fetch;
  g_fetch = &fetch;
  Cell<bool> show;
  g_show = &show;
  TestSession session;
  session.mount(component<FetchShell>());
  session.settle();
  std::thread producer([c = fetch.done] { c.complete("catalog"); });
  ASSERT_TRUE(session.loop().run_until([&] { return fetch.result.get() == "catalog"; }, 10s));
  producer.join();
  session.settle();
  EXPECT_EQ(session.dom().text(*session.dom().one_by_class("result")), "catalog");
}

TEST(Completions, CompletedBeforeAwaitedCarryOnAtOnce) {
  Fetch fetch;
  g_fetch = &fetch;
  Cell<bool> show;
  g_show = &show;
  // The first completion wins, and both come before the mount, so the task finds its value ready.
  fetch.done.complete("early");
  fetch.done.complete("ignored");
  TestSession session;
  session.mount(component<FetchShell>());
  session.settle();
  EXPECT_EQ(session.dom().text(*session.dom().one_by_class("result")), "early");
}

TEST(Completions, ArrivingAfterTheTaskWasDestroyedIsDropped) {
  Fetch fetch;
  g_fetch = &fetch;
  Cell<bool> show;
  g_show = &show;
  TestSession session;
  session.mount(component<FetchShell>());
  session.settle();
  show.set(false);
  session.settle();
  // Started only after the removal has settled, and joined before the last settle, so a late value
  // has every chance to show.
  std::thread producer([c = fetch.done] { c.complete("late"); });
  producer.join();
  session.settle();
  EXPECT_EQ(fetch.result.get(), "waiting");
}

TEST(Completions, ArrivingAfterTheLoopIsGoneTouchesNothing) {
  // A download still in flight when the window closes: the tree, its tasks and then the loop are
  // destroyed before the I/O thread hands the result in.
  Fetch fetch;
  g_fetch = &fetch;
  Cell<bool> show;
  g_show = &show;
  {
    TestSession session;
    session.mount(component<FetchShell>());
    session.settle();
  }
  std::thread producer([c = fetch.done] { c.complete("after close"); });
  producer.join();
  // Completing changes state that the copies of the completion share, which needs no loop.
  EXPECT_TRUE(fetch.done.completed());
}

TEST(Completions, RaceWithDestructionStaysClean) {
  // Completed from another thread while the UI thread tears the task down: the value lands only
  // if it arrived before the destruction, never after it.
  for (int round = 0; round < 40; ++round) {
    Fetch fetch;
    g_fetch = &fetch;
    Cell<bool> show;
    g_show = &show;
    TestSession session;
    session.mount(component<FetchShell>());
    session.settle();
    std::thread producer([c = fetch.done] { c.complete("value"); });
    // Even rounds race the removal against the producer, so either "waiting" or "value" is a valid
    // sample; after the join a second settle shows whether anything lands late. Odd rounds leave
    // the component up and expect the value.
    if (round % 2 == 0) {
      show.set(false);
      session.settle();
      const std::string at_destruction = fetch.result.get();
      producer.join();
      session.settle();
      EXPECT_EQ(fetch.result.get(), at_destruction);
    } else {
      EXPECT_TRUE(session.loop().run_until([&] { return fetch.result.get() == "value"; }, 10s));
      producer.join();
    }
  }
}

}  // namespace
}  // namespace velmora::ui
