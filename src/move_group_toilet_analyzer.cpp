#include "zek/move_group_toilet_analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <pcl/common/transforms.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "rclcpp/logging.hpp"
#include "toilet_pcd_file.hpp"

namespace
{

constexpr double kPi = 3.14159265358979323846;

// World -> grid index, truncated toward zero. A coordinate that cannot become
// an int (NaN, infinite, or far outside the grid because the bounds are
// degenerate) is pinned just outside the grid instead: converting it directly
// would be undefined behaviour, and OpenCV's polygon fill keeps 16 fraction
// bits, so indices must stay well inside the int range.
int toGridIndex(double value)
{
  constexpr double kLimit = 30000.0;
  if (!(value > -kLimit)) {
    return -static_cast<int>(kLimit);
  }
  if (value > kLimit) {
    return static_cast<int>(kLimit);
  }
  return static_cast<int>(value);
}

std::vector<cv::Point> toPixelPolygon(
  const std::vector<cv::Point2f> & contour, double min_x, double min_y, double sx, double sy)
{
  std::vector<cv::Point> pixels;
  pixels.reserve(contour.size());
  for (const auto & p : contour) {
    pixels.emplace_back(
      toGridIndex((static_cast<double>(p.x) - min_x) * sx),
      toGridIndex((static_cast<double>(p.y) - min_y) * sy));
  }
  return pixels;
}

void fillPolygon(cv::Mat & mask, const std::vector<cv::Point> & polygon)
{
  // OpenCV reads the vertex before the first one when it closes the polygon,
  // which does not exist for an empty one.
  if (polygon.empty()) {
    return;
  }
  std::vector<std::vector<cv::Point>> polys{polygon};
  cv::fillPoly(mask, polys, cv::Scalar(255), cv::LINE_8, 0, cv::Point());
}

std::vector<cv::Point2f> pixelsToWorld(
  const std::vector<cv::Point> & pixels, double min_x, double min_y, double sx, double sy)
{
  std::vector<cv::Point2f> world;
  world.reserve(pixels.size());
  for (const auto & px : pixels) {
    world.emplace_back(
      static_cast<float>(px.x / sx + min_x), static_cast<float>(px.y / sy + min_y));
  }
  return world;
}

std::vector<cv::Point2f> firstExternalContourToWorld(
  const cv::Mat & mask, double min_x, double min_y, double sx, double sy)
{
  std::vector<std::vector<cv::Point>> found;
  cv::findContours(mask, found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  if (found.empty()) {
    return {};
  }
  return pixelsToWorld(found.front(), min_x, min_y, sx, sy);
}

// Cell to world by multiplication with the cell size: the form of the
// contour list (the shrink and the difference divide by the scale instead).
std::vector<cv::Point2f> cellsToWorld(
  const std::vector<cv::Point> & pixels, double min_x, double min_y, double cell_w, double cell_h)
{
  std::vector<cv::Point2f> world;
  world.reserve(pixels.size());
  for (const auto & px : pixels) {
    world.emplace_back(
      static_cast<float>(px.x * cell_w + min_x), static_cast<float>(px.y * cell_h + min_y));
  }
  return world;
}

// One closed polygon for a region with a hole: along the outer border to the
// vertex nearest the hole, across to the hole, once round it, and back on the
// same bridge. The two copies of the bridge enclose no area, so fills, inside
// tests and rays see a ring with both its borders; OpenCV traces a hole the
// other way round from its outer border, which keeps the fill right.
std::vector<cv::Point> keyholePolygon(
  const std::vector<cv::Point> & outer, const std::vector<cv::Point> & hole)
{
  if (outer.empty() || hole.size() < 3) {
    return outer;
  }
  std::size_t bridge_outer = 0;
  std::size_t bridge_hole = 0;
  double best = std::numeric_limits<double>::max();
  for (std::size_t i = 0; i < outer.size(); ++i) {
    for (std::size_t j = 0; j < hole.size(); ++j) {
      const double dx = outer[i].x - hole[j].x;
      const double dy = outer[i].y - hole[j].y;
      const double d = dx * dx + dy * dy;
      if (d < best) {
        best = d;
        bridge_outer = i;
        bridge_hole = j;
      }
    }
  }
  std::vector<cv::Point> joined(outer.begin(), outer.begin() + bridge_outer + 1);
  joined.insert(joined.end(), hole.begin() + bridge_hole, hole.end());
  joined.insert(joined.end(), hole.begin(), hole.begin() + bridge_hole + 1);
  joined.insert(joined.end(), outer.begin() + bridge_outer, outer.end());
  return joined;
}

// The largest hole of an outer border traced with RETR_CCOMP (index `outer`),
// or -1 when it has none.
int largestHoleOf(
  const std::vector<std::vector<cv::Point>> & found, const std::vector<cv::Vec4i> & hierarchy,
  int outer)
{
  int best = -1;
  double best_area = 0.0;
  for (int child = hierarchy[outer][2]; child >= 0; child = hierarchy[child][0]) {
    const double area = cv::contourArea(found[child]);
    if (best < 0 || area > best_area) {
      best = child;
      best_area = area;
    }
  }
  return best;
}

double normalizeYaw(float angle)
{
  // atan2f's +pi is the float just above pi; taken as a double it would wrap
  // to -pi + 9e-8, and a chord along -x would come out as -pi.
  if (angle == static_cast<float>(kPi)) {
    return kPi;
  }
  double yaw = static_cast<double>(angle);
  if (yaw < 0.0) {
    yaw += 2.0 * kPi;
  }
  while (yaw > kPi) {
    yaw -= 2.0 * kPi;
  }
  while (yaw <= -kPi) {
    yaw += 2.0 * kPi;
  }
  return yaw;
}

// True when the finite points span no area: a line (in any direction) or a
// single spot. Such a cloud holds no seat, and after blurring its mask would
// still yield a thin sliver that the later steps would take for one.
bool pointsSpanNoArea(const std::vector<cv::Point2f> & points)
{
  double n = 0.0;
  double mx = 0.0;
  double my = 0.0;
  for (const auto & p : points) {
    if (std::isfinite(p.x) && std::isfinite(p.y)) {
      n += 1.0;
      mx += p.x;
      my += p.y;
    }
  }
  if (n < 3.0) {
    return true;
  }
  mx /= n;
  my /= n;
  double cxx = 0.0;
  double cyy = 0.0;
  double cxy = 0.0;
  for (const auto & p : points) {
    if (std::isfinite(p.x) && std::isfinite(p.y)) {
      const double dx = p.x - mx;
      const double dy = p.y - my;
      cxx += dx * dx;
      cyy += dy * dy;
      cxy += dx * dy;
    }
  }
  const double trace = cxx + cyy;
  if (!(trace > 0.0)) {
    return true;
  }
  const double det = cxx * cyy - cxy * cxy;
  const double disc = std::sqrt(std::max(0.0, 0.25 * trace * trace - det));
  const double lambda_max = 0.5 * trace + disc;
  const double lambda_min = std::max(0.0, det / lambda_max);
  // Float rounding leaves points of a line a spread of ~1e-7 of its length
  // across it; anything thinner than 1e-5 of its length is a line.
  return lambda_min <= 1e-10 * lambda_max;
}

}  // namespace

ToiletAnalyzer::ToiletAnalyzer(const rclcpp::Logger & logger, bool visualize, bool save_images)
: logger_(logger),
  avg_z_(0.0),
  raw_min_x_(0.0),
  grid_size_(500),
  padding_ratio_(0.1),
  visualize_(visualize),
  save_images_(save_images),
  canvas_size_(800),
  reserved_a_(50.0f),
  reserved_b_(40.0f)
{
  (void)reserved_a_;
  (void)reserved_b_;
}

ToiletAnalyzer::~ToiletAnalyzer() = default;

bool ToiletAnalyzer::loadPCDCloud(std::string directory, ToiletType type, CloudPtr & cloud)
{
  if (directory.empty() || directory.back() != '/') {
    directory += '/';
  }
  cloud = std::make_shared<Cloud>();

  std::string file;
  switch (type) {
    case ToiletType::COVER_OPEN:
      file = "cover_open/task_circleoutside.pcd";
      break;
    case ToiletType::OPEN:
      file = "open/task_bodyupper.pcd";
      break;
    case ToiletType::CLOSE:
      file = "close/task_capoutside.pcd";
      break;
    default:
      RCLCPP_ERROR(logger_, "Invalid toilet type!");
      return false;
  }
  const std::string path = directory + file;

  // PCL's reader trusts the header: a file without fields, data shorter than
  // announced or a directory make it crash or loop, and a count far beyond
  // the file makes it allocate gigabytes before refusing. The header is
  // checked against the file first. A cloud of no points is not handed to PCL
  // at all (its reader would bind a reference through a null pointer); it
  // loads as the empty cloud it is. PCL reports most unreadable files with -1
  // but some with other negative codes; all are a load failure.
  zek_toilet::PcdHeader header;
  std::string why;
  int result = -1;
  if (zek_toilet::checkPcdFile(path, header, why)) {
    result = header.points == 0 ? 0 : zek_toilet::loadPcdXyz(path, *cloud, why);
  }
  if (result < 0) {
    if (!why.empty()) {
      RCLCPP_DEBUG(logger_, "PCD file refused: %s", why.c_str());
    }
    RCLCPP_ERROR(logger_, "Failed to load PCD file: %s", path.c_str());
    return false;
  }
  RCLCPP_INFO(logger_, "Loaded PCD: %s (points: %zu)", path.c_str(), cloud->size());
  return true;
}

double ToiletAnalyzer::extractXYPointsAndAvgZ(
  const CloudPtr & cloud, std::vector<cv::Point2f> & points)
{
  points.clear();
  double sum_z = 0.0;
  std::size_t count = 0;
  if (cloud) {
    points.reserve(cloud->size());
    for (const auto & p : cloud->points) {
      points.emplace_back(p.x, p.y);
      sum_z += p.z;
    }
    count = cloud->size();
  }
  // An empty cloud has no mean: 0/0 in double is NaN, which is what callers get.
  avg_z_ = sum_z / static_cast<double>(count);
  RCLCPP_DEBUG(logger_, "Average Z value of point cloud: %.6f", avg_z_);
  return avg_z_;
}

cv::Mat ToiletAnalyzer::generateDensityMask(
  const std::vector<cv::Point2f> & points,
  double & min_x, double & max_x, double & min_y, double & max_y)
{
  min_x = std::numeric_limits<double>::max();
  min_y = std::numeric_limits<double>::max();
  max_x = -std::numeric_limits<double>::max();
  max_y = -std::numeric_limits<double>::max();
  // Non-finite points (holes of organised clouds) would stretch or poison the
  // bounds; they take no part in the mask.
  for (const auto & p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      continue;
    }
    const double x = p.x;
    const double y = p.y;
    if (x < min_x) {min_x = x;}
    if (x > max_x) {max_x = x;}
    if (y < min_y) {min_y = y;}
    if (y > max_y) {max_y = y;}
  }
  raw_min_x_ = min_x;

  const double w = max_x - min_x;
  const double h = max_y - min_y;
  min_x -= padding_ratio_ * w;
  max_x += w * padding_ratio_;
  min_y -= padding_ratio_ * h;
  max_y += h * padding_ratio_;

  const int n = grid_size_;
  const double sx = n / (max_x - min_x);
  const double sy = n / (max_y - min_y);
  cv::Mat density = cv::Mat::zeros(n, n, CV_32FC1);
  for (const auto & p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      continue;
    }
    const double cx = (static_cast<double>(p.x) - min_x) * sx;
    const double cy = (static_cast<double>(p.y) - min_y) * sy;
    // A zero extent makes the scale infinite and the product NaN: such a point
    // counts no cell. Range check before the cast, which is exact in (-1, n).
    if (!(cx > -1.0 && cx < n && cy > -1.0 && cy < n)) {
      continue;
    }
    const int col = static_cast<int>(cx);
    const int row = static_cast<int>(cy);
    if (col >= 0 && col < n && row >= 0 && row < n) {
      density.at<float>(row, col) += 1.0f;
    }
  }

  cv::Mat normalized;
  cv::normalize(density, normalized, 0, 255, cv::NORM_MINMAX, CV_8U);
  cv::Mat blurred;
  cv::GaussianBlur(normalized, blurred, cv::Size(5, 5), 2.0, 0);
  double max_value = 0.0;
  cv::minMaxLoc(blurred, nullptr, &max_value);
  cv::Mat mask;
  cv::threshold(blurred, mask, 0.01 * max_value, 255, cv::THRESH_BINARY);
  return mask;
}

ToiletAnalyzer::ContourList ToiletAnalyzer::extractAndSortContours(
  const cv::Mat & mask, double min_x, double max_x, double min_y, double max_y)
{
  std::vector<std::vector<cv::Point>> found;
  cv::findContours(mask, found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const int n = grid_size_;
  const double cell_w = (max_x - min_x) / n;
  const double cell_h = (max_y - min_y) / n;
  ContourList list;
  list.reserve(found.size());
  for (const auto & pixel_contour : found) {
    list.emplace_back(
      cellsToWorld(pixel_contour, min_x, min_y, cell_w, cell_h), cv::contourArea(pixel_contour));
  }
  std::sort(
    list.begin(), list.end(),
    [](const auto & a, const auto & b) {return a.second > b.second;});
  RCLCPP_DEBUG(logger_, "Extracted %zu contours (sorted by area)", list.size());
  return list;
}

std::vector<cv::Point2f> ToiletAnalyzer::shrinkContour(
  const std::vector<cv::Point2f> & contour, double distance,
  double min_x, double max_x, double min_y, double max_y) const
{
  const int n = grid_size_;
  const double sx = n / (max_x - min_x);
  const double sy = n / (max_y - min_y);
  cv::Mat mask = cv::Mat::zeros(n, n, CV_8UC1);
  fillPolygon(mask, toPixelPolygon(contour, min_x, min_y, sx, sy));

  // Only the x scale sets the kernel. Below 1 (negative distance, NaN) there
  // is no erosion. From 3n + 1 on, the ellipse reaches the whole grid from
  // every cell (it needs 2*sqrt(2)*(n-1) + 2), so only a completely full mask
  // survives; that is decided directly, because OpenCV's cost grows with the
  // kernel's area and a huge distance would otherwise stall the caller.
  const double k_exact = 2.0 * distance * sx + 1.0;
  if (k_exact >= 3.0 * n + 1.0) {
    if (cv::countNonZero(mask) != n * n) {
      mask.setTo(cv::Scalar(0));
    }
  } else {
    const int k = k_exact >= 1.0 ? static_cast<int>(k_exact) : 1;
    const cv::Mat kernel =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k), cv::Point(-1, -1));
    cv::erode(
      mask, mask, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
      cv::morphologyDefaultBorderValue());
  }
  return firstExternalContourToWorld(mask, min_x, min_y, sx, sy);
}

std::vector<cv::Point2f> ToiletAnalyzer::calculateContourDifference(
  const std::vector<cv::Point2f> & outer, const std::vector<cv::Point2f> & inner,
  double min_x, double max_x, double min_y, double max_y) const
{
  const int n = grid_size_;
  const double sx = n / (max_x - min_x);
  const double sy = n / (max_y - min_y);
  cv::Mat outer_mask = cv::Mat::zeros(n, n, CV_8UC1);
  cv::Mat inner_mask = cv::Mat::zeros(n, n, CV_8UC1);
  fillPolygon(outer_mask, toPixelPolygon(outer, min_x, min_y, sx, sy));
  // An empty inner polygon removes nothing: the outer region stays whole.
  fillPolygon(inner_mask, toPixelPolygon(inner, min_x, min_y, sx, sy));
  cv::Mat difference;
  cv::subtract(outer_mask, inner_mask, difference);
  // The first region found, with both borders when it is a ring: its outer
  // border alone would give the rays nothing to take a midpoint between.
  std::vector<std::vector<cv::Point>> found;
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(difference, found, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (hierarchy[i][3] < 0) {
      const int hole = largestHoleOf(found, hierarchy, static_cast<int>(i));
      return pixelsToWorld(
        hole < 0 ? found[i] : keyholePolygon(found[i], found[static_cast<std::size_t>(hole)]),
        min_x, min_y, sx, sy);
    }
  }
  return {};
}

cv::Point2f ToiletAnalyzer::calculateContourCentroid(
  const std::vector<cv::Point2f> & contour) const
{
  if (contour.empty()) {
    RCLCPP_ERROR(logger_, "Contour is empty!");
    return cv::Point2f(0.0f, 0.0f);
  }
  const std::size_t n = contour.size();
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (const auto & p : contour) {
    sum_x += p.x;
    sum_y += p.y;
  }
  cv::Point2f centroid(
    static_cast<float>(sum_x / static_cast<double>(n)),
    static_cast<float>(sum_y / static_cast<double>(n)));

  if (!std::isfinite(centroid.x) || !std::isfinite(centroid.y)) {
    RCLCPP_ERROR(logger_, "Centroid calculation produced NaN/Inf values!");
    RCLCPP_ERROR(logger_, "Sum_x=%.6f, Sum_y=%.6f, Count=%zu", sum_x, sum_y, n);
    std::vector<float> xs;
    std::vector<float> ys;
    xs.reserve(n);
    ys.reserve(n);
    for (const auto & p : contour) {
      xs.push_back(p.x);
      ys.push_back(p.y);
    }
    // NaN breaks the ordering std::sort relies on; ranking it above every
    // number keeps the sort well defined and the median among the numbers.
    const auto nan_last = [](float a, float b) {
        return std::isnan(b) ? !std::isnan(a) : a < b;
      };
    std::sort(xs.begin(), xs.end(), nan_last);
    std::sort(ys.begin(), ys.end(), nan_last);
    centroid = cv::Point2f(xs[n / 2], ys[n / 2]);
  }

  RCLCPP_DEBUG(logger_, "Sample points in contour:");
  const std::size_t samples = std::min<std::size_t>(n, 5);
  for (std::size_t i = 0; i < samples; ++i) {
    RCLCPP_DEBUG(
      logger_, "  Point[%zu]: (%.6f, %.6f)", i,
      static_cast<double>(contour[i].x), static_cast<double>(contour[i].y));
  }
  return centroid;
}

std::vector<cv::Point2f> ToiletAnalyzer::calculateCenterCurveByRayCasting(
  const std::vector<cv::Point2f> & contour, const cv::Point2f & centroid,
  int num_rays, double max_distance) const
{
  // One retry from the geometric centre: it usually equals the centroid the
  // entry passes, so retrying again could only repeat the same failure.
  return rayCastCenterCurve(contour, centroid, num_rays, max_distance, 1);
}

std::vector<cv::Point2f> ToiletAnalyzer::rayCastCenterCurve(
  const std::vector<cv::Point2f> & contour, const cv::Point2f & centroid,
  int num_rays, double max_distance, int retries_left) const
{
  RCLCPP_DEBUG(logger_, "=== Starting center curve calculation ===");
  RCLCPP_DEBUG(logger_, "Input contour points: %zu", contour.size());
  RCLCPP_DEBUG(
    logger_, "Centroid: (%.6f, %.6f)",
    static_cast<double>(centroid.x), static_cast<double>(centroid.y));

  std::vector<cv::Point2f> curve;
  const std::size_t n = contour.size();
  if (n < 3) {
    RCLCPP_ERROR(logger_, "Contour has too few points: %zu", n);
    return curve;
  }
  if (std::isnan(centroid.x) || std::isnan(centroid.y)) {
    RCLCPP_ERROR(logger_, "Centroid is NaN!");
    return curve;
  }

  if (max_distance <= 0.0) {
    float bx_min = contour[0].x;
    float bx_max = contour[0].x;
    float by_min = contour[0].y;
    float by_max = contour[0].y;
    for (const auto & p : contour) {
      bx_min = std::min(bx_min, p.x);
      bx_max = std::max(bx_max, p.x);
      by_min = std::min(by_min, p.y);
      by_max = std::max(by_max, p.y);
    }
    max_distance = 2.0 * std::max(
      static_cast<double>(bx_max) - bx_min, static_cast<double>(by_max) - by_min);
    RCLCPP_DEBUG(logger_, "Auto-calculated max_distance: %.6f", max_distance);
  }

  const cv::Point2f c = centroid;
  int successful = 0;
  // A crossing and the edge it lies on.
  struct Crossing
  {
    cv::Point2f point;
    std::size_t edge;
  };
  std::vector<Crossing> crossings;
  std::vector<std::pair<double, Crossing>> by_distance;
  for (int i = 0; i < num_rays; ++i) {
    const double theta = i * 2.0 * kPi / num_rays;
    const double cos_d = std::cos(theta);
    const double sin_d = std::sin(theta);
    const float cos_f = static_cast<float>(cos_d);
    const float sin_f = static_cast<float>(sin_d);

    crossings.clear();
    for (std::size_t j = 0; j < n; ++j) {
      const cv::Point2f & p = contour[j];
      const cv::Point2f & q = contour[(j + 1) % n];
      const float ex = q.x - p.x;
      const float ey = q.y - p.y;
      const float wx = p.x - c.x;
      const float wy = p.y - c.y;
      const float denominator = cos_f * ey - sin_f * ex;
      if (std::fabs(denominator) < 1e-6f) {
        continue;
      }
      const float t = (ey * wx - ex * wy) / denominator;
      // Written as positive tests so that NaN (from non-finite contour points)
      // is dropped instead of reaching the distance sort.
      if (!(t >= 0.0f)) {
        continue;
      }
      // A ray through a vertex meets both edges there, but rounding can put
      // the crossing just beyond the end of each, and the border would be
      // lost: a little slack keeps it (the duplicate is merged below).
      constexpr float kEdgeSlack = 1e-5f;
      const float s = (wx * sin_f - wy * cos_f) / denominator;
      if (!(s >= -kEdgeSlack && s <= 1.0f + kEdgeSlack)) {
        continue;
      }
      crossings.push_back(
        {cv::Point2f(c.x + static_cast<float>(cos_d * t), c.y + static_cast<float>(t * sin_d)), j});
    }

    by_distance.clear();
    for (const auto & x : crossings) {
      const double dx = static_cast<double>(x.point.x) - c.x;
      const double dy = static_cast<double>(x.point.y) - c.y;
      by_distance.emplace_back(std::sqrt(dx * dx + dy * dy), x);
    }
    std::sort(
      by_distance.begin(), by_distance.end(),
      [](const auto & a, const auto & b) {return a.first < b.first;});
    // A ray through a vertex meets both edges that share it at the same point.
    // Counted twice, that one boundary would pass for an entry and an exit and
    // put a "midpoint" on the contour itself. A ray across the bridge of a
    // ring (one edge walked there and back) meets both copies at one point:
    // it neither enters nor leaves the seat there, so both crossings go.
    const auto reversed = [&](std::size_t a, std::size_t b) {
        return contour[a] == contour[(b + 1) % n] && contour[(a + 1) % n] == contour[b];
      };
    std::vector<cv::Point2f> distinct;
    std::size_t last_edge = n;
    for (const auto & entry : by_distance) {
      const cv::Point2f & point = entry.second.point;
      if (!distinct.empty()) {
        const cv::Point2f & last = distinct.back();
        const double tolerance = 1e-6 * (1.0 + entry.first);
        if (std::fabs(static_cast<double>(point.x) - last.x) <= tolerance &&
          std::fabs(static_cast<double>(point.y) - last.y) <= tolerance)
        {
          if (last_edge < n && reversed(last_edge, entry.second.edge)) {
            distinct.pop_back();
            last_edge = n;
          }
          continue;
        }
      }
      distinct.push_back(point);
      last_edge = entry.second.edge;
    }

    if (distinct.size() >= 2) {
      const cv::Point2f & a = distinct[0];
      const cv::Point2f & b = distinct[1];
      const cv::Point2f mid((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
      curve.push_back(mid);
      ++successful;
      RCLCPP_DEBUG(
        logger_, "Ray %d: Found %zu intersections, midpoint=(%.6f, %.6f)", i, distinct.size(),
        static_cast<double>(mid.x), static_cast<double>(mid.y));
      continue;
    }

    RCLCPP_DEBUG(logger_, "Ray %d: Found %zu intersections (need at least 2)", i, distinct.size());
    std::vector<cv::Point2f> boundary;
    bool inside_state = false;
    cv::Point2f previous;
    for (int k = 0; k <= 100; ++k) {
      const float r = static_cast<float>((k / 100.0f) * max_distance);
      const cv::Point2f sample(
        static_cast<float>(c.x + r * cos_d), static_cast<float>(c.y + sin_d * r));
      const bool inside = cv::pointPolygonTest(contour, sample, true) >= 0.0;
      if (k == 0) {
        inside_state = inside;
      } else if (inside != inside_state) {
        boundary.emplace_back((previous.x + sample.x) * 0.5f, (previous.y + sample.y) * 0.5f);
        inside_state = inside;
      }
      previous = sample;
    }
    if (boundary.size() >= 2) {
      curve.emplace_back(
        (boundary[0].x + boundary[1].x) * 0.5f, (boundary[0].y + boundary[1].y) * 0.5f);
      ++successful;
      RCLCPP_DEBUG(logger_, "Ray %d: Found %zu enter/exit points using point test", i,
        boundary.size());
    }
  }

  RCLCPP_DEBUG(logger_, "Total successful rays: %d / %d", successful, num_rays);
  RCLCPP_DEBUG(logger_, "Center curve points: %zu", curve.size());

  if (curve.empty()) {
    RCLCPP_ERROR(logger_, "Failed to calculate any center curve points!");
    const double d = cv::pointPolygonTest(contour, c, true);
    RCLCPP_DEBUG(logger_, "Distance from centroid to contour: %.6f", d);
    if (d < 0.0 && retries_left > 0) {
      RCLCPP_ERROR(logger_, "Centroid is outside the contour!");
      double sum_x = 0.0;
      double sum_y = 0.0;
      for (const auto & p : contour) {
        sum_x += p.x;
        sum_y += p.y;
      }
      const cv::Point2f g(
        static_cast<float>(sum_x / static_cast<double>(n)),
        static_cast<float>(sum_y / static_cast<double>(n)));
      RCLCPP_ERROR(
        logger_, "Re-Trying with geometric center: (%.6f, %.6f)",
        static_cast<double>(g.x), static_cast<double>(g.y));
      return rayCastCenterCurve(contour, g, num_rays, max_distance, retries_left - 1);
    }
    if (d < 0.0) {
      RCLCPP_ERROR(logger_, "Centroid is outside the contour!");
    }
  }
  return curve;
}

bool ToiletAnalyzer::isPointInsideContour(
  const cv::Point2f & point, const std::vector<cv::Point2f> & contour) const
{
  if (contour.size() < 3) {
    RCLCPP_ERROR(logger_, "Contour must have at least 3 points");
    return false;
  }
  return cv::pointPolygonTest(contour, point, false) >= 0.0;
}

float ToiletAnalyzer::pointToLineDistance(
  const cv::Point2f & point, const cv::Point2f & line_start, const cv::Point2f & line_end,
  cv::Point2f & foot) const
{
  const cv::Point2f d = line_end - line_start;
  const float length_sq = d.x * d.x + d.y * d.y;
  if (static_cast<double>(length_sq) < 1e-6) {
    foot = line_start;
    const double dx = static_cast<double>(point.x) - line_start.x;
    const double dy = static_cast<double>(point.y) - line_start.y;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
  }
  const cv::Point2f ap = point - line_start;
  float u = (ap.x * d.x + ap.y * d.y) / length_sq;
  u = std::max(0.0f, std::min(1.0f, u));
  foot = cv::Point2f(line_start.x + u * d.x, line_start.y + u * d.y);
  const double dx = static_cast<double>(point.x) - foot.x;
  const double dy = static_cast<double>(point.y) - foot.y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

cv::Point2f ToiletAnalyzer::findClosestPointOnCurve(
  const cv::Point2f & point, const std::vector<cv::Point2f> & curve) const
{
  if (curve.empty()) {
    RCLCPP_ERROR(logger_, "Center curve is empty");
    return point;
  }
  if (curve.size() == 1) {
    return curve.front();
  }
  float best = std::numeric_limits<float>::max();
  cv::Point2f best_foot = curve.front();
  for (std::size_t i = 0; i + 1 < curve.size(); ++i) {
    cv::Point2f foot;
    const float distance = pointToLineDistance(point, curve[i], curve[i + 1], foot);
    if (distance < best) {
      best = distance;
      best_foot = foot;
    }
  }
  return best_foot;
}

std::vector<cv::Point2f> ToiletAnalyzer::findCircleLineIntersections(
  const cv::Point2f & center, float radius, const cv::Point2f & p1, const cv::Point2f & p2) const
{
  std::vector<cv::Point2f> points;
  const cv::Point2f d = p2 - p1;
  const cv::Point2f f = p1 - center;
  const float a = d.x * d.x + d.y * d.y;
  // A segment of zero length meets no circle (the formulas below would divide 0 by 0).
  if (a == 0.0f) {
    return points;
  }
  const float b = 2.0f * (d.x * f.x + d.y * f.y);
  const float e = f.x * f.x + f.y * f.y - radius * radius;
  const float discriminant = b * b - 4.0f * a * e;
  if (discriminant < 0.0f) {
    return points;
  }
  const float root = std::sqrt(discriminant);
  const float t1 = (-b - root) / (2.0f * a);
  const float t2 = (root - b) / (2.0f * a);
  if (t1 >= 0.0f && t1 <= 1.0f) {
    points.push_back(p1 + t1 * d);
  }
  if (std::fabs(static_cast<double>(t2) - static_cast<double>(t1)) > 1e-6 &&
    t2 >= 0.0f && t2 <= 1.0f)
  {
    points.push_back(p1 + t2 * d);
  }
  return points;
}

bool ToiletAnalyzer::calculateLineSegmentEndpoints(
  const cv::Point2f & point, const std::vector<cv::Point2f> & curve,
  cv::Point2f & first, cv::Point2f & closest, cv::Point2f & second, double radius) const
{
  closest = findClosestPointOnCurve(point, curve);
  std::vector<cv::Point2f> collected;
  if (curve.size() >= 2) {
    for (std::size_t i = 0; i + 1 < curve.size() && collected.size() < 2; ++i) {
      const auto hits =
        findCircleLineIntersections(closest, static_cast<float>(radius), curve[i], curve[i + 1]);
      collected.insert(collected.end(), hits.begin(), hits.end());
    }
  }
  if (collected.size() >= 2) {
    first = collected[0];
    second = collected[1];
    // Found in segment order, the two crossings run along the curve, except
    // where the circle reaches round the curve's two ends (a ring's curve
    // starts and ends side by side at +x): there the end's crossing comes
    // second and the chord would point against the curve. The chord follows
    // the curve where the closest point lies.
    float best = std::numeric_limits<float>::max();
    cv::Point2f along(0.0f, 0.0f);
    for (std::size_t i = 0; i + 1 < curve.size(); ++i) {
      cv::Point2f foot;
      const float distance = pointToLineDistance(closest, curve[i], curve[i + 1], foot);
      if (distance < best) {
        best = distance;
        along = curve[i + 1] - curve[i];
      }
    }
    const cv::Point2f chord = second - first;
    if (chord.x * along.x + chord.y * along.y < 0.0f) {
      std::swap(first, second);
    }
    return true;
  }
  RCLCPP_WARN(logger_, "Insufficient intersection points found: %zu", collected.size());
  return false;
}

double ToiletAnalyzer::calculateGraspPoseYaw(
  const cv::Point2f & task_point, const std::vector<cv::Point2f> & contour,
  const std::vector<cv::Point2f> & center_curve, double radius) const
{
  if (isPointInsideContour(task_point, contour)) {
    RCLCPP_INFO(logger_, "Point is inside contour");
    cv::Point2f first(0.0f, 0.0f);
    cv::Point2f second(0.0f, 0.0f);
    cv::Point2f closest;
    if (!calculateLineSegmentEndpoints(task_point, center_curve, first, closest, second, radius)) {
      RCLCPP_WARN(logger_, "Failed to calculate line segment endpoints");
      return normalizeYaw(std::atan2(task_point.y, task_point.x));
    }
    const float dx = second.x - first.x;
    const float dy = second.y - first.y;
    const double yaw = normalizeYaw(std::atan2(dy, dx));
    const float length = std::sqrt(dx * dx + dy * dy);
    const cv::Point2f unit = length > 1e-4f ? cv::Point2f(dx / length, dy / length) :
      cv::Point2f(1.0f, 0.0f);
    visualizeInsideContour(first, closest, second, unit, contour, center_curve, yaw, radius);
    return yaw;
  }
  RCLCPP_INFO(logger_, "Point is outside contour");
  const double yaw = normalizeYaw(std::atan2(task_point.y, task_point.x));
  visualizeOutsideContour(task_point, contour, center_curve, yaw, radius);
  return yaw;
}

std::vector<cv::Point2f> ToiletAnalyzer::largestHoleOfLargestContour(
  const cv::Mat & mask, double min_x, double max_x, double min_y, double max_y,
  double & area) const
{
  std::vector<std::vector<cv::Point>> found;
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(mask, found, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
  int largest = -1;
  double largest_area = -1.0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const double a = cv::contourArea(found[i]);
    if (hierarchy[i][3] < 0 && a > largest_area) {
      largest = static_cast<int>(i);
      largest_area = a;
    }
  }
  area = 0.0;
  const int hole = largest < 0 ? -1 : largestHoleOf(found, hierarchy, largest);
  if (hole < 0) {
    return {};
  }
  const auto & pixels = found[static_cast<std::size_t>(hole)];
  area = cv::contourArea(pixels);
  // Cell to world as for the contour list, so that the hole and the largest
  // contour share one grid.
  return cellsToWorld(
    pixels, min_x, min_y, (max_x - min_x) / grid_size_, (max_y - min_y) / grid_size_);
}

bool ToiletAnalyzer::calToiletSeatContourAndCenterLine(
  std::string directory, ToiletType type, const Eigen::Matrix4d & transform,
  std::vector<cv::Point2f> & contour, std::vector<cv::Point2f> & center_curve)
{
  CloudPtr cloud = std::make_shared<Cloud>();
  if (!loadPCDCloud(directory, type, cloud)) {
    return false;
  }
  visualizePointCloud2D(cloud, "Original Point Cloud");

  CloudPtr transformed = std::make_shared<Cloud>();
  pcl::transformPointCloud(*cloud, *transformed, transform);

  std::vector<cv::Point2f> points;
  extractXYPointsAndAvgZ(transformed, points);

  double min_x = 0.0;
  double max_x = 0.0;
  double min_y = 0.0;
  double max_y = 0.0;
  const cv::Mat mask = generateDensityMask(points, min_x, max_x, min_y, max_y);
  RCLCPP_INFO(
    logger_, "Contour: x in [%.3f, %.3f], y in [%.3f, %.3f]", min_x, max_x, min_y, max_y);
  if (mask.empty()) {
    RCLCPP_ERROR(logger_, "Failed to generate density mask");
    return false;
  }
  // A cloud without area (all points on one line) has no seat outline, even
  // though the blurred mask of a slanted line would still form a thin blob.
  if (pointsSpanNoArea(points)) {
    RCLCPP_ERROR(logger_, "No valid contours extracted");
    return false;
  }

  cv::Mat conditioned;
  cv::normalize(mask, conditioned, 0, 255, cv::NORM_MINMAX, CV_8U);
  cv::GaussianBlur(conditioned, conditioned, cv::Size(5, 5), 2.0, 0);
  double max_value = 0.0;
  cv::minMaxLoc(conditioned, nullptr, &max_value);
  cv::threshold(conditioned, conditioned, 0.01 * max_value, 255, cv::THRESH_BINARY);

  const ContourList contours = extractAndSortContours(conditioned, min_x, max_x, min_y, max_y);
  if (contours.empty()) {
    RCLCPP_ERROR(logger_, "No valid contours extracted");
    return false;
  }
  const std::vector<cv::Point2f> & largest = contours.front().first;
  const double largest_area = contours.front().second;
  const cv::Point2f centroid = calculateContourCentroid(largest);

  switch (type) {
    case ToiletType::OPEN:
      contour = largest;
      RCLCPP_DEBUG(logger_, "Used outer contour (open/C-shape)");
      break;
    case ToiletType::CLOSE: {
        const auto shrunk = shrinkContour(largest, 0.05, min_x, max_x, min_y, max_y);
        contour = calculateContourDifference(largest, shrunk, min_x, max_x, min_y, max_y);
        RCLCPP_DEBUG(logger_, "Generated ring contour by shrinking outer contour (close)");
        break;
      }
    case ToiletType::COVER_OPEN: {
        const std::vector<cv::Point2f> * inner = nullptr;
        for (std::size_t i = 1; i < contours.size(); ++i) {
          const cv::Point2f candidate_centroid = calculateContourCentroid(contours[i].first);
          if (contours[i].second > 0.2 * largest_area &&
            cv::pointPolygonTest(largest, candidate_centroid, false) > 0.0)
          {
            inner = &contours[i].first;
            break;
          }
        }
        // A seat seen from above with its lid open is usually one ring: its
        // inner border is then a hole of the largest contour, not a contour
        // of its own, and qualifies by the same rule.
        std::vector<cv::Point2f> hole;
        if (inner == nullptr) {
          double hole_area = 0.0;
          hole = largestHoleOfLargestContour(conditioned, min_x, max_x, min_y, max_y, hole_area);
          if (!hole.empty() && hole_area > 0.2 * largest_area &&
            cv::pointPolygonTest(largest, calculateContourCentroid(hole), false) > 0.0)
          {
            inner = &hole;
          }
        }
        if (inner == nullptr) {
          RCLCPP_ERROR(logger_, "No valid inner ring for COVER_OPEN");
          return false;
        }
        contour = calculateContourDifference(largest, *inner, min_x, max_x, min_y, max_y);
        RCLCPP_DEBUG(logger_, "Generated ring contour (cover open)");
        break;
      }
    default:
      // The loader has already refused other values; kept for completeness.
      RCLCPP_ERROR(logger_, "Invalid toilet type!");
      return false;
  }

  if (contour.empty()) {
    RCLCPP_ERROR(logger_, "Cannot calculate center line: final contour is empty!");
    return false;
  }
  if (std::isnan(centroid.x) || std::isnan(centroid.y)) {
    RCLCPP_ERROR(logger_, "Cannot calculate center line: centroid is NaN!");
    return false;
  }

  constexpr int kRays = 180;
  std::vector<cv::Point2f> curve = calculateCenterCurveByRayCasting(contour, centroid, kRays, 1.0);
  RCLCPP_INFO(logger_, "Center line calculation completed, got %zu points", curve.size());
  visualizeCenterCurve(contour, curve, centroid, "Center Curve");

  // A seat runs round most of its centroid, so most rays find a midpoint,
  // and every midpoint lies on the seat. A handful of points, or points off
  // the seat, mean the rays met something else (a lid's rim, a ring of the
  // wrong type): no curve to grasp along, and the caller must know it.
  std::size_t on_seat = 0;
  for (const auto & p : curve) {
    if (cv::pointPolygonTest(contour, p, false) >= 0.0) {
      ++on_seat;
    }
  }
  if (curve.size() < kRays / 10 || on_seat * 10 < curve.size() * 9) {
    RCLCPP_ERROR(
      logger_, "Implausible center curve: %zu points, %zu of them on the seat contour",
      curve.size(), on_seat);
    return false;
  }
  center_curve = std::move(curve);
  return true;
}
