// Start-ups of the node program that cannot succeed end with an error and a
// non-zero exit in bounded time. Each case runs the program's main function
// (or the zek_core binary) in a child process, so that a hang is caught.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <move_group/move_group_node.hpp>

#include "zek/zek_core_main.hpp"

namespace
{

struct Exit
{
  bool ended{false};
  int code{-1};
  double seconds{0.0};
};

Exit runInChild(const std::function<int()> & body, double limit_sec)
{
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(body());
  }
  Exit exit;
  while (true) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exit.ended = true;
      exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    exit.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (exit.seconds > limit_sec) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  exit.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return exit;
}

int runCore(const std::vector<rclcpp::Parameter> & params, double startup_timeout_sec)
{
  zek::CoreMainOptions options;
  options.parameter_overrides = params;
  options.startup_timeout_sec = startup_timeout_sec;
  char name[] = "zek_core";
  char * argv[] = {name, nullptr};
  return zek::zek_core_main(1, argv, options);
}

std::vector<rclcpp::Parameter> description(const std::string & srdf_path)
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  return move_group::robotDescriptionParameters(
    dir + "/urdf/zek_arm.urdf", srdf_path, dir + "/config/joint_limits.yaml", dir + "/config/kinematics.yaml");
}

TEST(CoreStartup, WithoutRobotDescription)
{
  const auto exit = runInChild([] {return runCore({}, 60.0);}, 120.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s";
  EXPECT_NE(exit.code, 0);
  EXPECT_LT(exit.code, 128) << "ended by a signal, not by an error exit";
}

TEST(CoreStartup, WithoutThePlanningGroup)
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  std::ifstream in(dir + "/config/zek_arm.srdf");
  std::stringstream text;
  text << in.rdbuf();
  const std::string renamed = std::regex_replace(text.str(), std::regex("\"xm_group\""), "\"other_group\"");
  ASSERT_NE(renamed, text.str());
  std::ofstream("no_xm_group.srdf") << renamed;
  const auto params = description("no_xm_group.srdf");
  const auto exit = runInChild([&] {return runCore(params, 60.0);}, 120.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s";
  EXPECT_NE(exit.code, 0);
  EXPECT_LT(exit.code, 128);
}

TEST(CoreStartup, MoveGroupNeverAppears)
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  const auto params = description(dir + "/config/zek_arm.srdf");
  const auto exit = runInChild([&] {return runCore(params, 3.0);}, 120.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s";
  EXPECT_NE(exit.code, 0);
  EXPECT_LT(exit.code, 128);
}

TEST(CoreStartup, TheProgramItselfWithoutPeers)
{
  const char * bin = std::getenv("ZEK_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string program = std::string(bin) + "/bin/zek_core";
  const auto exit = runInChild(
    [&] {
      execl(program.c_str(), program.c_str(), "--startup-timeout", "5", static_cast<char *>(nullptr));
      return 127;
    }, 120.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s";
  EXPECT_NE(exit.code, 0);
  EXPECT_NE(exit.code, 127) << "could not start " << program;
  EXPECT_LT(exit.code, 128);
}

}  // namespace
