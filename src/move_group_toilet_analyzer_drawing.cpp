// Drawings, image files and stage views of the toilet-seat analysis.
#include "zek/move_group_toilet_analyzer.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "rclcpp/logging.hpp"

namespace
{

constexpr double kPi = 3.14159265358979323846;
const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kBlack(0, 0, 0);
// OpenCV's Hershey fonts know only ASCII: a degree sign comes out as "??".
const char * const kDegree = " deg";

// Pixel coordinate truncated toward zero. Points of a degenerate drawing (NaN
// or huge coordinates) land far off the canvas instead of going through an
// undefined float-to-int conversion; the limit keeps OpenCV's 16-bit
// sub-pixel shift inside int.
int pix(double value)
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

// OpenCV's window backend (Qt on this platform) aborts the process when it
// cannot reach the display that the environment names, so a window is only
// opened after a trial connection succeeded. Qt 5 goes through X (xcb) unless
// told to use Wayland; the client libraries are loaded only for the trial.
bool xDisplayAnswers()
{
  const char * display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return false;
  }
  void * xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (xcb == nullptr) {
    return false;
  }
  using Connect = void * (*)(const char *, int *);
  using HasError = int (*)(void *);
  using Disconnect = void (*)(void *);
  const auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
  const auto has_error = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
  bool answers = false;
  if (connect != nullptr && has_error != nullptr && disconnect != nullptr) {
    // xcb_connect never returns null: a failed connection is an error object
    // that must still be released.
    void * connection = connect(nullptr, nullptr);
    answers = has_error(connection) == 0;
    disconnect(connection);
  }
  dlclose(xcb);
  return answers;
}

bool waylandDisplayAnswers()
{
  const char * platform = std::getenv("QT_QPA_PLATFORM");
  const char * display = std::getenv("WAYLAND_DISPLAY");
  if (platform == nullptr || std::string(platform).rfind("wayland", 0) != 0 ||
    display == nullptr || *display == '\0')
  {
    return false;
  }
  void * wayland = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
  if (wayland == nullptr) {
    return false;
  }
  using Connect = void * (*)(const char *);
  using Disconnect = void (*)(void *);
  const auto connect = reinterpret_cast<Connect>(dlsym(wayland, "wl_display_connect"));
  const auto disconnect = reinterpret_cast<Disconnect>(dlsym(wayland, "wl_display_disconnect"));
  bool answers = false;
  if (connect != nullptr && disconnect != nullptr) {
    void * connection = connect(nullptr);
    answers = connection != nullptr;
    if (answers) {
      disconnect(connection);
    }
  }
  dlclose(wayland);
  return answers;
}

bool displayCanBeOpened()
{
  return waylandDisplayAnswers() || xDisplayAnswers();
}

// Whole number for a caption: truncated, NaN as 0, clamped to the int range.
int captionInt(double value)
{
  if (!(value == value)) {
    return 0;
  }
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(value);
}

void putLabel(
  cv::Mat & image, const std::string & text, const cv::Point & origin, double scale,
  const cv::Scalar & color, int thickness)
{
  cv::putText(
    image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, color, thickness, cv::LINE_8, false);
}

// "fit" mapping: the listed points fill an 800 x 800 canvas with a 10 % margin.
struct FitMapping
{
  double x0 = 0.0;
  double y0 = 0.0;
  double s = 1.0;

  explicit FitMapping(const std::vector<cv::Point2f> & points)
  {
    double min_x = std::numeric_limits<double>::max();
    double min_y = std::numeric_limits<double>::max();
    double max_x = -std::numeric_limits<double>::max();
    double max_y = -std::numeric_limits<double>::max();
    for (const auto & p : points) {
      min_x = std::min(min_x, static_cast<double>(p.x));
      max_x = std::max(max_x, static_cast<double>(p.x));
      min_y = std::min(min_y, static_cast<double>(p.y));
      max_y = std::max(max_y, static_cast<double>(p.y));
    }
    const double width = max_x - min_x;
    const double height = max_y - min_y;
    const double m = 0.1 * std::max(width, height);
    x0 = min_x - m;
    y0 = min_y - m;
    s = std::min(800.0 / (width + 2.0 * m), 800.0 / (height + 2.0 * m));
  }

  cv::Point operator()(double x, double y) const
  {
    return cv::Point(pix((x - x0) * s), 800 - pix((y - y0) * s));
  }
  cv::Point operator()(const cv::Point2f & p) const {return (*this)(p.x, p.y);}
};

// "stretch" mapping onto an S x S canvas, bounds widened by 0.1 world units.
struct StretchMapping
{
  float min_x = std::numeric_limits<float>::max();
  float max_x = -std::numeric_limits<float>::max();
  float min_y = std::numeric_limits<float>::max();
  float max_y = -std::numeric_limits<float>::max();
  int size = 800;

  void add(const cv::Point2f & p)
  {
    // Non-finite points cannot be placed; they must not spoil the bounds.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      return;
    }
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  void add(const std::vector<cv::Point2f> & points)
  {
    for (const auto & p : points) {
      add(p);
    }
  }
  void widen()
  {
    min_x -= 0.1f;
    max_x += 0.1f;
    min_y -= 0.1f;
    max_y += 0.1f;
  }
  cv::Point operator()(const cv::Point2f & p) const
  {
    return cv::Point(
      pix((p.x - min_x) / (max_x - min_x) * (size - 1)),
      pix((1.0f - (p.y - min_y) / (max_y - min_y)) * (size - 1)));
  }
  std::vector<cv::Point> operator()(const std::vector<cv::Point2f> & points) const
  {
    std::vector<cv::Point> pixels;
    pixels.reserve(points.size());
    for (const auto & p : points) {
      pixels.push_back((*this)(p));
    }
    return pixels;
  }
};

void drawPolyline(
  cv::Mat & image, const std::vector<cv::Point> & pixels, bool closed, const cv::Scalar & color,
  int thickness)
{
  if (pixels.empty()) {
    return;
  }
  std::vector<std::vector<cv::Point>> polys{pixels};
  cv::polylines(image, polys, closed, color, thickness, cv::LINE_8);
}

void fillPixels(cv::Mat & image, const std::vector<cv::Point> & pixels, const cv::Scalar & color)
{
  // OpenCV's fill reads a vertex before the first one: never hand it an empty polygon.
  if (pixels.empty()) {
    return;
  }
  std::vector<std::vector<cv::Point>> polys{pixels};
  cv::fillPoly(image, polys, color, cv::LINE_8);
}

// Text centred on a point over a white box 3 pixels larger on each side.
void drawCenteredLabel(cv::Mat & image, const std::string & text, const cv::Point & center)
{
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.6, 2, &baseline);
  const cv::Point origin(center.x - size.width / 2, center.y + size.height / 2);
  cv::rectangle(
    image, cv::Point(origin.x - 3, origin.y - size.height - 3),
    cv::Point(origin.x + size.width + 3, origin.y + 3), kWhite, cv::FILLED);
  putLabel(image, text, origin, 0.6, kBlack, 2);
}

std::string fixedOneDecimal(double value)
{
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.1f", value);
  return buffer;
}

std::string timestampedPath(const std::string & prefix)
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
  return prefix + stamp + ".png";
}

}  // namespace

void ToiletAnalyzer::showBlocking(const std::string & window_name, const cv::Mat & image) const
{
  if (!displayCanBeOpened()) {
    RCLCPP_WARN(logger_, "No display available, window '%s' not shown", window_name.c_str());
    return;
  }
  cv::imshow(window_name, image);
  cv::waitKey(0);
  cv::destroyWindow(window_name);
}

void ToiletAnalyzer::visualizePointCloud2D(
  const CloudPtr & cloud, const std::string & window_name) const
{
  if (!visualize_ || !cloud || cloud->empty()) {
    return;
  }
  std::vector<cv::Point2f> xy;
  xy.reserve(cloud->size());
  float z_min = std::numeric_limits<float>::max();
  float z_max = -std::numeric_limits<float>::max();
  for (const auto & p : cloud->points) {
    xy.emplace_back(p.x, p.y);
    z_min = std::min(z_min, p.z);
    z_max = std::max(z_max, p.z);
  }
  const FitMapping map(xy);
  cv::Mat canvas(800, 800, CV_8UC3, kWhite);
  for (const auto & p : cloud->points) {
    const double t = (p.z - z_min) / ((z_max - z_min) + 1e-6);
    cv::circle(
      canvas, map(p.x, p.y), 2,
      cv::Scalar(pix((1.0 - t) * 255), 0, pix(t * 255)), cv::FILLED);
  }
  const cv::Point origin = map(0.0, 0.0);
  cv::arrowedLine(canvas, origin, map(0.1, 0.0), cv::Scalar(0, 0, 255), 2, cv::LINE_8, 0, 0.1);
  cv::arrowedLine(canvas, origin, map(0.0, 0.1), cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0, 0.1);
  putLabel(canvas, "X", cv::Point(map(0.12, 0.0).x, origin.y), 0.5, cv::Scalar(0, 0, 255), 2);
  putLabel(canvas, "Y", cv::Point(origin.x, map(0.0, 0.12).y), 0.5, cv::Scalar(0, 255, 0), 2);
  putLabel(canvas, "Origin (0,0)", origin + cv::Point(10, -10), 0.5, kBlack, 1);
  putLabel(canvas, "Point Cloud 2D Projection", cv::Point(10, 30), 0.7, kBlack, 2);
  putLabel(canvas, "Blue: Low Z, Red: High Z", cv::Point(10, 60), 0.5, kBlack, 1);
  putLabel(canvas, "Points: " + std::to_string(cloud->size()), cv::Point(10, 90), 0.5, kBlack, 1);
  showBlocking(window_name, canvas);
  RCLCPP_DEBUG(logger_, "Displayed 2D point cloud projection");
}

void ToiletAnalyzer::visualizeCenterCurve(
  const std::vector<cv::Point2f> & contour, const std::vector<cv::Point2f> & center_curve,
  const cv::Point2f & centroid, const std::string & window_name) const
{
  if (!visualize_) {
    return;
  }
  if (contour.empty()) {
    RCLCPP_ERROR(logger_, "Cannot visualize: contour is empty!");
    return;
  }
  if (center_curve.empty()) {
    RCLCPP_ERROR(logger_, "WARNING: Center curve is empty! Will only display contour and centroid.");
    RCLCPP_ERROR(logger_, "Possible issues:");
    RCLCPP_ERROR(logger_, "  1. No intersections found in ray casting");
    RCLCPP_ERROR(logger_, "  2. Centroid might be incorrect");
    RCLCPP_ERROR(logger_, "  3. Contour might be invalid");
  }
  std::vector<cv::Point2f> bounds_points = contour;
  bounds_points.push_back(centroid);
  const FitMapping map(bounds_points);
  cv::Mat canvas(800, 800, CV_8UC3, kWhite);

  std::vector<cv::Point> contour_px;
  for (const auto & p : contour) {
    contour_px.push_back(map(p));
  }
  drawPolyline(canvas, contour_px, true, cv::Scalar(0, 0, 255), 2);
  RCLCPP_DEBUG(logger_, "Drew contour with %zu points", contour.size());

  for (std::size_t i = 0; i < center_curve.size(); ++i) {
    cv::circle(canvas, map(center_curve[i]), 3, cv::Scalar(0, 255, 0), cv::FILLED);
    if (i > 0) {
      cv::line(canvas, map(center_curve[i - 1]), map(center_curve[i]), cv::Scalar(0, 255, 0), 1);
    }
  }
  if (!center_curve.empty()) {
    RCLCPP_DEBUG(logger_, "Drew %zu center curve points", center_curve.size());
  }

  const cv::Point c = map(centroid);
  cv::circle(canvas, c, 10, cv::Scalar(255, 0, 255), cv::FILLED);
  cv::circle(canvas, c, 10, kBlack, 2);
  cv::drawMarker(canvas, c, kWhite, cv::MARKER_CROSS, 20, 2);
  for (std::size_t i = 0; i < center_curve.size(); i += 5) {
    cv::line(canvas, c, map(center_curve[i]), cv::Scalar(200, 200, 200), 1);
  }

  putLabel(canvas, "Contour", cv::Point(10, 30), 0.7, cv::Scalar(0, 0, 255), 2);
  putLabel(canvas, "Center Curve", cv::Point(10, 60), 0.7, cv::Scalar(0, 255, 0), 2);
  putLabel(canvas, "Centroid", cv::Point(10, 90), 0.7, cv::Scalar(255, 0, 255), 2);
  putLabel(
    canvas, "Centroid: (" + std::to_string(centroid.x).substr(0, 6) + ", " +
    std::to_string(centroid.y).substr(0, 6) + ")", cv::Point(10, 120), 0.6, kBlack, 2);
  putLabel(
    canvas, "Center points: " + std::to_string(center_curve.size()), cv::Point(10, 150), 0.6,
    kBlack, 2);
  if (center_curve.empty()) {
    putLabel(
      canvas, "WARNING: No center curve points found!", cv::Point(200, 400), 0.8,
      cv::Scalar(0, 0, 255), 2);
  }
  showBlocking(window_name, canvas);
  RCLCPP_DEBUG(logger_, "Center curve visualization completed");
}

void ToiletAnalyzer::visualizeInsideContour(
  const cv::Point2f & first, const cv::Point2f & closest, const cv::Point2f & second,
  const cv::Point2f & direction, const std::vector<cv::Point2f> & contour,
  const std::vector<cv::Point2f> & center_curve, double yaw, double radius) const
{
  (void)direction;  // the drawing derives its own direction in pixel space
  const int s = canvas_size_;
  cv::Mat canvas(s, s, CV_8UC3, kWhite);
  StretchMapping map;
  map.size = s;
  map.add(contour);
  map.add(center_curve);
  map.add(first);
  map.add(closest);
  map.add(second);
  map.widen();

  const auto contour_px = map(contour);
  drawPolyline(canvas, contour_px, true, cv::Scalar(0, 0, 255), 2);
  fillPixels(canvas, contour_px, cv::Scalar(0, 0, 255, 100));
  drawPolyline(canvas, map(center_curve), false, cv::Scalar(0, 255, 0), 2);

  const cv::Point a = map(first);
  const cv::Point q = map(closest);
  const cv::Point b = map(second);
  // cv::circle refuses a negative radius.
  const int radius_px = std::max(0, pix(radius / (map.max_x - map.min_x) * s));
  cv::circle(canvas, q, radius_px, cv::Scalar(255, 0, 0), 2, cv::LINE_AA);
  cv::line(canvas, a, b, cv::Scalar(255, 0, 0), 3);
  cv::circle(canvas, q, 5, cv::Scalar(0, 255, 0), cv::FILLED);
  cv::circle(canvas, a, 4, kBlack, cv::FILLED);
  cv::circle(canvas, b, 4, kBlack, cv::FILLED);

  cv::Point2f d(static_cast<float>(b.x - a.x), static_cast<float>(b.y - a.y));
  const float length = std::sqrt(d.x * d.x + d.y * d.y);
  const cv::Point2f unit = length > 1e-4f ? cv::Point2f(d.x / length, d.y / length) :
    cv::Point2f(0.0f, 1.0f);
  const cv::Point center((a.x + b.x) / 2, (a.y + b.y) / 2);
  drawYawIndicator(canvas, center, unit, yaw, static_cast<float>(s / (map.max_x - map.min_x)));
  drawCoordinateSystemLegend(canvas, s, s);

  drawTextOnImage(canvas, "Yaw_deg: " + std::to_string(yaw * 180.0 / kPi), {10, 30}, kBlack);
  drawTextOnImage(canvas, "", {10, 210}, kBlack);
  drawTextOnImage(canvas, "Contour", {10, 60}, cv::Scalar(0, 0, 255));
  drawTextOnImage(canvas, "Center Curve", {10, 90}, cv::Scalar(0, 255, 0));
  drawTextOnImage(canvas, "Yaw Vector", {10, 120}, cv::Scalar(0, 200, 200));
  drawTextOnImage(canvas, "Status: INSIDE CONTOUR", {s - 300, 30}, cv::Scalar(0, 100, 0));

  const std::string path =
    timestampedPath("src/nimbulon_zek/visualizations/inside_contour_visualization_");
  if (save_images_) {
    saveVisualizationImage(canvas, path);
  }
}

void ToiletAnalyzer::visualizeOutsideContour(
  const cv::Point2f & task_point, const std::vector<cv::Point2f> & contour,
  const std::vector<cv::Point2f> & center_curve, double yaw, double radius) const
{
  (void)radius;
  const int s = canvas_size_;
  cv::Mat canvas(s, s, CV_8UC3, kWhite);
  StretchMapping map;
  map.size = s;
  map.add(contour);
  map.add(center_curve);
  map.add(task_point);
  map.widen();

  const auto contour_px = map(contour);
  drawPolyline(canvas, contour_px, true, cv::Scalar(0, 0, 255), 2);
  fillPixels(canvas, contour_px, cv::Scalar(0, 0, 255, 100));
  drawPolyline(canvas, map(center_curve), false, cv::Scalar(0, 255, 0), 2);

  const cv::Point p = map(task_point);
  cv::circle(canvas, p, 8, cv::Scalar(255, 0, 0), cv::FILLED);
  drawSimpleYawIndicator(canvas, p, yaw);
  drawCoordinateSystemLegend(canvas, s, s);

  drawTextOnImage(
    canvas, "Yaw: " + std::to_string(yaw * 180.0 / kPi) + kDegree + " (Global)", {10, 30}, kBlack);
  drawTextOnImage(canvas, "Contour", {10, 60}, cv::Scalar(0, 0, 255));
  drawTextOnImage(canvas, "Center Curve", {10, 90}, cv::Scalar(0, 255, 0));
  drawTextOnImage(canvas, "Task Point", {10, 120}, cv::Scalar(255, 0, 0));
  drawTextOnImage(canvas, "Yaw Vector", {10, 150}, cv::Scalar(128, 0, 128));
  drawTextOnImage(canvas, "Status: OUTSIDE", {s - 150, 30}, cv::Scalar(255, 0, 0));

  const std::string path =
    timestampedPath("src/nimbulon_zek/visualizations/outside_contour_visualization_");
  if (save_images_) {
    saveVisualizationImage(canvas, path);
  }
}

void ToiletAnalyzer::saveVisualizationImage(const cv::Mat & image, const std::string & path) const
{
  // A debugging picture that cannot be written must not cost the caller its
  // yaw: directory and encoder failures are logged like a failed write.
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::error_code error;
    std::filesystem::create_directories(path.substr(0, slash), error);
    if (error) {
      RCLCPP_ERROR(logger_, "Failed to save visualization to '%s'", path.c_str());
      return;
    }
  }
  bool written = false;
  try {
    written = cv::imwrite(path, image);
  } catch (const cv::Exception &) {
    written = false;
  }
  if (written) {
    RCLCPP_INFO(logger_, "Visualization saved as '%s'", path.c_str());
  } else {
    RCLCPP_ERROR(logger_, "Failed to save visualization to '%s'", path.c_str());
  }
}

void ToiletAnalyzer::drawTextOnImage(
  cv::Mat & image, const std::string & text, const cv::Point & origin,
  const cv::Scalar & color) const
{
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.6, 2, &baseline);
  // Labels placed from the right edge ("Status: ...") are moved in so that
  // they end on the canvas instead of running past its edge.
  const cv::Point at(std::max(0, std::min(origin.x, image.cols - size.width - 4)), origin.y);
  cv::rectangle(
    image, cv::Point(at.x - 2, at.y - size.height - 2),
    cv::Point(at.x + size.width + 2, at.y + 2), kWhite, cv::FILLED);
  putLabel(image, text, at, 0.6, color, 2);
}

void ToiletAnalyzer::drawDashedLine(
  cv::Mat & image, const cv::Point & p1, const cv::Point & p2, const cv::Scalar & color,
  int thickness, int dash_length) const
{
  const double dx = static_cast<double>(p2.x) - p1.x;
  const double dy = static_cast<double>(p2.y) - p1.y;
  const double length = std::sqrt(dx * dx + dy * dy);
  if (length < 1e-6) {
    return;
  }
  // A dash of no length would never advance along the line.
  const double dash = std::max(1, dash_length);
  const double ux = dx / length;
  const double uy = dy / length;
  double position = 0.0;
  bool drawn = true;
  while (true) {
    const double end = std::min(position + dash, length);
    if (drawn) {
      cv::line(
        image, cv::Point(pix(p1.x + ux * position), pix(p1.y + uy * position)),
        cv::Point(pix(p1.x + ux * end), pix(p1.y + uy * end)), color, thickness, cv::LINE_AA);
    }
    if (end >= length) {
      break;
    }
    position = end;
    drawn = !drawn;
  }
}

void ToiletAnalyzer::drawYawIndicator(
  cv::Mat & image, const cv::Point & center, const cv::Point2f & direction, double yaw,
  float scale) const
{
  (void)scale;
  const cv::Scalar cyan(0, 200, 200);
  const cv::Point n1(pix(center.x + direction.y * 80.0), pix(center.y - direction.x * 80.0));
  const cv::Point n2(pix(center.x - direction.y * 80.0), pix(center.y + direction.x * 80.0));
  drawDashedLine(image, n1, n2, cyan, 3, 15);
  cv::circle(image, center, 8, cyan, 2);
  cv::arrowedLine(
    image, center, cv::Point(center.x + 60, center.y), kBlack, 2, cv::LINE_AA, 0, 0.3);
  // The yaw itself, along the chord: what the legend's "Yaw Vector" names.
  cv::arrowedLine(
    image, center, cv::Point(pix(center.x + direction.x * 70.0), pix(center.y + direction.y * 70.0)),
    cyan, 3, cv::LINE_AA, 0, 0.25);
  double a = -yaw * 180.0 / kPi;
  if (a < 0.0) {
    a += 360.0;
  }
  if (a > 180.0) {
    a -= 360.0;
  }
  if (std::isfinite(a)) {
    cv::ellipse(image, center, cv::Size(25, 25), 0, 0, a, cyan, 2, cv::LINE_AA);
  }
  putLabel(image, "Normal", n2 + cv::Point(5, -5), 0.5, cyan, 1);
}

void ToiletAnalyzer::drawSimpleYawIndicator(
  cv::Mat & image, const cv::Point & center, double yaw) const
{
  const cv::Scalar purple(128, 0, 128);
  // The drawings put world +y upwards, against the pixel rows: a yaw turns
  // the indicator towards smaller rows. The arrow shows which way it points.
  const double ux = std::cos(yaw) * 60.0;
  const double uy = -std::sin(yaw) * 60.0;
  drawDashedLine(
    image, cv::Point(pix(center.x - ux), pix(center.y - uy)),
    cv::Point(pix(center.x + ux), pix(center.y + uy)), purple, 3, 10);
  cv::circle(image, center, 8, purple, 2);
  cv::arrowedLine(
    image, center, cv::Point(pix(center.x + ux), pix(center.y + uy)), purple, 2, cv::LINE_AA, 0,
    0.25);
}

void ToiletAnalyzer::drawCoordinateSystemLegend(cv::Mat & image, int width, int height) const
{
  const int w = width;
  const int h = height;
  cv::rectangle(
    image, cv::Point(w - 145, h - 145), cv::Point(w - 35, h - 35), cv::Scalar(240, 240, 240),
    cv::FILLED);
  cv::rectangle(
    image, cv::Point(w - 145, h - 145), cv::Point(w - 35, h - 35), cv::Scalar(150, 150, 150), 1);
  // The title is wider than the box: it ends at the box's right side.
  int baseline = 0;
  const int title_width =
    cv::getTextSize("Physical Coordinate", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline).width;
  putLabel(
    image, "Physical Coordinate", cv::Point(std::min(w - 140, w - 35 - title_width), h - 155), 0.5,
    kBlack, 1);
  cv::arrowedLine(
    image, cv::Point(w - 90, h - 90), cv::Point(w - 55, h - 90), cv::Scalar(0, 0, 255), 2,
    cv::LINE_AA, 0, 0.3);
  putLabel(image, "X", cv::Point(w - 50, h - 87), 0.6, cv::Scalar(0, 0, 255), 1);
  cv::arrowedLine(
    image, cv::Point(w - 90, h - 90), cv::Point(w - 90, h - 125), cv::Scalar(0, 255, 0), 2,
    cv::LINE_AA, 0, 0.3);
  putLabel(image, "Y", cv::Point(w - 98, h - 130), 0.6, cv::Scalar(0, 255, 0), 1);
}

// --- Stage views -------------------------------------------------------------

namespace
{

// "grid" mapping: the mask's own orientation (rows grow with y).
cv::Point gridPixel(
  const cv::Point2f & p, double min_x, double max_x, double min_y, double max_y, int cols,
  int rows)
{
  return cv::Point(
    pix((p.x - min_x) * cols / (max_x - min_x)), pix((p.y - min_y) * rows / (max_y - min_y)));
}

cv::Mat heatmap(const cv::Mat & density)
{
  cv::Mat normalized;
  cv::normalize(density, normalized, 0, 255, cv::NORM_MINMAX, CV_8U);
  cv::Mat colored;
  cv::applyColorMap(normalized, colored, cv::COLORMAP_JET);
  return colored;
}

}  // namespace

void ToiletAnalyzer::visualizeDensityHeatmap(
  const cv::Mat & density, const std::string & window_name) const
{
  if (!visualize_) {
    return;
  }
  showBlocking(window_name, heatmap(density));
}

void ToiletAnalyzer::visualizeBinaryMask(const cv::Mat & mask, const std::string & window_name) const
{
  if (!visualize_) {
    return;
  }
  showBlocking(window_name, mask);
}

void ToiletAnalyzer::visualizeSingleContour(
  const std::vector<cv::Point2f> & contour, const std::string & window_name,
  double min_x, double max_x, double min_y, double max_y, const cv::Scalar & color) const
{
  if (!visualize_ || contour.empty()) {
    return;
  }
  RCLCPP_INFO(
    logger_, "Visualizing single contour: %s (points: %zu)", window_name.c_str(), contour.size());
  const cv::Point2f world_centroid = calculateContourCentroid(contour);

  const double s = 0.8 * std::min(800.0 / (max_x - min_x), 800.0 / (max_y - min_y));
  const double ox = (800.0 - (max_x - min_x) * s) * 0.5;
  const double oy = (800.0 - (max_y - min_y) * s) * 0.5;
  const auto map = [&](double x, double y) {
      return cv::Point(pix((x - min_x) * s + ox), 800 - pix((y - min_y) * s + oy));
    };

  cv::Mat canvas(800, 800, CV_8UC3, kWhite);
  std::vector<cv::Point> pixels;
  for (const auto & p : contour) {
    pixels.push_back(map(p.x, p.y));
  }
  drawPolyline(canvas, pixels, true, color, 2);
  for (std::size_t i = 0; i < pixels.size(); i += 5) {
    cv::circle(canvas, pixels[i], 3, cv::Scalar(0, 0, 255), cv::FILLED);
  }
  const double area = cv::contourArea(pixels);
  const double perimeter = cv::arcLength(pixels, true);
  const cv::Moments m = cv::moments(pixels);
  if (m.m00 != 0.0) {
    cv::circle(
      canvas, cv::Point(pix(std::round(m.m10 / m.m00)), pix(std::round(m.m01 / m.m00))), 5,
      cv::Scalar(255, 0, 0), cv::FILLED);
  }
  const cv::Point wc = map(world_centroid.x, world_centroid.y);
  cv::circle(canvas, wc, 8, cv::Scalar(255, 0, 255), cv::FILLED);
  cv::circle(canvas, wc, 8, kBlack, 2);

  putLabel(canvas, window_name, cv::Point(10, 30), 0.7, kBlack, 2);
  putLabel(canvas, "Points: " + std::to_string(contour.size()), cv::Point(10, 60), 0.5, kBlack, 1);
  putLabel(
    canvas, "Area: " + std::to_string(captionInt(area)), cv::Point(10, 85), 0.5, kBlack, 1);
  putLabel(
    canvas, "Perimeter: " + std::to_string(captionInt(perimeter)), cv::Point(10, 110), 0.5, kBlack, 1);
  putLabel(
    canvas, "Centroid: (" + std::to_string(world_centroid.x) + ", " +
    std::to_string(world_centroid.y) + ")", cv::Point(10, 135), 0.5, kBlack, 1);

  const cv::Point axis_origin = map(min_x, min_y);
  cv::arrowedLine(
    canvas, axis_origin, map(min_x + 0.2, min_y), cv::Scalar(0, 0, 255), 2, cv::LINE_8, 0, 0.1);
  cv::arrowedLine(
    canvas, axis_origin, map(min_x, min_y + 0.2), cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0, 0.1);
  putLabel(canvas, "X", map(min_x + 0.22, min_y), 0.5, cv::Scalar(0, 0, 255), 1);
  putLabel(canvas, "Y", map(min_x, min_y + 0.22), 0.5, cv::Scalar(0, 255, 0), 1);

  putLabel(canvas, "Contour", cv::Point(650, 30), 0.5, color, 1);
  putLabel(canvas, "Centroid", cv::Point(650, 50), 0.5, cv::Scalar(255, 0, 255), 1);
  putLabel(canvas, "Center", cv::Point(650, 70), 0.5, cv::Scalar(255, 0, 0), 1);
  showBlocking(window_name, canvas);
}

void ToiletAnalyzer::visualizeContours(
  const cv::Mat & mask, const ContourList & contours,
  double min_x, double max_x, double min_y, double max_y,
  const std::string & window_name) const
{
  (void)window_name;
  if (!visualize_) {
    return;
  }
  cv::Mat canvas;
  cv::cvtColor(mask, canvas, cv::COLOR_GRAY2BGR);
  static const cv::Scalar palette[] = {
    cv::Scalar(0, 255, 0), cv::Scalar(255, 0, 0), cv::Scalar(0, 0, 255),
    cv::Scalar(255, 255, 0), cv::Scalar(255, 0, 255), cv::Scalar(0, 255, 255)};
  for (std::size_t i = 0; i < contours.size(); ++i) {
    const cv::Scalar color = i < 6 ? palette[i] : cv::Scalar(200, 200, 200);
    const auto & world = contours[i].first;
    const cv::Point2f centroid = calculateContourCentroid(world);
    std::vector<cv::Point> pixels;
    for (const auto & p : world) {
      pixels.push_back(gridPixel(p, min_x, max_x, min_y, max_y, canvas.cols, canvas.rows));
    }
    drawPolyline(canvas, pixels, true, color, 2);
    const cv::Point c = gridPixel(centroid, min_x, max_x, min_y, max_y, canvas.cols, canvas.rows);
    cv::circle(canvas, c, 6, color, cv::FILLED);
    cv::circle(canvas, c, 6, kBlack, 1);
    if (!pixels.empty()) {
      putLabel(
        canvas, "#" + std::to_string(i) + " (A=" + std::to_string(captionInt(contours[i].second)) + ")",
        pixels.front(), 0.4, color, 1);
      putLabel(
        canvas, "(" + std::to_string(centroid.x).substr(0, 5) + ", " +
        std::to_string(centroid.y).substr(0, 5) + ")", c + cv::Point(5, -5), 0.3, color, 1);
    }
  }
  putLabel(canvas, "All Contours with Centroids", cv::Point(10, 30), 0.7, kWhite, 2);
  putLabel(canvas, "Total: " + std::to_string(contours.size()), cv::Point(10, 60), 0.5, kWhite, 1);
  showBlocking("All Contours with Centroids", canvas);
  RCLCPP_INFO(logger_, "Contour visualization completed");
}

void ToiletAnalyzer::visualizeAllStages(
  const cv::Mat & density, const cv::Mat & mask, const ContourList & contours,
  const std::vector<cv::Point2f> & final_contour, const std::vector<cv::Point2f> & center_curve,
  const cv::Point2f & centroid, double min_x, double max_x, double min_y, double max_y) const
{
  if (!visualize_) {
    return;
  }
  const std::string window = "Processing Stages with Centroids";
  const cv::Size panel_size(400, 400);
  const auto panel_point = [&](const cv::Point2f & p) {
      const cv::Point g = gridPixel(p, min_x, max_x, min_y, max_y, mask.cols, mask.rows);
      return cv::Point(
        pix(g.x * 400.0 / mask.cols), pix(g.y * 400.0 / mask.rows));
    };

  cv::Mat panel1;
  cv::resize(heatmap(density), panel1, panel_size, 0, 0, cv::INTER_LINEAR);
  putLabel(panel1, "1. Density Heatmap", cv::Point(10, 30), 0.6, kWhite, 2);

  cv::Mat mask_bgr;
  cv::cvtColor(mask, mask_bgr, cv::COLOR_GRAY2BGR);
  cv::Mat panel2;
  cv::resize(mask_bgr, panel2, panel_size, 0, 0, cv::INTER_LINEAR);
  putLabel(panel2, "2. Binary Mask", cv::Point(10, 30), 0.6, kWhite, 2);

  cv::Mat panel3;
  cv::resize(mask_bgr, panel3, panel_size, 0, 0, cv::INTER_LINEAR);
  for (std::size_t i = 0; i < contours.size(); ++i) {
    const cv::Scalar color = i == 0 ? cv::Scalar(0, 255, 0) :
      (i == 1 ? cv::Scalar(255, 0, 0) : cv::Scalar(0, 0, 255));
    std::vector<cv::Point> pixels;
    for (const auto & p : contours[i].first) {
      pixels.push_back(panel_point(p));
    }
    drawPolyline(panel3, pixels, true, color, 2);
    const cv::Point c = panel_point(calculateContourCentroid(contours[i].first));
    cv::circle(panel3, c, 4, color, cv::FILLED);
    cv::circle(panel3, c, 4, kBlack, 1);
  }
  putLabel(panel3, "3. Contours with Centroids", cv::Point(10, 30), 0.6, kWhite, 2);

  cv::Mat panel4(panel_size, CV_8UC3, cv::Scalar(240, 240, 240));
  std::vector<cv::Point> final_pixels;
  for (const auto & p : final_contour) {
    final_pixels.push_back(panel_point(p));
  }
  drawPolyline(panel4, final_pixels, true, cv::Scalar(0, 0, 255), 2);
  const cv::Point c = panel_point(centroid);
  cv::circle(panel4, c, 6, cv::Scalar(255, 0, 255), cv::FILLED);
  cv::circle(panel4, c, 6, kBlack, 1);
  for (std::size_t i = 0; i < center_curve.size(); ++i) {
    cv::circle(panel4, panel_point(center_curve[i]), 3, cv::Scalar(0, 255, 0), cv::FILLED);
    if (i > 0) {
      cv::line(
        panel4, panel_point(center_curve[i - 1]), panel_point(center_curve[i]),
        cv::Scalar(0, 255, 0), 1);
    }
  }
  putLabel(panel4, "4. Final Result with Centroid", cv::Point(10, 30), 0.6, kBlack, 2);

  cv::Mat top;
  cv::Mat bottom;
  cv::Mat all;
  cv::hconcat(panel1, panel2, top);
  cv::hconcat(panel3, panel4, bottom);
  cv::vconcat(top, bottom, all);
  RCLCPP_INFO(
    logger_, "Displaying all processing stages with centroids. Press any key to continue...");
  const char * x_display = std::getenv("DISPLAY");
  const char * wayland_display = std::getenv("WAYLAND_DISPLAY");
  if ((x_display != nullptr && *x_display != '\0') ||
    (wayland_display != nullptr && *wayland_display != '\0'))
  {
    cv::namedWindow(window, cv::WINDOW_NORMAL);
    cv::resizeWindow(window, 1200, 800);
  }
  showBlocking(window, all);
}

void ToiletAnalyzer::drawNormalDashedLine(
  cv::Mat & image, const cv::Point & center, const cv::Point2f & direction,
  const cv::Scalar & color, float half_length) const
{
  const double l = half_length;
  drawDashedLine(
    image, cv::Point(pix(center.x + direction.y * l), pix(center.y - direction.x * l)),
    cv::Point(pix(center.x - direction.y * l), pix(center.y + direction.x * l)), color, 3, 15);
}

void ToiletAnalyzer::drawSegmentDirectionIndicator(
  cv::Mat & image, const cv::Point & center, const cv::Point2f & direction, double yaw,
  float scale) const
{
  (void)scale;
  const cv::Scalar cyan(0, 200, 200);
  const cv::Scalar grey(150, 150, 150);
  const cv::Point tip(pix(center.x + 80.0 * direction.x), pix(center.y + 80.0 * direction.y));
  cv::arrowedLine(image, center, tip, cyan, 4, cv::LINE_AA, 0, 0.4);
  cv::circle(image, center, 8, cyan, cv::FILLED);
  cv::arrowedLine(
    image, center, cv::Point(center.x, center.y - 64), grey, 2, cv::LINE_AA, 0, 0.3);

  double a = std::atan2(direction.y, direction.x) * 180.0 / kPi;
  if (a < 0.0) {
    a += 360.0;
  }
  double arc_start = -90.0;
  double arc_end = a;
  if (!(a + 90.0 <= 180.0)) {
    arc_start = a;
    arc_end = -90.0;
  }
  if (std::isfinite(a)) {
    cv::ellipse(image, center, cv::Size(30, 30), 0, arc_start, arc_end, cyan, 2, cv::LINE_AA);
  }

  const double yaw_deg = yaw * 180.0 / kPi;
  if (std::fabs(yaw) > 0.1745) {
    double middle = 0.5 * (arc_start + arc_end);
    if (std::fabs(arc_start - arc_end) > 180.0) {
      middle = 0.5 * (arc_start + arc_end + 360.0);
      if (middle >= 360.0) {
        middle -= 360.0;
      }
    }
    const double m = middle * kPi / 180.0;
    drawCenteredLabel(
      image, fixedOneDecimal(yaw_deg) + kDegree,
      cv::Point(pix(center.x + 45.0 * std::cos(m)), pix(center.y + 45.0 * std::sin(m))));
  }
  putLabel(image, "Yaw Direction (Segment)", tip + cv::Point(10, 0), 0.5, cyan, 2);
  putLabel(
    image, "Reference (World Y-axis)", cv::Point(center.x + 10, center.y - 64), 0.5, grey, 1);
  drawCenteredLabel(
    image, "World Yaw: " + fixedOneDecimal(yaw_deg) + kDegree,
    cv::Point(center.x - 100, center.y + 60));
}
