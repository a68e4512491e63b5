// Toilet-seat analysis on synthetic seats: PCD files written here (disks,
// annuli, C-shaped bands, moved clouds) and polygons built by hand, checked
// against the geometry that made them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "rclcpp/logger.hpp"
#include "rcutils/logging.h"
#include "zek/move_group_toilet_analyzer.hpp"
#include "scoped_temp_cwd.hpp"

namespace fs = std::filesystem;

// Allocation cap for the loader tests: while armed, a single request above the
// cap is refused and remembered, so a reader that sizes buffers from a header
// before checking it shows up without the machine having to provide gigabytes.
namespace
{
std::atomic<bool> g_cap_allocations{false};
std::atomic<std::size_t> g_largest_refused{0};
constexpr std::size_t kAllocationCap = std::size_t{256} << 20;
}  // namespace

void * operator new(std::size_t size)
{
  if (g_cap_allocations.load(std::memory_order_relaxed) && size > kAllocationCap) {
    std::size_t seen = g_largest_refused.load();
    while (seen < size && !g_largest_refused.compare_exchange_weak(seen, size)) {
    }
    throw std::bad_alloc();
  }
  if (void * p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void * p) noexcept {std::free(p);}
__attribute__((noinline)) void operator delete(void * p, std::size_t) noexcept {std::free(p);}

namespace
{

constexpr double kPi = 3.14159265358979323846;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const char * const kLoggerName = "toilet_analyzer_test";

// ---------------------------------------------------------------- log capture

struct LogRecord
{
  int severity;
  std::string message;
};

std::mutex g_log_mutex;
std::vector<LogRecord> g_logs;

void captureLog(
  const rcutils_log_location_t *, int severity, const char * name, rcutils_time_point_value_t,
  const char * format, va_list * args)
{
  if (name == nullptr || std::string(name) != kLoggerName) {
    return;
  }
  va_list copy;
  va_copy(copy, *args);
  char buffer[4096];
  std::vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_logs.push_back({severity, buffer});
}

using zek_test::ScopedTempCwd;

// ------------------------------------------------------------ synthetic seats

struct P3
{
  float x;
  float y;
  float z;
};

void writePcd(const fs::path & file, const std::vector<P3> & points)
{
  fs::create_directories(file.parent_path());
  std::ofstream out(file);
  out << "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\n"
      << "SIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " << points.size() << "\nHEIGHT 1\n"
      << "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS " << points.size() << "\nDATA ascii\n";
  const auto text = [](float v) {
      if (std::isnan(v)) {
        return std::string("nan");
      }
      char b[32];
      std::snprintf(b, sizeof(b), "%.9g", v);
      return std::string(b);
    };
  for (const auto & p : points) {
    out << text(p.x) << ' ' << text(p.y) << ' ' << text(p.z) << '\n';
  }
}

// Points on a square lattice of the given spacing inside a shape centred on
// the origin, with a gentle z slope (seats are not flat).
std::vector<P3> sampleShape(
  double half_extent, double spacing, const std::function<bool(double, double)> & inside)
{
  std::vector<P3> points;
  const int steps = static_cast<int>(std::ceil(half_extent / spacing));
  for (int i = -steps; i <= steps; ++i) {
    for (int j = -steps; j <= steps; ++j) {
      const double x = i * spacing;
      const double y = j * spacing;
      if (inside(x, y)) {
        points.push_back(
          {static_cast<float>(x), static_cast<float>(y), static_cast<float>(0.4 + 0.05 * x)});
      }
    }
  }
  return points;
}

// Annulus r_in..r_out without the wedge |angle - gap_center| < gap_half (a C
// or horseshoe shape; gap_half 0 gives a full annulus).
std::function<bool(double, double)> band(
  double r_in, double r_out, double gap_center = 0.0, double gap_half = 0.0)
{
  return [=](double x, double y) {
           const double r = std::hypot(x, y);
           if (r < r_in || r > r_out) {
             return false;
           }
           double d = std::atan2(y, x) - gap_center;
           d = std::atan2(std::sin(d), std::cos(d));
           return std::fabs(d) >= gap_half;
         };
}

std::vector<P3> transformed(const std::vector<P3> & points, const Eigen::Isometry3d & pose)
{
  std::vector<P3> out;
  for (const auto & p : points) {
    const Eigen::Vector3d q = pose * Eigen::Vector3d(p.x, p.y, p.z);
    out.push_back({static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z())});
  }
  return out;
}

// Closed polygon of a C-shaped band: outer arc counter-clockwise, inner arc
// back. Vertices every degree, so rays 0 and 45 (along +x and +y) pass exactly
// through vertices.
std::vector<cv::Point2f> cBandPolygon(
  double r_in, double r_out, int first_deg, int last_deg)
{
  std::vector<cv::Point2f> polygon;
  const auto at = [](double r, int deg) {
      // Exact axis points keep the vertices on rays along the axes.
      if (deg % 90 == 0) {
        const int q = ((deg / 90) % 4 + 4) % 4;
        const float c[] = {1.0f, 0.0f, -1.0f, 0.0f};
        const float s[] = {0.0f, 1.0f, 0.0f, -1.0f};
        return cv::Point2f(static_cast<float>(r) * c[q], static_cast<float>(r) * s[q]);
      }
      const double a = deg * kPi / 180.0;
      return cv::Point2f(static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)));
    };
  for (int d = first_deg; d <= last_deg; ++d) {
    polygon.push_back(at(r_out, d));
  }
  for (int d = last_deg; d >= first_deg; --d) {
    polygon.push_back(at(r_in, d));
  }
  return polygon;
}

std::vector<cv::Point2f> square(float x0, float y0, float x1, float y1)
{
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Float bounding box (cv::boundingRect rounds to whole units).
cv::Rect2f worldBox(const std::vector<cv::Point2f> & points)
{
  float x0 = points.front().x, x1 = x0, y0 = points.front().y, y1 = y0;
  for (const auto & p : points) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  return cv::Rect2f(x0, y0, x1 - x0, y1 - y0);
}

double radiusOf(const cv::Point2f & p, const cv::Point2f & c = {0.0f, 0.0f})
{
  return std::hypot(static_cast<double>(p.x) - c.x, static_cast<double>(p.y) - c.y);
}

// ------------------------------------------------------------------- fixture

class ToiletAnalyzerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    logger_ = std::make_unique<rclcpp::Logger>(rclcpp::get_logger(kLoggerName));
    if (!g_rcutils_logging_initialized) {
      ASSERT_EQ(RCUTILS_RET_OK, rcutils_logging_initialize());
    }
    rcutils_logging_set_output_handler(captureLog);
    ASSERT_EQ(
      RCUTILS_RET_OK, rcutils_logging_set_logger_level(kLoggerName, RCUTILS_LOG_SEVERITY_DEBUG));
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_logs.clear();
  }

  ToiletAnalyzer analyzer(bool save_images = false) const
  {
    // Windows stay off in every test: they block until a key is pressed.
    return ToiletAnalyzer(*logger_, false, save_images);
  }

  std::vector<LogRecord> logs() const
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_logs;
  }
  void clearLogs()
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_logs.clear();
  }
  bool logged(int severity, const std::string & message) const
  {
    for (const auto & r : logs()) {
      if (r.severity == severity && r.message == message) {
        return true;
      }
    }
    return false;
  }
  // The messages appear in this order (others may come between them).
  ::testing::AssertionResult loggedInOrder(const std::vector<std::string> & expected) const
  {
    const auto all = logs();
    std::size_t next = 0;
    for (const auto & r : all) {
      if (next < expected.size() && r.message == expected[next]) {
        ++next;
      }
    }
    if (next == expected.size()) {
      return ::testing::AssertionSuccess();
    }
    std::string text = "missing \"" + expected[next] + "\"; log was:";
    for (const auto & r : all) {
      text += "\n  [" + std::to_string(r.severity) + "] " + r.message;
    }
    return ::testing::AssertionFailure() << text;
  }
  std::vector<std::string> errors() const
  {
    std::vector<std::string> out;
    for (const auto & r : logs()) {
      if (r.severity >= RCUTILS_LOG_SEVERITY_ERROR) {
        out.push_back(r.message);
      }
    }
    return out;
  }

  std::unique_ptr<rclcpp::Logger> logger_;
};

// ======================================================= loading and projecting

TEST_F(ToiletAnalyzerTest, LoadBuildsThePathOfEachTypeUnderTheDirectory)
{
  ScopedTempCwd cwd("zek_toilet");
  const std::vector<P3> three = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  writePcd("data/cover_open/task_circleoutside.pcd", three);
  writePcd("data/open/task_bodyupper.pcd", three);
  writePcd("data/close/task_capoutside.pcd", three);

  struct Case
  {
    std::string directory;
    ToiletType type;
    std::string path;
  };
  const Case cases[] = {
    {"data", ToiletType::OPEN, "data/open/task_bodyupper.pcd"},
    {"data/", ToiletType::OPEN, "data/open/task_bodyupper.pcd"},
    {"data", ToiletType::COVER_OPEN, "data/cover_open/task_circleoutside.pcd"},
    {"data", ToiletType::CLOSE, "data/close/task_capoutside.pcd"},
  };
  auto a = analyzer();
  for (const auto & c : cases) {
    SCOPED_TRACE(c.directory + " " + c.path);
    clearLogs();
    ToiletAnalyzer::CloudPtr cloud;
    ASSERT_TRUE(a.loadPCDCloud(c.directory, c.type, cloud));
    ASSERT_TRUE(cloud);
    EXPECT_EQ(3u, cloud->size());
    EXPECT_FLOAT_EQ(1.0f, cloud->points[1].x);
    EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_INFO, "Loaded PCD: " + c.path + " (points: 3)"));
  }

  // An empty directory is the file system root, not the working directory.
  clearLogs();
  ToiletAnalyzer::CloudPtr cloud;
  EXPECT_FALSE(a.loadPCDCloud("", ToiletType::OPEN, cloud));
  EXPECT_TRUE(
    logged(RCUTILS_LOG_SEVERITY_ERROR, "Failed to load PCD file: /open/task_bodyupper.pcd"));
}

TEST_F(ToiletAnalyzerTest, LoadRejectsBadTypesAndBadFilesWithoutThrowing)
{
  ScopedTempCwd cwd("zek_toilet");
  writePcd("ok/open/task_bodyupper.pcd", {{0, 0, 0}});
  fs::create_directories("garbage/open");
  std::ofstream("garbage/open/task_bodyupper.pcd") << "this is not a point cloud\n\x01\x02";
  fs::create_directories("truncated/open");
  std::ofstream("truncated/open/task_bodyupper.pcd")
    << "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 1000\n"
    << "HEIGHT 1\nPOINTS 1000\nDATA binary\n\x01\x02\x03";
  // A directory where the file should be cannot be read as one.
  fs::create_directories("dir_instead/open/task_bodyupper.pcd");

  auto a = analyzer();
  struct Case
  {
    std::string directory;
    ToiletType type;
    std::string error;
  };
  const Case cases[] = {
    {"ok", static_cast<ToiletType>(3), "Invalid toilet type!"},
    {"ok", static_cast<ToiletType>(-1), "Invalid toilet type!"},
    {"missing", ToiletType::OPEN, "Failed to load PCD file: missing/open/task_bodyupper.pcd"},
    {"garbage", ToiletType::OPEN, "Failed to load PCD file: garbage/open/task_bodyupper.pcd"},
    {"truncated", ToiletType::OPEN,
      "Failed to load PCD file: truncated/open/task_bodyupper.pcd"},
    {"dir_instead", ToiletType::OPEN,
      "Failed to load PCD file: dir_instead/open/task_bodyupper.pcd"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.directory + " -> " + c.error);
    clearLogs();
    auto stale = std::make_shared<ToiletAnalyzer::Cloud>();
    stale->push_back(pcl::PointXYZ(9.0f, 9.0f, 9.0f));
    ToiletAnalyzer::CloudPtr cloud = stale;
    EXPECT_FALSE(a.loadPCDCloud(c.directory, c.type, cloud));
    EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_ERROR, c.error));
    // The caller's cloud is replaced before anything is examined.
    ASSERT_TRUE(cloud);
    EXPECT_NE(stale.get(), cloud.get());
    EXPECT_EQ(1u, stale->size());
  }
}

TEST_F(ToiletAnalyzerTest, LoadChecksTheDeclaredPointsAgainstTheFileBeforeReadingIt)
{
  ScopedTempCwd cwd("zek_toilet");
  const auto write = [](const std::string & directory, const std::string & text) {
      fs::create_directories(directory + "/open");
      std::ofstream(directory + "/open/task_bodyupper.pcd", std::ios::binary) << text;
    };
  const std::string head =
    "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
  // About 200 bytes that claim hundreds of millions of points.
  write("huge_binary", head + "WIDTH 300000000\nHEIGHT 1\nPOINTS 300000000\nDATA binary\n" +
    std::string(40, '\x01'));
  write("huge_ascii", head + "WIDTH 2000000000\nHEIGHT 1\nPOINTS 2000000000\nDATA ascii\n1 2 3\n");
  write("huge_compressed", head +
    "WIDTH 300000000\nHEIGHT 1\nPOINTS 300000000\nDATA binary_compressed\n" +
    std::string(40, '\x01'));
  write("overflowing", head + "WIDTH 4294967296\nHEIGHT 4294967296\nPOINTS 0\nDATA ascii\n");
  write("inconsistent", head + "WIDTH 2\nHEIGHT 1\nPOINTS 1\nDATA ascii\n1 2 3\n");
  write("no_data_line", head + "WIDTH 1\nHEIGHT 1\nPOINTS 1\n1 2 3\n");

  auto a = analyzer();
  g_largest_refused = 0;
  g_cap_allocations = true;
  for (const std::string directory :
    {"huge_binary", "huge_ascii", "huge_compressed", "overflowing", "inconsistent", "no_data_line"})
  {
    SCOPED_TRACE(directory);
    clearLogs();
    ToiletAnalyzer::CloudPtr cloud;
    EXPECT_FALSE(a.loadPCDCloud(directory, ToiletType::OPEN, cloud));
    EXPECT_EQ(
      std::vector<std::string>{"Failed to load PCD file: " + directory + "/open/task_bodyupper.pcd"},
      errors());
    ASSERT_TRUE(cloud);
    EXPECT_TRUE(cloud->empty());
  }
  g_cap_allocations = false;
  EXPECT_EQ(0u, g_largest_refused.load()) << "a reader asked for that many bytes";

  // Binary data of exactly the declared size still loads, and so does a
  // header with Windows line ends.
  std::string binary = head + "WIDTH 2\nHEIGHT 1\nPOINTS 2\nDATA binary\n";
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}) {
    binary.append(reinterpret_cast<const char *>(&v), sizeof(v));
  }
  write("binary", binary);
  write("crlf", std::regex_replace(
      head + "WIDTH 1\nHEIGHT 1\nPOINTS 1\nDATA ascii\n", std::regex("\n"), "\r\n") + "7 8 9\n");
  ToiletAnalyzer::CloudPtr cloud;
  ASSERT_TRUE(a.loadPCDCloud("binary", ToiletType::OPEN, cloud));
  // PCL's reader is loaded only now, from a module beside the library.
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_NE(mapped.find("libqor_zek_pcd_io.so"), std::string::npos);
  ASSERT_EQ(2u, cloud->size());
  EXPECT_EQ(6.0f, cloud->points[1].z);
  ASSERT_TRUE(a.loadPCDCloud("crlf", ToiletType::OPEN, cloud));
  ASSERT_EQ(1u, cloud->size());
  EXPECT_EQ(9.0f, cloud->points[0].z);
}

TEST_F(ToiletAnalyzerTest, ACloudOfNoPointsLoadsEmpty)
{
  ScopedTempCwd cwd("zek_toilet");
  writePcd("ascii/open/task_bodyupper.pcd", {});
  fs::create_directories("binary/open");
  std::ofstream("binary/open/task_bodyupper.pcd", std::ios::binary)
    << "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 0\n"
    << "HEIGHT 1\nPOINTS 0\nDATA binary\n";
  auto a = analyzer();
  for (const std::string directory : {"ascii", "binary"}) {
    SCOPED_TRACE(directory);
    clearLogs();
    ToiletAnalyzer::CloudPtr cloud;
    ASSERT_TRUE(a.loadPCDCloud(directory, ToiletType::OPEN, cloud));
    ASSERT_TRUE(cloud);
    EXPECT_TRUE(cloud->empty());
    EXPECT_TRUE(logged(
        RCUTILS_LOG_SEVERITY_INFO, "Loaded PCD: " + directory + "/open/task_bodyupper.pcd (points: 0)"));
  }
}

TEST_F(ToiletAnalyzerTest, ProjectionKeepsCloudOrderAndAveragesZ)
{
  auto a = analyzer();
  auto cloud = std::make_shared<ToiletAnalyzer::Cloud>();
  cloud->push_back(pcl::PointXYZ(1.0f, 2.0f, 0.5f));
  cloud->push_back(pcl::PointXYZ(-3.0f, 4.0f, 1.5f));
  cloud->push_back(pcl::PointXYZ(kNaN, 0.0f, 1.0f));
  std::vector<cv::Point2f> points{{7.0f, 7.0f}};
  EXPECT_DOUBLE_EQ(1.0, a.extractXYPointsAndAvgZ(cloud, points));
  ASSERT_EQ(3u, points.size());
  EXPECT_EQ(cv::Point2f(1.0f, 2.0f), points[0]);
  EXPECT_EQ(cv::Point2f(-3.0f, 4.0f), points[1]);
  EXPECT_TRUE(std::isnan(points[2].x));  // projection does not filter
  EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_DEBUG, "Average Z value of point cloud: 1.000000"));

  EXPECT_TRUE(std::isnan(a.extractXYPointsAndAvgZ(std::make_shared<ToiletAnalyzer::Cloud>(), points)));
  EXPECT_TRUE(points.empty());
}

// =============================================================== density mask

TEST_F(ToiletAnalyzerTest, DensityMaskPadsTheBoundsAndMarksOccupiedCells)
{
  auto a = analyzer();
  std::vector<cv::Point2f> points;
  for (int i = 0; i <= 100; ++i) {
    points.emplace_back(0.01f * i, 0.0f);        // bottom edge
    points.emplace_back(0.01f * i, 2.0f);        // top edge
    points.emplace_back(0.0f, 0.02f * i);        // left edge
  }
  double min_x, max_x, min_y, max_y;
  const cv::Mat mask = a.generateDensityMask(points, min_x, max_x, min_y, max_y);
  EXPECT_NEAR(-0.1, min_x, 1e-9);
  EXPECT_NEAR(1.1, max_x, 1e-9);
  EXPECT_NEAR(-0.2, min_y, 1e-9);
  EXPECT_NEAR(2.2, max_y, 1e-9);
  ASSERT_EQ(CV_8UC1, mask.type());
  ASSERT_EQ(500, mask.rows);
  ASSERT_EQ(500, mask.cols);

  const auto cell = [&](float x, float y) {
      const int col = static_cast<int>((x - min_x) * 500 / (max_x - min_x));
      const int row = static_cast<int>((y - min_y) * 500 / (max_y - min_y));
      return mask.at<uchar>(row, col);
    };
  EXPECT_EQ(255, cell(0.5f, 0.0f));
  EXPECT_EQ(255, cell(0.0f, 1.0f));
  EXPECT_EQ(255, cell(0.5f, 2.0f));   // rows grow with y: the top edge is at high rows
  EXPECT_EQ(0, cell(0.5f, 1.0f));     // the empty middle
  EXPECT_EQ(0, cell(1.05f, 1.0f));    // the padding right of the set
  cv::Mat values;
  cv::Mat not_binary = (mask != 0) & (mask != 255);
  EXPECT_EQ(0, cv::countNonZero(not_binary));
}

TEST_F(ToiletAnalyzerTest, DensityMaskOfDegeneratePointSetsIsEmptyAndSafe)
{
  const float inf = std::numeric_limits<float>::infinity();
  struct Case
  {
    const char * name;
    std::vector<cv::Point2f> points;
  };
  const Case cases[] = {
    {"no points", {}},
    {"one x value", {{0.3f, 0.0f}, {0.3f, 0.5f}, {0.3f, 1.0f}}},
    {"one y value", {{0.0f, 0.3f}, {0.5f, 0.3f}, {1.0f, 0.3f}}},
    {"one point repeated", {{0.2f, 0.2f}, {0.2f, 0.2f}}},
    {"only non-finite", {{kNaN, 0.0f}, {inf, 1.0f}, {0.0f, -inf}}},
  };
  auto a = analyzer();
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    double min_x, max_x, min_y, max_y;
    const cv::Mat mask = a.generateDensityMask(c.points, min_x, max_x, min_y, max_y);
    ASSERT_EQ(500, mask.rows);
    EXPECT_EQ(0, cv::countNonZero(mask));
  }
}

TEST_F(ToiletAnalyzerTest, DensityMaskKeepsCellsAboveOnePercentOfTheBlurredMaximum)
{
  auto a = analyzer();
  // Bounds from two anchors: (0, 0) and (1, 1), padded to -0.1 .. 1.1, so a
  // cell is 1.2 / 500 = 2.4 mm. A block of cells holding four points each
  // sets the scale (255 after normalising, 255 after the blur inside it); a
  // lone point at (1, 1) normalises to 64 and blurs to 64 x 0.2514^2 = 4 at
  // its centre: above 1 % of 255 (2.55), below 2 % (5.1).
  const double cell = 1.2 / 500;
  std::vector<cv::Point2f> points = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  for (int i = 60; i < 120; ++i) {
    for (int j = 60; j < 120; ++j) {
      const cv::Point2f centre(
        static_cast<float>(-0.1 + (i + 0.5) * cell), static_cast<float>(-0.1 + (j + 0.5) * cell));
      points.insert(points.end(), 4, centre);
    }
  }
  double min_x, max_x, min_y, max_y;
  const cv::Mat mask = a.generateDensityMask(points, min_x, max_x, min_y, max_y);
  ASSERT_NEAR(-0.1, min_x, 1e-9);
  ASSERT_NEAR(1.1, max_y, 1e-9);
  const int lone = static_cast<int>((1.0 - min_x) / cell);
  EXPECT_EQ(255, mask.at<uchar>(lone, lone));
  EXPECT_EQ(255, mask.at<uchar>(lone - 1, lone + 1));
  // Two cells out on one axis and one on the other the blur leaves
  // 64 x 0.2218 x 0.1525 = 2.2: not above 2.55 (but above half a percent).
  EXPECT_EQ(0, mask.at<uchar>(lone + 1, lone + 2));
  EXPECT_EQ(0, mask.at<uchar>(lone - 2, lone - 1));
}

TEST_F(ToiletAnalyzerTest, DensityMaskIgnoresNonFinitePointsAmongGoodOnes)
{
  auto a = analyzer();
  std::vector<cv::Point2f> good;
  for (int i = 0; i <= 50; ++i) {
    good.emplace_back(0.02f * i, 0.5f + 0.01f * i);
  }
  std::vector<cv::Point2f> mixed = good;
  mixed.insert(mixed.begin() + 10, cv::Point2f(kNaN, 0.3f));
  mixed.emplace_back(std::numeric_limits<float>::infinity(), 0.0f);
  mixed.emplace_back(0.5f, -std::numeric_limits<float>::infinity());

  double g[4], m[4];
  const cv::Mat good_mask = a.generateDensityMask(good, g[0], g[1], g[2], g[3]);
  const cv::Mat mixed_mask = a.generateDensityMask(mixed, m[0], m[1], m[2], m[3]);
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(g[i], m[i]);
  }
  EXPECT_EQ(0, cv::countNonZero(good_mask != mixed_mask));
  EXPECT_GT(cv::countNonZero(good_mask), 0);
}

// ============================================================ contours on masks

TEST_F(ToiletAnalyzerTest, ContoursComeLargestFirstInWorldCoordinatesWithinACell)
{
  auto a = analyzer();
  // Bounds of 1 m x 2 m: a cell is 2 mm wide and 4 mm high.
  const double min_x = 0.0, max_x = 1.0, min_y = -1.0, max_y = 1.0;
  const double cell_w = 1.0 / 500, cell_h = 2.0 / 500;
  cv::Mat mask = cv::Mat::zeros(500, 500, CV_8UC1);
  struct Blob
  {
    double cx, cy, r;   // world units; r along x
  };
  const Blob small{0.25, -0.5, 0.08};
  const Blob large{0.6, 0.3, 0.2};
  for (const Blob & b : {small, large}) {
    const cv::Point center(
      static_cast<int>((b.cx - min_x) / cell_w), static_cast<int>((b.cy - min_y) / cell_h));
    // An ellipse in cells is a circle in the world (cells are not square).
    cv::ellipse(
      mask, center, cv::Size(static_cast<int>(b.r / cell_w), static_cast<int>(b.r / cell_h)), 0,
      0, 360, cv::Scalar(255), cv::FILLED);
  }
  const auto list = a.extractAndSortContours(mask, min_x, max_x, min_y, max_y);
  ASSERT_EQ(2u, list.size());
  EXPECT_GT(list[0].second, list[1].second);
  EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_DEBUG, "Extracted 2 contours (sorted by area)"));
  // Area in cells, not in square metres.
  EXPECT_NEAR(kPi * (0.2 / cell_w) * (0.2 / cell_h), list[0].second, 0.03 * list[0].second);

  const Blob * blobs[] = {&large, &small};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(list[i].first.empty());
    const double cell_diagonal = std::hypot(cell_w, cell_h);
    for (const auto & p : list[i].first) {
      const double r = std::hypot(p.x - blobs[i]->cx, p.y - blobs[i]->cy);
      EXPECT_NEAR(blobs[i]->r, r, cell_diagonal);
    }
  }
}

TEST_F(ToiletAnalyzerTest, ShrinkErodesByTheDistanceOnTheXScaleOnly)
{
  auto a = analyzer();
  // x spans 0.5 m (1000 cells per metre), y spans 1 m (500 cells per metre):
  // the 0.05 shrink uses a kernel of (int)(2 * 0.05 * 1000 + 1) = 101 cells,
  // i.e. 50 cells on each side: 0.05 m in x but 0.1 m in y.
  const double min_x = 0.0, max_x = 0.5, min_y = 0.0, max_y = 1.0;
  const auto shrunk = a.shrinkContour(square(0.1f, 0.2f, 0.4f, 0.8f), 0.05, min_x, max_x, min_y, max_y);
  ASSERT_FALSE(shrunk.empty());
  cv::Rect2f box = worldBox(shrunk);
  const double tol_x = 2.0 / 1000, tol_y = 2.0 / 500;
  EXPECT_NEAR(0.15, box.x, tol_x);
  EXPECT_NEAR(0.35, box.x + box.width, tol_x);
  EXPECT_NEAR(0.3, box.y, tol_y);
  EXPECT_NEAR(0.7, box.y + box.height, tol_y);

  // Shrinking past the middle leaves nothing.
  EXPECT_TRUE(a.shrinkContour(square(0.1f, 0.2f, 0.4f, 0.8f), 0.2, min_x, max_x, min_y, max_y).empty());
  // No polygon, nothing to shrink.
  EXPECT_TRUE(a.shrinkContour({}, 0.05, min_x, max_x, min_y, max_y).empty());
}

TEST_F(ToiletAnalyzerTest, ShrinkWithOutOfRangeDistancesOrBoundsStaysDefined)
{
  auto a = analyzer();
  const auto outline = square(0.1f, 0.2f, 0.4f, 0.8f);
  struct Case
  {
    const char * name;
    double distance;
    bool expect_whole;   // true: unchanged polygon, false: nothing left
  };
  const Case cases[] = {
    {"negative distance", -0.05, true},
    {"NaN distance", std::nan(""), true},
    {"huge distance", 1e12, false},
    {"infinite distance", std::numeric_limits<double>::infinity(), false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = a.shrinkContour(outline, c.distance, 0.0, 0.5, 0.0, 1.0);
    if (c.expect_whole) {
      ASSERT_FALSE(result.empty());
      const cv::Rect2f box = worldBox(result);
      EXPECT_NEAR(0.1, box.x, 0.002);
      EXPECT_NEAR(0.4, box.x + box.width, 0.002);
    } else {
      EXPECT_TRUE(result.empty());
    }
  }
  // Degenerate bounds (zero width): no cell can be computed, nothing is left.
  EXPECT_TRUE(a.shrinkContour(outline, 0.05, 0.3, 0.3, 0.0, 1.0).empty());
}

TEST_F(ToiletAnalyzerTest, DifferenceKeepsBothBordersOfARingAndOnlyTheOuterOtherwise)
{
  auto a = analyzer();
  const double b[4] = {0.0, 1.0, 0.0, 1.0};   // 2 mm cells
  const double tol = 2.0 / 500;
  const auto outer = square(0.2f, 0.2f, 0.8f, 0.8f);
  struct Case
  {
    const char * name;
    std::vector<cv::Point2f> inner;
    cv::Rect2f expected;
    double area;
  };
  const Case cases[] = {
    // A hole in the middle: one polygon with the outline and the hole's
    // border, joined by a bridge that encloses nothing.
    {"hole", square(0.4f, 0.4f, 0.6f, 0.6f), cv::Rect2f(0.2f, 0.2f, 0.6f, 0.6f), 0.32},
    {"left half removed", square(0.0f, 0.0f, 0.5f, 1.0f), cv::Rect2f(0.5f, 0.2f, 0.3f, 0.6f), 0.18},
    {"nothing removed", {}, cv::Rect2f(0.2f, 0.2f, 0.6f, 0.6f), 0.36},
    {"disjoint inner", square(0.85f, 0.85f, 0.95f, 0.95f), cv::Rect2f(0.2f, 0.2f, 0.6f, 0.6f), 0.36},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = a.calculateContourDifference(outer, c.inner, b[0], b[1], b[2], b[3]);
    ASSERT_FALSE(result.empty());
    const cv::Rect2f box = worldBox(result);
    EXPECT_NEAR(c.expected.x, box.x, tol);
    EXPECT_NEAR(c.expected.y, box.y, tol);
    EXPECT_NEAR(c.expected.x + c.expected.width, box.x + box.width, tol);
    EXPECT_NEAR(c.expected.y + c.expected.height, box.y + box.height, tol);
    EXPECT_NEAR(c.area, cv::contourArea(result), 0.01);
    const bool ring = std::string(c.name) == "hole";
    int inner_vertices = 0;
    for (const auto & p : result) {
      inner_vertices += p.x > box.x + 2 * tol && p.x < box.x + box.width - 2 * tol &&
        p.y > box.y + 2 * tol && p.y < box.y + box.height - 2 * tol;
    }
    if (ring) {
      EXPECT_GE(inner_vertices, 4);
      EXPECT_LT(cv::pointPolygonTest(result, cv::Point2f(0.5f, 0.5f), false), 0.0);
      EXPECT_GT(cv::pointPolygonTest(result, cv::Point2f(0.3f, 0.5f), false), 0.0);
      // Rays from the middle of the hole each meet the hole's border and the
      // outline: a curve all round, halfway between them.
      const auto curve = a.calculateCenterCurveByRayCasting(result, {0.5f, 0.5f}, 180, 1.0);
      EXPECT_EQ(180u, curve.size());
      for (const auto & p : curve) {
        const double chebyshev = std::max(std::fabs(p.x - 0.5), std::fabs(p.y - 0.5));
        EXPECT_NEAR(0.2, chebyshev, 3 * tol) << p;
      }
    } else {
      EXPECT_EQ(0, inner_vertices);
    }
  }
  EXPECT_TRUE(a.calculateContourDifference(outer, outer, b[0], b[1], b[2], b[3]).empty());
}

// ================================================================== centroid

TEST_F(ToiletAnalyzerTest, CentroidIsThePointMeanAndLogsTheFirstFivePoints)
{
  auto a = analyzer();
  EXPECT_EQ(cv::Point2f(0.5f, 0.5f), a.calculateContourCentroid(square(0, 0, 1, 1)));
  EXPECT_TRUE(loggedInOrder({
    "Sample points in contour:",
    "  Point[0]: (0.000000, 0.000000)", "  Point[1]: (1.000000, 0.000000)",
    "  Point[2]: (1.000000, 1.000000)", "  Point[3]: (0.000000, 1.000000)"}));

  clearLogs();
  std::vector<cv::Point2f> seven;
  for (int i = 0; i < 7; ++i) {
    seven.emplace_back(static_cast<float>(i), 2.0f * i);
  }
  EXPECT_EQ(cv::Point2f(3.0f, 6.0f), a.calculateContourCentroid(seven));
  int point_lines = 0;
  for (const auto & r : logs()) {
    point_lines += r.message.rfind("  Point[", 0) == 0;
  }
  EXPECT_EQ(5, point_lines);
  EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_DEBUG, "  Point[4]: (4.000000, 8.000000)"));
  EXPECT_FALSE(logged(RCUTILS_LOG_SEVERITY_DEBUG, "  Point[5]: (5.000000, 10.000000)"));
}

TEST_F(ToiletAnalyzerTest, CentroidOfAnEmptyOrNonFiniteContour)
{
  auto a = analyzer();
  EXPECT_EQ(cv::Point2f(0.0f, 0.0f), a.calculateContourCentroid({}));
  EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_ERROR, "Contour is empty!"));

  // Non-finite mean: the per-axis median (upper middle), NaN ranked last.
  clearLogs();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<cv::Point2f> contour = {{4, 40}, {kNaN, 10}, {1, kNaN}, {3, 30}, {2, 20}};
  EXPECT_EQ(cv::Point2f(3.0f, 30.0f), a.calculateContourCentroid(contour));
  EXPECT_TRUE(loggedInOrder({
    "Centroid calculation produced NaN/Inf values!", "Sum_x=nan, Sum_y=nan, Count=5"}));

  clearLogs();
  EXPECT_EQ(cv::Point2f(2.0f, 2.0f), a.calculateContourCentroid({{inf, 0}, {1, 1}, {2, 2}, {0, 3}}));
  EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_ERROR, "Sum_x=inf, Sum_y=6.000000, Count=4"));
}

// ============================================================== centre curve

TEST_F(ToiletAnalyzerTest, CenterCurveOfACBandRunsAlongItsMidRadius)
{
  auto a = analyzer();
  struct Case
  {
    const char * name;
    double r_in, r_out;
    int first_deg, last_deg;   // the band's angular extent
    cv::Point2f centroid;
  };
  const Case cases[] = {
    // Odd end angles: no ray runs exactly along a cut end of the band.
    {"opening to -x", 0.15, 0.25, -149, 149, {0.0f, 0.0f}},
    {"horseshoe opening to -y", 0.2, 0.3, -61, 241, {0.0f, 0.0f}},
    {"thin band", 0.29, 0.31, -171, 171, {0.0f, 0.0f}},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const auto polygon = cBandPolygon(c.r_in, c.r_out, c.first_deg, c.last_deg);
    const auto curve = a.calculateCenterCurveByRayCasting(polygon, c.centroid, 180, 1.0);
    ASSERT_FALSE(curve.empty());
    const double mid = 0.5 * (c.r_in + c.r_out);
    double previous_angle = -1.0;
    for (const auto & p : curve) {
      // Chords of 1 degree sag by r * (1 - cos 0.5 deg) < 1e-5.
      EXPECT_NEAR(mid, radiusOf(p), 1e-4) << p;
      double angle = std::atan2(p.y, p.x) * 180.0 / kPi;
      if (angle < 0) {
        angle += 360.0;
      }
      // Ray i is at 2i degrees and the midpoint stays on it.
      EXPECT_NEAR(0.0, std::remainder(angle, 2.0), 1e-3) << p;
      EXPECT_GT(angle, previous_angle);   // ray order: counter-clockwise from +x
      previous_angle = angle;
      // Nothing from the opening.
      double rel = angle - 0.5 * (c.first_deg + c.last_deg);
      rel = std::remainder(rel, 360.0);
      EXPECT_LE(std::fabs(rel), 0.5 * (c.last_deg - c.first_deg) + 1e-3) << p;
    }
    // Ray 0 (+x) and ray 45 (+y) both lie on these bands.
    bool on_x = false, on_y = false;
    for (const auto & p : curve) {
      on_x |= std::fabs(p.y) < 1e-5 && std::fabs(p.x - mid) < 1e-4;
      on_y |= std::fabs(p.x) < 1e-5 && std::fabs(p.y - mid) < 1e-4;
    }
    EXPECT_TRUE(on_x);
    EXPECT_TRUE(on_y);
  }
}

TEST_F(ToiletAnalyzerTest, CenterCurveFromAnOffCentreCentroidTakesTheTwoNearestCrossings)
{
  auto a = analyzer();
  // Seen from inside the hollow but off its centre, a ray still meets the
  // inner and then the outer border of the band first.
  const auto polygon = cBandPolygon(0.2, 0.3, -149, 149);
  const cv::Point2f c(0.03f, -0.02f);
  const auto curve = a.calculateCenterCurveByRayCasting(polygon, c, 90, 1.0);
  ASSERT_FALSE(curve.empty());
  for (const auto & p : curve) {
    if (std::fabs(std::atan2(p.y, p.x)) > 145.0 * kPi / 180.0) {
      continue;   // rays that leave through the cut ends of the band
    }
    const double dx = p.x - c.x, dy = p.y - c.y;
    const double ux = dx / std::hypot(dx, dy), uy = dy / std::hypot(dx, dy);
    // Solve |c + t u| = r for both radii and take the midpoint.
    const auto hit = [&](double r) {
        const double bq = c.x * ux + c.y * uy;
        const double cq = c.x * c.x + c.y * c.y - r * r;
        return -bq + std::sqrt(bq * bq - cq);
      };
    const double t_mid = 0.5 * (hit(0.2) + hit(0.3));
    EXPECT_NEAR(t_mid, std::hypot(dx, dy), 2e-4) << p;
  }
}

TEST_F(ToiletAnalyzerTest, CenterCurveTakesTheNearestTwoOfFourCrossings)
{
  auto a = analyzer();
  // Two nested C bands joined along their cut end (one polygon): rays away
  // from the cut cross 0.10, 0.15, 0.25 and 0.30 m; the point lies between
  // the nearest two.
  std::vector<cv::Point2f> polygon;
  const auto at = [](double r, double deg) {
      const double t = deg * kPi / 180.0;
      return cv::Point2f(static_cast<float>(r * std::cos(t)), static_cast<float>(r * std::sin(t)));
    };
  for (int d = -150; d <= 150; ++d) {polygon.push_back(at(0.30, d));}
  for (int d = 150; d >= -145; --d) {polygon.push_back(at(0.25, d));}
  for (int d = -145; d <= 150; ++d) {polygon.push_back(at(0.15, d));}
  for (int d = 150; d >= -150; --d) {polygon.push_back(at(0.10, d));}
  const auto curve = a.calculateCenterCurveByRayCasting(polygon, {0.0f, 0.0f}, 180, 1.0);
  int checked = 0;
  for (const auto & p : curve) {
    if (std::fabs(std::atan2(p.y, p.x)) < 140.0 * kPi / 180.0) {
      EXPECT_NEAR(0.125, radiusOf(p), 1e-4) << p;
      ++checked;
    }
  }
  EXPECT_EQ(141, checked);   // every ray from -140 to 140 degrees
}

TEST_F(ToiletAnalyzerTest, CenterCurveFailuresAndTheRetryFromTheGeometricCentre)
{
  auto a = analyzer();
  // A plain disk around the centroid: every ray crosses once and the point
  // test finds a single change, so there is no curve (and no retry: inside).
  std::vector<cv::Point2f> disk;
  for (int d = 0; d < 360; d += 3) {
    disk.emplace_back(0.2f * std::cos(d * kPi / 180), 0.2f * std::sin(d * kPi / 180));
  }
  EXPECT_TRUE(a.calculateCenterCurveByRayCasting(disk, {0.0f, 0.0f}, 180, 1.0).empty());
  EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_ERROR, "Failed to calculate any center curve points!"));
  EXPECT_FALSE(logged(RCUTILS_LOG_SEVERITY_ERROR, "Centroid is outside the contour!"));

  clearLogs();
  EXPECT_TRUE(a.calculateCenterCurveByRayCasting({{0, 0}, {1, 0}}, {0.5f, 0.5f}, 180, 1.0).empty());
  EXPECT_EQ(std::vector<std::string>{"Contour has too few points: 2"}, errors());

  clearLogs();
  EXPECT_TRUE(a.calculateCenterCurveByRayCasting(disk, {kNaN, 0.0f}, 180, 1.0).empty());
  EXPECT_EQ(std::vector<std::string>{"Centroid is NaN!"}, errors());

  // A small square far from the given centroid: all 2-degree rays miss it,
  // the centroid is outside, and the retry runs from the square's centre.
  clearLogs();
  const auto small = square(-0.05f, -0.05f, 0.05f, 0.05f);
  EXPECT_TRUE(a.calculateCenterCurveByRayCasting(small, {10.0f, 0.2f}, 180, 1.0).empty());
  EXPECT_TRUE(loggedInOrder({
    "Failed to calculate any center curve points!", "Centroid is outside the contour!",
    "Re-Trying with geometric center: (0.000000, 0.000000)",
    "Failed to calculate any center curve points!"}));

  // Without a positive maximum distance it is twice the larger box side.
  clearLogs();
  a.calculateCenterCurveByRayCasting(cBandPolygon(0.1, 0.2, -90, 90), {0.0f, 0.0f}, 4, 0.0);
  EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_DEBUG, "Auto-calculated max_distance: 0.800000"));
}

TEST_F(ToiletAnalyzerTest, RaysThroughVerticesCountEachBorderOnce)
{
  auto a = analyzer();
  // A diamond-shaped window in a square plate, joined by a slit along -x: the
  // +x and +y rays pass exactly through vertices of both borders. Counted
  // once each, the ray's point is halfway between the borders.
  const std::vector<cv::Point2f> plate = {
    {-2.0f, 0.01f}, {-2.0f, 2.0f}, {0.0f, 2.0f}, {2.0f, 2.0f}, {2.0f, 0.0f}, {2.0f, -2.0f},
    {-2.0f, -2.0f}, {-2.0f, -0.01f}, {-0.99f, -0.01f}, {0.0f, -1.0f}, {1.0f, 0.0f},
    {0.0f, 1.0f}, {-0.99f, 0.01f}};
  const auto curve = a.calculateCenterCurveByRayCasting(plate, {0.0f, 0.0f}, 4, 1.0);
  bool saw_x = false, saw_y = false;
  for (const auto & p : curve) {
    if (std::fabs(p.y) < 1e-6 && p.x > 0) {
      saw_x = true;
      EXPECT_NEAR(1.5, p.x, 1e-6);
    }
    if (std::fabs(p.x) < 1e-6 && p.y > 0) {
      saw_y = true;
      EXPECT_NEAR(1.5, p.y, 1e-6);
    }
  }
  EXPECT_TRUE(saw_x);
  EXPECT_TRUE(saw_y);
}

// ================================================== point, segment and circle

TEST_F(ToiletAnalyzerTest, InsideTestCountsTheEdgeAsInside)
{
  auto a = analyzer();
  const auto box = square(0, 0, 1, 1);
  struct Case
  {
    cv::Point2f p;
    bool inside;
  };
  const Case cases[] = {
    {{0.5f, 0.5f}, true}, {{1.0f, 0.5f}, true}, {{0.0f, 0.0f}, true},
    {{1.5f, 0.5f}, false}, {{-0.001f, 0.5f}, false}};
  for (const auto & c : cases) {
    EXPECT_EQ(c.inside, a.isPointInsideContour(c.p, box)) << c.p;
  }
  EXPECT_TRUE(errors().empty());
  EXPECT_FALSE(a.isPointInsideContour({0.5f, 0.5f}, {{0, 0}, {1, 1}}));
  EXPECT_EQ(std::vector<std::string>{"Contour must have at least 3 points"}, errors());
}

TEST_F(ToiletAnalyzerTest, PointToSegmentDistanceAndFoot)
{
  auto a = analyzer();
  struct Case
  {
    const char * name;
    cv::Point2f p, s, e, foot;
    float distance;
  };
  const Case cases[] = {
    {"perpendicular", {1, 1}, {0, 0}, {2, 0}, {1, 0}, 1.0f},
    {"before the start", {-3, 4}, {0, 0}, {2, 0}, {0, 0}, 5.0f},
    {"past the end", {5, -4}, {0, 0}, {2, 0}, {2, 0}, 5.0f},
    {"degenerate segment", {3, 4}, {0, 0}, {0.0001f, 0}, {0, 0}, 5.0f},
    {"diagonal", {0, 2}, {0, 0}, {2, 2}, {1, 1}, std::sqrt(2.0f)},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    cv::Point2f foot(-9, -9);
    EXPECT_FLOAT_EQ(c.distance, a.pointToLineDistance(c.p, c.s, c.e, foot));
    EXPECT_NEAR(c.foot.x, foot.x, 1e-6);
    EXPECT_NEAR(c.foot.y, foot.y, 1e-6);
  }
}

TEST_F(ToiletAnalyzerTest, ClosestPointOnAnOpenPolyline)
{
  auto a = analyzer();
  const std::vector<cv::Point2f> curve = {{0, 0}, {2, 0}, {2, 2}};
  EXPECT_EQ(cv::Point2f(1.0f, 0.0f), a.findClosestPointOnCurve({1.0f, -1.0f}, curve));
  EXPECT_EQ(cv::Point2f(2.0f, 1.5f), a.findClosestPointOnCurve({3.0f, 1.5f}, curve));
  // The polyline is open: no closing segment from (2, 2) back to (0, 0).
  EXPECT_EQ(cv::Point2f(2.0f, 0.0f), a.findClosestPointOnCurve({3.0f, -1.0f}, curve));
  // A closing segment would pass at 0.35 from this point; the open polyline's nearest is 1.0 away.
  EXPECT_EQ(cv::Point2f(2.0f, 1.5f), a.findClosestPointOnCurve({1.0f, 1.5f}, curve));
  // A tie goes to the earlier segment.
  EXPECT_EQ(cv::Point2f(1.0f, 0.0f), a.findClosestPointOnCurve({1.0f, 1.0f}, curve));
  EXPECT_EQ(cv::Point2f(7.0f, 7.0f), a.findClosestPointOnCurve({3.0f, 3.0f}, {{7, 7}}));
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(cv::Point2f(3.0f, 3.0f), a.findClosestPointOnCurve({3.0f, 3.0f}, {}));
  EXPECT_EQ(std::vector<std::string>{"Center curve is empty"}, errors());
}

TEST_F(ToiletAnalyzerTest, CircleSegmentIntersections)
{
  auto a = analyzer();
  struct Case
  {
    const char * name;
    cv::Point2f p1, p2;
    std::vector<cv::Point2f> expected;   // in order along the segment
  };
  const cv::Point2f m(0.0f, 0.0f);
  const Case cases[] = {
    {"secant, left to right", {-2, 0}, {2, 0}, {{-1, 0}, {1, 0}}},
    {"secant, right to left", {2, 0}, {-2, 0}, {{1, 0}, {-1, 0}}},
    {"tangent", {-2, 1}, {2, 1}, {{0, 1}}},
    {"miss", {-2, 2}, {2, 2}, {}},
    {"starts inside", {0, 0}, {0, 3}, {{0, 1}}},
    {"wholly inside", {-0.5f, 0}, {0.5f, 0}, {}},
    {"zero length on the circle", {1, 0}, {1, 0}, {}},
    {"zero length inside", {0, 0}, {0, 0}, {}},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const auto hits = a.findCircleLineIntersections(m, 1.0f, c.p1, c.p2);
    ASSERT_EQ(c.expected.size(), hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_NEAR(c.expected[i].x, hits[i].x, 1e-6);
      EXPECT_NEAR(c.expected[i].y, hits[i].y, 1e-6);
    }
  }
}

// ======================================================================= yaw

TEST_F(ToiletAnalyzerTest, YawFollowsTheChordOfTheCentreCurveAroundAnInsidePoint)
{
  auto a = analyzer();
  const auto box = square(-2, -2, 2, 2);
  const auto line = [](cv::Point2f from, cv::Point2f to) {
      std::vector<cv::Point2f> curve;
      for (int i = 0; i <= 20; ++i) {
        curve.push_back(from + (to - from) * (i / 20.0f));
      }
      return curve;
    };
  struct Case
  {
    const char * name;
    std::vector<cv::Point2f> curve;
    double yaw;
  };
  const Case cases[] = {
    {"along +x", line({-1.5f, 0.5f}, {1.5f, 0.5f}), 0.0},
    {"along -x is pi, not -pi", line({1.5f, 0.5f}, {-1.5f, 0.5f}), kPi},
    {"along +y", line({0.5f, -1.5f}, {0.5f, 1.5f}), kPi / 2},
    {"along -y", line({0.5f, 1.5f}, {0.5f, -1.5f}), -kPi / 2},
    {"diagonal down-left", line({1.5f, 1.5f}, {-1.5f, -1.5f}), -3 * kPi / 4},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    clearLogs();
    const double yaw = a.calculateGraspPoseYaw({0.3f, 0.3f}, box, c.curve, 0.2);
    EXPECT_NEAR(c.yaw, yaw, 1e-5);
    EXPECT_GT(yaw, -kPi);
    EXPECT_LE(yaw, kPi);
    EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_INFO, "Point is inside contour"));
  }

  // The chord's ends are found on the circle around the closest curve point.
  cv::Point2f first, closest, second;
  ASSERT_TRUE(a.calculateLineSegmentEndpoints(
      {0.3f, 0.9f}, line({-1.5f, 0.5f}, {1.5f, 0.5f}), first, closest, second, 0.2));
  EXPECT_NEAR(0.3f, closest.x, 1e-6);
  EXPECT_NEAR(0.5f, closest.y, 1e-6);
  EXPECT_NEAR(0.1f, first.x, 1e-5);
  EXPECT_NEAR(0.5f, second.x, 1e-5);
}

TEST_F(ToiletAnalyzerTest, YawOnTheBandPointsCounterClockwise)
{
  auto a = analyzer();
  const auto polygon = cBandPolygon(0.15, 0.25, -149, 149);
  const auto curve = a.calculateCenterCurveByRayCasting(polygon, {0.0f, 0.0f}, 180, 1.0);
  ASSERT_FALSE(curve.empty());
  struct Case
  {
    int deg;            // where the task point sits on the mid-radius
    double turn;        // yaw relative to the bearing of the task point
  };
  const Case cases[] = {
    {-100, kPi / 2}, {-30, kPi / 2}, {61, kPi / 2}, {135, kPi / 2},
    // The curve starts at ray 0 (+x) and ends just below it: the circle there
    // meets the curve's start first and its end second, and the chord still
    // follows the curve.
    {0, kPi / 2}, {-1, kPi / 2}, {1, kPi / 2},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.deg);
    const double phi = c.deg * kPi / 180.0;
    const cv::Point2f task(
      static_cast<float>(0.2 * std::cos(phi)), static_cast<float>(0.2 * std::sin(phi)));
    const double yaw = a.calculateGraspPoseYaw(task, polygon, curve, 0.03);
    EXPECT_NEAR(0.0, std::remainder(yaw - (phi + c.turn), 2 * kPi), 2.0 * kPi / 180.0);
  }
}

TEST_F(ToiletAnalyzerTest, YawFallsBackToTheBearingOfTheTaskPoint)
{
  auto a = analyzer();
  const auto box = square(-1, -1, 1, 1);
  const std::vector<cv::Point2f> curve = {{-0.5f, 0.0f}, {0.5f, 0.0f}};
  struct Case
  {
    const char * name;
    cv::Point2f task;
    std::vector<cv::Point2f> contour, curve;
    double yaw;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
    {"outside", {3.0f, 3.0f}, box, curve, kPi / 4, {"Point is outside contour"}},
    {"outside behind the origin", {-3.0f, -0.0f}, box, curve, kPi, {"Point is outside contour"}},
    {"degenerate contour", {0.1f, 0.1f}, {{0, 0}, {1, 1}}, curve, kPi / 4,
      {"Contour must have at least 3 points", "Point is outside contour"}},
    {"inside with an empty curve", {0.0f, 0.5f}, box, {}, kPi / 2,
      {"Point is inside contour", "Center curve is empty", "Insufficient intersection points found: 0",
        "Failed to calculate line segment endpoints"}},
    {"inside, circle meets the curve once", {0.0f, 0.5f}, box, {{-0.2f, 0.0f}, {1.5f, 0.0f}},
      kPi / 2,
      {"Point is inside contour", "Insufficient intersection points found: 1",
        "Failed to calculate line segment endpoints"}},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    clearLogs();
    EXPECT_NEAR(c.yaw, a.calculateGraspPoseYaw(c.task, c.contour, c.curve, 0.6), 1e-6);
    EXPECT_TRUE(loggedInOrder(c.lines));
  }
}

// ================================================================== drawings

TEST_F(ToiletAnalyzerTest, DashedLinesAlternateDrawnAndSkippedPieces)
{
  auto a = analyzer();
  cv::Mat image = cv::Mat::zeros(11, 60, CV_8UC3);
  a.drawDashedLine(image, {0, 5}, {35, 5}, cv::Scalar(255, 255, 255), 1, 10);
  const auto lit = [&](int x) {return image.at<cv::Vec3b>(5, x)[0] > 0;};
  for (int x : {1, 5, 9, 21, 25, 29}) {
    EXPECT_TRUE(lit(x)) << x;
  }
  for (int x : {13, 15, 17, 32, 34, 40}) {
    EXPECT_FALSE(lit(x)) << x;
  }

  cv::Mat untouched = cv::Mat::zeros(11, 60, CV_8UC3);
  a.drawDashedLine(untouched, {20, 5}, {20, 5}, cv::Scalar(255, 255, 255), 3, 10);
  EXPECT_EQ(0, cv::countNonZero(untouched.reshape(1)));

  // A dash of no length still finishes (as one-pixel dashes).
  cv::Mat fine = cv::Mat::zeros(11, 60, CV_8UC3);
  a.drawDashedLine(fine, {0, 5}, {30, 5}, cv::Scalar(255, 255, 255), 1, 0);
  EXPECT_GT(cv::countNonZero(fine.reshape(1)), 0);
}

TEST_F(ToiletAnalyzerTest, YawIndicatorsPointWhereTheYawPointsWithWorldYUp)
{
  auto a = analyzer();
  const cv::Point c(200, 200);
  const auto count = [](const cv::Mat & image, cv::Rect area, const cv::Scalar & color) {
      cv::Mat hits;
      cv::inRange(image(area), color - cv::Scalar(40, 40, 40), color + cv::Scalar(40, 40, 40), hits);
      return cv::countNonZero(hits);
    };
  const cv::Scalar purple(128, 0, 128), cyan(0, 200, 200);

  // Outside: a yaw of 45 degrees points up and to the right on the canvas,
  // and its arrow head sits at that end.
  cv::Mat outside(400, 400, CV_8UC3, cv::Scalar(255, 255, 255));
  a.drawSimpleYawIndicator(outside, c, kPi / 4);
  EXPECT_GT(count(outside, cv::Rect(c.x + 15, c.y - 45, 30, 30), purple), 0);
  EXPECT_EQ(0, count(outside, cv::Rect(c.x + 15, c.y + 15, 30, 30), purple));
  EXPECT_GT(
    count(outside, cv::Rect(c.x + 28, c.y - 52, 16, 16), purple),
    count(outside, cv::Rect(c.x - 44, c.y + 28, 16, 16), purple));

  // Inside: an arrow along the chord's direction (here towards -x), beside
  // the dashed normal, the reference arrow along +x and the arc.
  cv::Mat inside(400, 400, CV_8UC3, cv::Scalar(255, 255, 255));
  a.drawYawIndicator(inside, c, {-1.0f, 0.0f}, kPi, 1.0f);
  EXPECT_GT(count(inside, cv::Rect(c.x - 68, c.y - 3, 30, 7), cyan), 20);
}

TEST_F(ToiletAnalyzerTest, LabelsAtTheRightEdgeStayOnTheCanvas)
{
  auto a = analyzer();
  const auto dark_in_last_columns = [](const cv::Mat & image, int top, int bottom) {
      cv::Mat grey;
      cv::cvtColor(image(cv::Rect(image.cols - 3, top, 3, bottom - top)), grey, cv::COLOR_BGR2GRAY);
      return cv::countNonZero(grey < 200);
    };
  for (int size : {400, 800}) {
    SCOPED_TRACE(size);
    cv::Mat status(size, size, CV_8UC3, cv::Scalar(255, 255, 255));
    a.drawTextOnImage(status, "Status: OUTSIDE", {size - 150, 30}, cv::Scalar(255, 0, 0));
    a.drawTextOnImage(status, "Status: INSIDE CONTOUR", {size - 300, 70}, cv::Scalar(0, 100, 0));
    EXPECT_EQ(0, dark_in_last_columns(status, 0, 80));
    cv::Mat legend(size, size, CV_8UC3, cv::Scalar(255, 255, 255));
    a.drawCoordinateSystemLegend(legend, size, size);
    EXPECT_EQ(0, dark_in_last_columns(legend, size - 175, size - 145));
  }
}

TEST_F(ToiletAnalyzerTest, SegmentIndicatorLabelsOnlyYawsAboveTenDegrees)
{
  auto a = analyzer();
  const cv::Point c(200, 200);
  const cv::Point2f dir(1.0f, 0.0f);   // arc from -90 to 0 degrees, label at -45 degrees
  const cv::Rect label_area(
    c.x + static_cast<int>(45 * std::cos(-kPi / 4)) - 12,
    c.y + static_cast<int>(45 * std::sin(-kPi / 4)) - 6, 24, 12);
  const auto black_pixels = [&](double yaw) {
      cv::Mat image(400, 400, CV_8UC3, cv::Scalar(255, 255, 255));
      a.drawSegmentDirectionIndicator(image, c, dir, yaw, 1.0f);
      cv::Mat grey;
      cv::cvtColor(image(label_area), grey, cv::COLOR_BGR2GRAY);
      return cv::countNonZero(grey < 60);
    };
  EXPECT_EQ(0, black_pixels(0.17));
  EXPECT_EQ(0, black_pixels(-0.17));
  EXPECT_GT(black_pixels(0.18), 0);
  EXPECT_GT(black_pixels(-0.5), 0);
}

// Points the window backend at an X display that does not exist (and at no
// Wayland display), for as long as it lives.
class DeadDisplay
{
public:
  DeadDisplay()
  {
    for (const char * name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      const char * value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr, value != nullptr ? value : "");
    }
    int number = 97;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
      ++number;
    }
    setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
  }
  ~DeadDisplay()
  {
    for (const auto & [name, had, value] : saved_) {
      if (had) {
        setenv(name.c_str(), value.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

private:
  std::vector<std::tuple<std::string, bool, std::string>> saved_;
};

TEST_F(ToiletAnalyzerTest, WindowsWithoutADisplayThatAnswersWarnAndReturn)
{
  DeadDisplay dead;
  ToiletAnalyzer a(*logger_, true, false);
  const auto box = square(0, 0, 1, 1);
  const cv::Mat mask = cv::Mat::zeros(500, 500, CV_8UC1);
  auto cloud = std::make_shared<ToiletAnalyzer::Cloud>();
  cloud->push_back(pcl::PointXYZ(0.1f, 0.2f, 0.3f));

  a.visualizePointCloud2D(cloud, "Original Point Cloud");
  a.visualizeCenterCurve(box, {{0.5f, 0.5f}}, {0.5f, 0.5f}, "Center Curve");
  a.visualizeBinaryMask(mask, "mask");
  for (const std::string name : {"Original Point Cloud", "Center Curve", "mask"}) {
    EXPECT_TRUE(
      logged(RCUTILS_LOG_SEVERITY_WARN, "No display available, window '" + name + "' not shown"));
  }
}

TEST_F(ToiletAnalyzerTest, ViewsWithoutTheWindowFlagDoNothing)
{
  ScopedTempCwd cwd("zek_toilet");
  // Without a display a view that ignored the flag would still only warn:
  // no view may get as far as looking for one.
  DeadDisplay dead;
  auto a = analyzer();
  const auto box = square(0, 0, 1, 1);
  const cv::Mat mask = cv::Mat::zeros(500, 500, CV_8UC1);
  const cv::Mat density = cv::Mat::zeros(500, 500, CV_32FC1);
  const ToiletAnalyzer::ContourList list = {{box, 10.0}};
  auto cloud = std::make_shared<ToiletAnalyzer::Cloud>();
  cloud->push_back(pcl::PointXYZ(0.1f, 0.2f, 0.3f));

  a.visualizePointCloud2D(cloud, "Original Point Cloud");
  a.visualizeCenterCurve({}, {}, {0.5f, 0.5f}, "Center Curve");
  a.visualizeCenterCurve(box, {}, {0.5f, 0.5f}, "Center Curve");
  a.visualizeDensityHeatmap(density, "density");
  a.visualizeBinaryMask(mask, "mask");
  a.visualizeSingleContour(box, "single", 0, 1, 0, 1, cv::Scalar(0, 0, 255));
  a.visualizeContours(mask, list, 0, 1, 0, 1, "contours");
  a.visualizeAllStages(density, mask, list, box, {}, {0.5f, 0.5f}, 0, 1, 0, 1);
  // Inside and outside drawings are rendered, but without the image flag not saved.
  a.calculateGraspPoseYaw({0.5f, 0.5f}, box, {{0, 0.5f}, {1, 0.5f}}, 0.2);
  a.calculateGraspPoseYaw({5.0f, 5.0f}, box, {{0, 0.5f}, {1, 0.5f}}, 0.2);

  for (const auto & r : logs()) {
    EXPECT_EQ(std::string::npos, r.message.find("isuali")) << r.message;
    EXPECT_EQ(std::string::npos, r.message.find("Displaying")) << r.message;
    EXPECT_EQ(std::string::npos, r.message.find("window")) << r.message;
  }
  EXPECT_FALSE(fs::exists("src"));
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST_F(ToiletAnalyzerTest, SavedDrawingsOfInsideAndOutsidePointsAreTimestampedPngs)
{
  ScopedTempCwd cwd("zek_toilet");
  auto a = analyzer(true);
  const auto polygon = cBandPolygon(0.15, 0.25, -150, 150);
  const auto curve = a.calculateCenterCurveByRayCasting(polygon, {0.0f, 0.0f}, 180, 1.0);
  ASSERT_FALSE(curve.empty());

  const std::regex inside_name(
    "src/nimbulon_zek/visualizations/inside_contour_visualization_\\d{8}_\\d{6}\\.png");
  const std::regex outside_name(
    "src/nimbulon_zek/visualizations/outside_contour_visualization_\\d{8}_\\d{6}\\.png");
  const auto saved_path = [&]() {
      for (const auto & r : logs()) {
        const std::string prefix = "Visualization saved as '";
        if (r.severity == RCUTILS_LOG_SEVERITY_INFO && r.message.rfind(prefix, 0) == 0) {
          return r.message.substr(prefix.size(), r.message.size() - prefix.size() - 1);
        }
      }
      return std::string();
    };

  clearLogs();
  a.calculateGraspPoseYaw({0.0f, 0.2f}, polygon, curve, 0.04);
  const std::string inside = saved_path();
  ASSERT_TRUE(std::regex_match(inside, inside_name)) << inside;
  const cv::Mat image = cv::imread(inside, cv::IMREAD_COLOR);
  ASSERT_EQ(800, image.rows);
  ASSERT_EQ(800, image.cols);
  // Stretch mapping over x, y in [-0.35, 0.35]: the band at (0.2, 0) is filled
  // red, the hollow at the origin stays white, the curve at (-0.2, 0) is green.
  const auto pixel = [&](double x, double y) {
      const int px = static_cast<int>((x + 0.35) / 0.7 * 799);
      const int py = static_cast<int>((1.0 - (y + 0.35) / 0.7) * 799);
      return image.at<cv::Vec3b>(py, px);
    };
  EXPECT_EQ(cv::Vec3b(0, 0, 255), pixel(0.22, -0.1));
  EXPECT_EQ(cv::Vec3b(255, 255, 255), pixel(0.0, -0.05));
  EXPECT_EQ(cv::Vec3b(0, 255, 0), pixel(-0.2, 0.0));

  clearLogs();
  a.calculateGraspPoseYaw({0.5f, 0.5f}, polygon, curve, 0.04);
  const std::string outside = saved_path();
  EXPECT_TRUE(std::regex_match(outside, outside_name)) << outside;
  EXPECT_TRUE(fs::is_regular_file(outside));
  EXPECT_FALSE(cv::imread(outside).empty());
}

TEST_F(ToiletAnalyzerTest, ImageSavingFailuresAreLoggedNotThrown)
{
  ScopedTempCwd cwd("zek_toilet");
  auto a = analyzer(true);
  std::ofstream("blocker") << "a file where a directory is needed";
  const cv::Mat image(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const std::string path : {"blocker/sub/x.png", "blocker/x.png", "picture.unknown_format"}) {
    SCOPED_TRACE(path);
    clearLogs();
    EXPECT_NO_THROW(a.saveVisualizationImage(image, path));
    EXPECT_EQ(std::vector<std::string>{"Failed to save visualization to '" + path + "'"}, errors());
  }
  clearLogs();
  a.saveVisualizationImage(image, "deep/er/x.png");
  EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_INFO, "Visualization saved as 'deep/er/x.png'"));
  EXPECT_EQ(cv::Vec3b(1, 2, 3), cv::imread("deep/er/x.png").at<cv::Vec3b>(5, 5));
}

// ========================================================= whole seat analysis

class SeatAnalysisTest : public ToiletAnalyzerTest
{
protected:
  void SetUp() override
  {
    ToiletAnalyzerTest::SetUp();
    cwd_ = std::make_unique<ScopedTempCwd>("zek_toilet");
  }
  void TearDown() override {cwd_.reset();}

  void writeSeat(ToiletType type, const std::vector<P3> & points)
  {
    const char * files[] = {
      "seats/cover_open/task_circleoutside.pcd", "seats/open/task_bodyupper.pcd",
      "seats/close/task_capoutside.pcd"};
    writePcd(files[static_cast<int>(type)], points);
  }

  bool run(
    ToiletType type, std::vector<cv::Point2f> & contour, std::vector<cv::Point2f> & curve,
    const Eigen::Matrix4d & transform = Eigen::Matrix4d::Identity())
  {
    auto a = analyzer();
    return a.calToiletSeatContourAndCenterLine("seats", type, transform, contour, curve);
  }

  std::unique_ptr<ScopedTempCwd> cwd_;
};

// A C-shaped seat (open lid side towards -x): 0.15..0.25 m, 2 mm sampling.
const double kRin = 0.15, kRout = 0.25, kGapHalf = 30.0 * kPi / 180.0;

// The pipeline's contour follows the mask, which each of its two blurs grows
// by up to two cells (about 1.2 mm each here), plus a cell of rounding: the
// outline comes out within seven cells of the sampled one.
const double kOutlineTolerance = 0.0085;

void expectCShapeResult(
  const std::vector<cv::Point2f> & contour, const std::vector<cv::Point2f> & curve)
{
  ASSERT_GE(contour.size(), 3u);
  for (const auto & p : contour) {
    const double r = radiusOf(p);
    EXPECT_GT(r, kRin - kOutlineTolerance) << p;
    EXPECT_LT(r, kRout + kOutlineTolerance) << p;
    const double near_border = std::min(std::fabs(r - kRin), std::fabs(r - kRout));
    const double angle = std::atan2(p.y, p.x);
    const double to_gap_edge = std::fabs(std::fabs(std::remainder(angle - kPi, 2 * kPi)) - kGapHalf);
    // Every vertex is on the inner arc, the outer arc or a cut edge of the opening.
    EXPECT_TRUE(near_border < kOutlineTolerance || to_gap_edge * r < kOutlineTolerance) << p;
  }
  ASSERT_FALSE(curve.empty());
  const double mid = 0.5 * (kRin + kRout);
  for (const auto & p : curve) {
    const double angle = std::atan2(p.y, p.x);
    const double from_gap = std::fabs(std::remainder(angle - kPi, 2 * kPi));
    if (from_gap > kGapHalf + 0.1) {
      // Away from the cut ends, the curve is on the mid-radius.
      EXPECT_NEAR(mid, radiusOf(p), 0.004) << p;
    }
  }
}

TEST_F(SeatAnalysisTest, OpenSeatGivesItsOutlineAndAMidRadiusCurve)
{
  writeSeat(ToiletType::OPEN, sampleShape(0.3, 0.002, band(kRin, kRout, kPi, kGapHalf)));
  std::vector<cv::Point2f> contour, curve;
  ASSERT_TRUE(run(ToiletType::OPEN, contour, curve));
  expectCShapeResult(contour, curve);
  EXPECT_GT(curve.size(), 120u);
  EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_DEBUG, "Used outer contour (open/C-shape)"));
  EXPECT_TRUE(
    logged(RCUTILS_LOG_SEVERITY_INFO, "Center line calculation completed, got " +
    std::to_string(curve.size()) + " points"));
  // Bounds of the sampled band (x from -0.25*cos(30deg), y to +-0.25) padded by 10 %.
  bool bounds_logged = false;
  for (const auto & r : logs()) {
    bounds_logged |= r.message.rfind("Contour: x in [", 0) == 0 &&
      r.message.find("y in [-0.300, 0.300]") != std::string::npos;
  }
  EXPECT_TRUE(bounds_logged);
}

TEST_F(SeatAnalysisTest, TheTransformBringsAMovedCloudBackIntoTheSeatFrame)
{
  const auto seat = sampleShape(0.3, 0.002, band(kRin, kRout, kPi, kGapHalf));
  struct Case
  {
    const char * name;
    Eigen::Isometry3d cloud_pose;   // where the cloud was recorded
  };
  Eigen::Isometry3d shifted = Eigen::Isometry3d::Identity();
  shifted.translation() = Eigen::Vector3d(1.5, -0.7, 0.3);
  Eigen::Isometry3d turned = Eigen::Isometry3d::Identity();
  turned.rotate(Eigen::AngleAxisd(2.0, Eigen::Vector3d::UnitZ()));
  turned.translation() = Eigen::Vector3d(-0.4, 2.0, 0.0);
  Eigen::Isometry3d tilted = Eigen::Isometry3d::Identity();
  tilted.rotate(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 0.5).normalized()));
  tilted.translation() = Eigen::Vector3d(0.3, 0.1, 1.2);
  const Case cases[] = {{"translated", shifted}, {"rotated about z", turned}, {"tilted", tilted}};

  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    writeSeat(ToiletType::OPEN, transformed(seat, c.cloud_pose));
    std::vector<cv::Point2f> contour, curve;
    // Without the transform the seat is elsewhere.
    ASSERT_TRUE(run(ToiletType::OPEN, contour, curve));
    double mean_r = 0;
    for (const auto & p : curve) {
      mean_r += radiusOf(p) / curve.size();
    }
    EXPECT_GT(std::fabs(mean_r - 0.5 * (kRin + kRout)), 0.05);

    contour.clear();
    curve.clear();
    ASSERT_TRUE(run(ToiletType::OPEN, contour, curve, c.cloud_pose.inverse().matrix()));
    expectCShapeResult(contour, curve);
  }
}

// ------------------------------------------- realistic seats: noise, tilt, outliers

struct Ellipse
{
  double a;   // half axis along x
  double b;   // half axis along y
  bool contains(double x, double y) const {return (x * x) / (a * a) + (y * y) / (b * b) <= 1.0;}
  // Distance from c along the unit direction u to the border (c inside).
  double along(const cv::Point2d & c, const cv::Point2d & u) const
  {
    const double qa = u.x * u.x / (a * a) + u.y * u.y / (b * b);
    const double qb = 2.0 * (c.x * u.x / (a * a) + c.y * u.y / (b * b));
    const double qc = c.x * c.x / (a * a) + c.y * c.y / (b * b) - 1.0;
    return (-qb + std::sqrt(qb * qb - 4.0 * qa * qc)) / (2.0 * qa);
  }
  double distanceTo(const cv::Point2f & p) const
  {
    double best = 1e9;
    for (int i = 0; i < 3600; ++i) {
      const double t = i * 2.0 * kPi / 3600;
      best = std::min(best, std::hypot(p.x - a * std::cos(t), p.y - b * std::sin(t)));
    }
    return best;
  }
};

// A seat of standard size: outline 0.36 x 0.44 m, opening 0.20 x 0.28 m.
const Ellipse kSeatOuter{0.18, 0.22};
const Ellipse kSeatInner{0.10, 0.14};

// `count` points spread evenly over a shape, each moved by Gaussian noise of
// `sigma` in x, y and z (a depth camera's scatter), on a gently sloped seat.
std::vector<P3> noisyShape(
  int count, double half_extent, double sigma, const std::function<bool(double, double)> & inside,
  unsigned seed)
{
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> spread(-half_extent, half_extent);
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<P3> points;
  while (static_cast<int>(points.size()) < count) {
    const double x = spread(random);
    const double y = spread(random);
    if (inside(x, y)) {
      points.push_back({static_cast<float>(x + noise(random)), static_cast<float>(y + noise(random)),
          static_cast<float>(0.42 + 0.03 * x + noise(random))});
    }
  }
  return points;
}

// Where a camera that looks at the seat 12 degrees off vertical records it.
Eigen::Isometry3d cameraPose()
{
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.rotate(Eigen::AngleAxisd(12.0 * kPi / 180.0, Eigen::Vector3d(1, 0.3, 0).normalized()));
  pose.translation() = Eigen::Vector3d(0.05, -0.2, 0.6);
  return pose;
}

// Every curve point (but `allowed_misses`, and those `skip` names) lies on the
// ring's mid-line: halfway between the inner and the outer border along its
// ray from `c`.
void expectOnMidLine(
  const std::vector<cv::Point2f> & curve, const cv::Point2f & c, const Ellipse & inner,
  const Ellipse & outer, double tolerance, int allowed_misses = 0,
  const std::function<bool(const cv::Point2f &)> & skip = nullptr)
{
  std::ostringstream missed;
  int misses = 0;
  for (const auto & p : curve) {
    if (skip && skip(p)) {
      continue;
    }
    const double r = radiusOf(p, c);
    const cv::Point2d u((p.x - c.x) / r, (p.y - c.y) / r);
    const cv::Point2d from(c.x, c.y);
    const double mid = 0.5 * (inner.along(from, u) + outer.along(from, u));
    if (std::fabs(r - mid) > tolerance) {
      ++misses;
      missed << "\n  " << p << " is " << r - mid << " off the mid-line";
    }
  }
  EXPECT_LE(misses, allowed_misses) << missed.str();
}

TEST_F(SeatAnalysisTest, AClosedOvalRingGivesItsMidLineAsCoverOpenAndFailsAsOpen)
{
  const auto ring = noisyShape(
    40000, 0.25, 0.002,
    [](double x, double y) {return kSeatOuter.contains(x, y) && !kSeatInner.contains(x, y);}, 7);
  writeSeat(ToiletType::COVER_OPEN, ring);
  std::vector<cv::Point2f> contour, curve;
  ASSERT_TRUE(run(ToiletType::COVER_OPEN, contour, curve));
  EXPECT_TRUE(errors().empty());
  // Both borders are in the contour.
  int on_inner = 0, on_outer = 0;
  for (const auto & p : contour) {
    on_inner += kSeatInner.distanceTo(p) < 0.008;
    on_outer += kSeatOuter.distanceTo(p) < 0.008;
  }
  EXPECT_GT(on_inner, 20);
  EXPECT_GT(on_outer, 20);
  EXPECT_EQ(180u, curve.size());
  expectOnMidLine(curve, {0.0f, 0.0f}, kSeatInner, kSeatOuter, 0.005);

  // As an open seat (an outline that is no ring) the rays find no midpoints:
  // a failure, not an empty success.
  writeSeat(ToiletType::OPEN, ring);
  clearLogs();
  contour.clear();
  curve = {{5.0f, 5.0f}};
  EXPECT_FALSE(run(ToiletType::OPEN, contour, curve));
  EXPECT_EQ(
    std::vector<std::string>(
      {"Failed to calculate any center curve points!",
        "Implausible center curve: 0 points, 0 of them on the seat contour"}),
    errors());
  EXPECT_EQ(std::vector<cv::Point2f>{cv::Point2f(5.0f, 5.0f)}, curve);
}

TEST_F(SeatAnalysisTest, ATiltedClosedLidGivesACurveAlongItsRim)
{
  const auto pose = cameraPose();
  const auto lid = transformed(
    noisyShape(50000, 0.25, 0.002, [](double x, double y) {return kSeatOuter.contains(x, y);}, 11),
    pose);
  writeSeat(ToiletType::CLOSE, lid);
  std::vector<cv::Point2f> contour, curve;
  ASSERT_TRUE(run(ToiletType::CLOSE, contour, curve, pose.inverse().matrix()));
  EXPECT_TRUE(errors().empty());
  // The band is 5 cm wide across x and, as the shrink scales with x only,
  // 5 cm x (0.44 / 0.36) = 6.1 cm along y; its middle lies 2.5 to 3.1 cm in
  // from the rim, less the outline's growth by noise and blur.
  EXPECT_EQ(180u, curve.size());
  for (const auto & p : curve) {
    EXPECT_TRUE(kSeatOuter.contains(p.x, p.y)) << p;
    const double in_from_rim = kSeatOuter.distanceTo(p);
    EXPECT_GT(in_from_rim, 0.015) << p;
    EXPECT_LT(in_from_rim, 0.034) << p;
  }
  // The yaw along the rim runs counter-clockwise, also where the curve's ends
  // meet (+x).
  auto a = analyzer();
  for (double deg : {0.0, 90.0, 200.0, 359.0}) {
    SCOPED_TRACE(deg);
    const double t = deg * kPi / 180.0;
    const cv::Point2f on_rim(
      static_cast<float>(0.155 * std::cos(t)), static_cast<float>(0.195 * std::sin(t)));
    const double yaw = a.calculateGraspPoseYaw(on_rim, contour, curve, 0.03);
    const double tangent = std::atan2(0.195 * std::cos(t), -0.155 * std::sin(t));
    EXPECT_NEAR(0.0, std::remainder(yaw - tangent, 2 * kPi), 0.15);
  }

  // The lid is no ring: as an open seat no curve, with its cover open no
  // inner ring.
  writeSeat(ToiletType::OPEN, lid);
  clearLogs();
  EXPECT_FALSE(run(ToiletType::OPEN, contour, curve, pose.inverse().matrix()));
  EXPECT_FALSE(errors().empty());
  writeSeat(ToiletType::COVER_OPEN, lid);
  clearLogs();
  EXPECT_FALSE(run(ToiletType::COVER_OPEN, contour, curve, pose.inverse().matrix()));
  EXPECT_EQ(std::vector<std::string>{"No valid inner ring for COVER_OPEN"}, errors());
}

TEST_F(SeatAnalysisTest, AnOpenUSeatWithOutliersGivesItsMidLine)
{
  // The ring without its front (x < -0.06), plus stray points around it.
  auto seat = noisyShape(
    35000, 0.25, 0.002,
    [](double x, double y) {
      return x > -0.06 && kSeatOuter.contains(x, y) && !kSeatInner.contains(x, y);
    }, 13);
  std::mt19937 random(17);
  std::uniform_real_distribution<double> stray(-0.3, 0.3);
  for (int i = 0; i < 150; ++i) {
    seat.push_back({static_cast<float>(stray(random)), static_cast<float>(stray(random)), 0.5f});
  }
  writeSeat(ToiletType::OPEN, seat);
  std::vector<cv::Point2f> contour, curve;
  ASSERT_TRUE(run(ToiletType::OPEN, contour, curve));
  EXPECT_TRUE(errors().empty());
  EXPECT_GT(curve.size(), 100u);
  // The rays start at the outline's centroid; near the cut ends they meet
  // the cut edges instead of the borders.
  auto a = analyzer();
  const cv::Point2f c = a.calculateContourCentroid(contour);
  expectOnMidLine(
    curve, c, kSeatInner, kSeatOuter, 0.006, 3,
    [](const cv::Point2f & p) {return p.x < -0.03;});
}

TEST_F(SeatAnalysisTest, AClosedDiskGivesACurveHalfTheBandInFromItsRim)
{
  // The disk minus its 5 cm shrink is a ring with both its borders; the
  // curve runs halfway across it.
  writeSeat(ToiletType::CLOSE, sampleShape(0.3, 0.002, band(0.0, 0.25)));
  std::vector<cv::Point2f> contour, curve{{9.0f, 9.0f}};
  ASSERT_TRUE(run(ToiletType::CLOSE, contour, curve));
  ASSERT_GE(contour.size(), 3u);
  int on_rim = 0;
  for (const auto & p : contour) {
    // Filling and tracing the ring once more adds a cell to the mask's growth.
    on_rim += std::fabs(radiusOf(p) - 0.25) < kOutlineTolerance + 0.0025;
    EXPECT_GT(radiusOf(p), 0.19) << p;
  }
  EXPECT_GT(on_rim, 20);
  EXPECT_EQ(180u, curve.size());
  // Noise-free, the mask's blurs grow the rim by about 5 mm; the curve is
  // halfway between the grown rim and the band's inner border 5 cm in.
  for (const auto & p : curve) {
    EXPECT_NEAR(0.23, radiusOf(p), 0.005) << p;
  }
  EXPECT_TRUE(logged(
      RCUTILS_LOG_SEVERITY_DEBUG, "Generated ring contour by shrinking outer contour (close)"));
}

TEST_F(SeatAnalysisTest, CoverOpenNeedsASeparateInnerContourWhoseCentreLiesInTheLargest)
{
  // A plain annulus is one external contour; its hole is the inner ring when
  // it takes more than a fifth of the outline's area: (0.15 / 0.25)^2 = 0.36
  // does, (0.1 / 0.25)^2 = 0.16 does not.
  writeSeat(ToiletType::COVER_OPEN, sampleShape(0.3, 0.002, band(kRin, kRout)));
  std::vector<cv::Point2f> contour{{1, 1}}, curve{{2, 2}};
  ASSERT_TRUE(run(ToiletType::COVER_OPEN, contour, curve));
  EXPECT_EQ(180u, curve.size());
  for (const auto & p : curve) {
    EXPECT_NEAR(0.5 * (kRin + kRout), radiusOf(p), 0.004) << p;
  }
  writeSeat(ToiletType::COVER_OPEN, sampleShape(0.3, 0.002, band(0.1, kRout)));
  clearLogs();
  contour = {{1, 1}};
  curve = {{2, 2}};
  EXPECT_FALSE(run(ToiletType::COVER_OPEN, contour, curve));
  EXPECT_EQ(std::vector<std::string>{"No valid inner ring for COVER_OPEN"}, errors());
  EXPECT_EQ(std::vector<cv::Point2f>{cv::Point2f(1, 1)}, contour);
  EXPECT_EQ(std::vector<cv::Point2f>{cv::Point2f(2, 2)}, curve);

  // A large blob beside the C seat: big enough, but its centre lies outside
  // the seat's outline (which has no hole either), so no inner ring.
  auto beside = sampleShape(0.6, 0.002, band(kRin, kRout, kPi, kGapHalf));
  for (const auto & p : sampleShape(0.6, 0.002, [](double x, double y) {
      return std::hypot(x - 0.45, y) < 0.12;
    }))
  {
    beside.push_back(p);
  }
  writeSeat(ToiletType::COVER_OPEN, beside);
  clearLogs();
  EXPECT_FALSE(run(ToiletType::COVER_OPEN, contour, curve));
  EXPECT_EQ(std::vector<std::string>{"No valid inner ring for COVER_OPEN"}, errors());

  // The C seat plus a separate wide arc (0.30..0.34 m, +-92 degrees) around
  // its closed side: the arc's point mean lies about 0.2 m out on +x, inside
  // the seat's band, and its area is about 0.4 of the seat's, so it
  // qualifies; the difference of the two disjoint regions is the seat itself.
  auto points = sampleShape(0.45, 0.002, band(kRin, kRout, kPi, kGapHalf));
  const auto arc = sampleShape(0.45, 0.002, band(0.3, 0.34, kPi, kPi - 1.6));
  points.insert(points.end(), arc.begin(), arc.end());
  writeSeat(ToiletType::COVER_OPEN, points);
  clearLogs();
  contour.clear();
  curve.clear();
  ASSERT_TRUE(run(ToiletType::COVER_OPEN, contour, curve));
  EXPECT_TRUE(logged(RCUTILS_LOG_SEVERITY_DEBUG, "Generated ring contour (cover open)"));
  ASSERT_FALSE(contour.empty());
  // The wider cloud makes cells of about 1.6 mm, and the difference is traced
  // once more: seven such cells plus one.
  for (const auto & p : contour) {
    EXPECT_LT(radiusOf(p), kRout + 0.013) << p;
  }
  EXPECT_FALSE(curve.empty());
}

TEST_F(SeatAnalysisTest, BadCloudsFailWithTheirMessageAndLeaveTheOutputs)
{
  const auto good = sampleShape(0.3, 0.004, band(kRin, kRout, kPi, kGapHalf));
  std::vector<P3> x_line, diagonal, with_nan = good, all_nan;
  for (int i = 0; i < 200; ++i) {
    x_line.push_back({0.3f, 0.002f * i, 0.1f});
    diagonal.push_back({0.002f * i, 0.1f + 0.0013f * i, 0.002f * i});
    all_nan.push_back({kNaN, kNaN, kNaN});
  }
  for (std::size_t i = 0; i < with_nan.size(); i += 7) {
    with_nan[i] = {kNaN, kNaN, kNaN};
  }

  struct Case
  {
    const char * name;
    std::vector<P3> points;
    bool write;
    ToiletType type;
    Eigen::Matrix4d transform;
    std::string error;   // empty: success expected
  };
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d nan_transform = identity;
  nan_transform(0, 0) = std::nan("");
  const Case cases[] = {
    {"missing file", {}, false, ToiletType::OPEN, identity,
      "Failed to load PCD file: seats/open/task_bodyupper.pcd"},
    {"invalid type", good, true, static_cast<ToiletType>(5), identity, "Invalid toilet type!"},
    {"empty cloud", {}, true, ToiletType::OPEN, identity, "No valid contours extracted"},
    {"all points at one x", x_line, true, ToiletType::OPEN, identity,
      "No valid contours extracted"},
    {"all points on a slanted line", diagonal, true, ToiletType::OPEN, identity,
      "No valid contours extracted"},
    {"only NaN points", all_nan, true, ToiletType::OPEN, identity, "No valid contours extracted"},
    {"NaN in the transform", good, true, ToiletType::OPEN, nan_transform,
      "No valid contours extracted"},
    {"some NaN points", with_nan, true, ToiletType::OPEN, identity, ""},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("seats");
    if (c.write) {
      writeSeat(ToiletType::OPEN, c.points);
    }
    clearLogs();
    std::vector<cv::Point2f> contour{{1, 1}}, curve{{2, 2}};
    const bool ok = run(c.type, contour, curve, c.transform);
    if (c.error.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(errors().empty());
      expectCShapeResult(contour, curve);
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::vector<std::string>{c.error}, errors());
    EXPECT_EQ(std::vector<cv::Point2f>{cv::Point2f(1, 1)}, contour);
    EXPECT_EQ(std::vector<cv::Point2f>{cv::Point2f(2, 2)}, curve);
  }
}

}  // namespace
