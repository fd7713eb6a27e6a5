// The write queue: one thread, tasks in order, nothing lost at the end.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/serial_queue.h"

namespace {
using bv::agent::SerialQueue;

TEST(SerialQueue, RunsTasksInOrderOnOneNamedThread) {
  // Filled by the queue's thread without a lock. That works because tasks run one at a time and
  // the test reads only after the drain and the end of the queue's scope.
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  std::string threadName;
  {
    SerialQueue queue("com.belvane.coordinator");
    EXPECT_EQ(queue.name(), "com.belvane.coordinator");
    for (int i = 0; i < 1000; ++i) {
      queue.post([&, i] {
        seen.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
    queue.post([&] {
      // Room for the 15 bytes Linux keeps of a thread name and the closing zero. The queue's own
      // name() stays whole.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      threadName = name;
    });
    ASSERT_TRUE(queue.drain(std::chrono::seconds(10)));
  }
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_EQ(threadName, "com.belvane.coo");  // the kernel's 15 bytes of the name
}

TEST(SerialQueue, DestructionFinishesQueuedWork) {
  std::atomic<int> done{0};
  {
    SerialQueue queue("q");
    queue.post([&] {
      // Holds the queue up so that the 50 tasks posted next are still waiting when the destructor
      // starts. It has to run them all: 1 + 50 = 51.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ++done;
    });
    for (int i = 0; i < 50; ++i) queue.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 51);
}

TEST(SerialQueue, ManyPostersNeverRunTwoTasksAtOnce) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> count{0};
  {
    SerialQueue queue("q");
    std::vector<std::thread> posters;
    for (int p = 0; p < 8; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          queue.post([&] {
            // fetch_add returns the value before the addition, so anything but 0 means that
            // another task is inside.
            if (inside.fetch_add(1) != 0) ++overlaps;
            ++count;
            inside.fetch_sub(1);
          });
        }
      });
    }
    // Joined before the queue's scope ends, so nothing is posted to a destroyed queue. 8 threads
    // with 200 posts each give 1,600 tasks.
    for (auto& t : posters) t.join();
  }
  EXPECT_EQ(count.load(), 1600);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(SerialQueue, DrainTimesOutWhileATaskIsStuck) {
  // Declared before the queue so that it outlives the task that reads it.
  std::atomic<bool> release{false};
  SerialQueue queue("q");
  queue.post([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(queue.drain(std::chrono::milliseconds(50)));
  // Needed for more than the second drain: destruction finishes queued work, so a task still stuck
  // would keep the test from ever ending.
  release = true;
  EXPECT_TRUE(queue.drain(std::chrono::seconds(10)));
}

}  // namespace
