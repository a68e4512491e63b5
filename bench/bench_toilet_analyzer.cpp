// The whole seat analysis (PCD load, transform, mask, contours, centre curve)
// on a 50k-point synthetic seat, without windows or image files, beside the
// machine's load.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "rclcpp/logger.hpp"
#include "zek/move_group_toilet_analyzer.hpp"
#include "bench_load.hpp"

namespace
{

namespace fs = std::filesystem;

// A C-shaped seat band (radii 0.15..0.25 m, opening of 60 degrees) of
// uniformly scattered points, written as a binary PCD under <dir>/open/.
void writeSeat(const fs::path & dir, std::size_t count, const Eigen::Isometry3d & pose)
{
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-0.25, 0.25);
  std::vector<float> xyz;
  xyz.reserve(3 * count);
  const double pi = 3.14159265358979323846;
  while (xyz.size() < 3 * count) {
    const double x = u(rng);
    const double y = u(rng);
    const double r = std::hypot(x, y);
    if (r < 0.15 || r > 0.25 || std::fabs(std::atan2(y, x)) > pi - pi / 6) {
      continue;
    }
    const Eigen::Vector3d p = pose * Eigen::Vector3d(x, y, 0.4 + 0.05 * x);
    xyz.push_back(static_cast<float>(p.x()));
    xyz.push_back(static_cast<float>(p.y()));
    xyz.push_back(static_cast<float>(p.z()));
  }
  fs::create_directories(dir / "open");
  std::ofstream out(dir / "open" / "task_bodyupper.pcd", std::ios::binary);
  out << "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " << count
      << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " << count << "\nDATA binary\n";
  out.write(reinterpret_cast<const char *>(xyz.data()), static_cast<std::streamsize>(xyz.size() * 4));
}

void BM_SeatAnalysisOpen50k(benchmark::State & state)
{
  std::string pattern = (fs::temp_directory_path() / "zek_toilet_bench_XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char * made = mkdtemp(buffer.data());
  if (made == nullptr) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  const fs::path dir(made);
  // Recorded in a camera-like frame; the transform brings it back.
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.rotate(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 1, 0).normalized()));
  pose.translation() = Eigen::Vector3d(0.2, -0.1, 0.8);
  writeSeat(dir, 50000, pose);
  const Eigen::Matrix4d transform = pose.inverse().matrix();

  // Log output is not what is measured: send it to a logger below the level.
  ToiletAnalyzer analyzer(rclcpp::get_logger("toilet_bench"), false, false);
  rcutils_ret_t ignored = rcutils_logging_set_logger_level("toilet_bench", RCUTILS_LOG_SEVERITY_FATAL);
  (void)ignored;
  std::size_t curve_points = 0;
  for (auto _ : state) {
    std::vector<cv::Point2f> contour;
    std::vector<cv::Point2f> curve;
    const bool ok = analyzer.calToiletSeatContourAndCenterLine(
      dir.string(), ToiletType::OPEN, transform, contour, curve);
    if (!ok) {
      state.SkipWithError("analysis failed");
      break;
    }
    curve_points = curve.size();
    benchmark::DoNotOptimize(curve.data());
  }
  state.counters["curve_points"] = static_cast<double>(curve_points);
  bench_load::report(state);
  std::error_code error;
  fs::remove_all(dir, error);
}
BENCHMARK(BM_SeatAnalysisOpen50k)->Unit(benchmark::kMillisecond);

}  // namespace
