// A signal followed at once by the program's own shutdown, as a node program
// does when Ctrl-C ends its wait loop: the shutdown removes the signal
// handlers and waits for the handler's thread, which may still be handling
// the signal. That wait must always end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "rclcpp/rclcpp.hpp"

using namespace std::chrono_literals;

namespace
{

TEST(SignalShutdown, ShutdownRightAfterASignalNeverHangs)
{
  constexpr int kRounds = 300;
  std::atomic<int> round{0};
  std::atomic<int> failures{0};
  std::promise<void> done;
  auto finished = done.get_future();

  // The rounds run on a thread of their own so that a hang is seen here, by a
  // bounded wait, instead of stopping the test binary until ctest kills it.
  std::thread runner([&]() {
      for (int i = 0; i < kRounds; ++i) {
        round.store(i);
        rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::All);
        // A shutdown callback keeps the handler's thread busy between the
        // context's shutdown and the rest of its work for a varying time (none
        // in a third of the rounds), so the program's shutdown below overtakes
        // it at different points.
        const auto hold = std::chrono::microseconds((i % 3) * 300);
        auto context = rclcpp::contexts::get_global_default_context();
        auto handle = context->add_on_shutdown_callback([hold]() {
              if (hold.count() > 0) {
                std::this_thread::sleep_for(hold);
              }
            });
        std::raise(SIGINT);
        // The program's wait loop, as tight as it can be.
        while (rclcpp::ok()) {
          std::this_thread::yield();
        }
        rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
        context->remove_on_shutdown_callback(handle);
        if (rclcpp::signal_handlers_installed()) {
          failures.fetch_add(1);
        }
      }
      done.set_value();
    });

  if (finished.wait_for(120s) != std::future_status::ready) {
    // The runner cannot be joined or ended: report and leave at once.
    std::fprintf(
      stderr, "FAILED: shutdown after a signal hangs (round %d of %d)\n", round.load() + 1, kRounds);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  runner.join();
  EXPECT_EQ(failures.load(), 0) << "signal handlers still installed after shutdown";
  EXPECT_FALSE(rclcpp::ok());
}

// A handler installed before rclcpp's is still called after rclcpp's own
// work, and a shutdown right afterwards still ends.
std::atomic<int> g_chained{0};
void countingHandler(int) {g_chained.fetch_add(1);}

TEST(SignalShutdown, AnEarlierHandlerIsChainedBeforeTheShutdownEnds)
{
  struct sigaction mine {};
  mine.sa_handler = &countingHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGTERM, &mine, &before), 0);
  rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::SigTerm);
  std::raise(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (g_chained.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(g_chained.load(), 1);
  EXPECT_FALSE(rclcpp::ok());
  rclcpp::shutdown();
  // Our handler is back in place.
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &countingHandler);
  sigaction(SIGTERM, &before, nullptr);
}

}  // namespace
