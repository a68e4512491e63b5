#ifndef ZEK__MOVE_GROUP_TOILET_ANALYZER_HPP_
#define ZEK__MOVE_GROUP_TOILET_ANALYZER_HPP_

// Toilet-seat analysis: seat cloud (PCD) -> seat contour, centre curve and
// grasp yaw, with optional OpenCV windows and PNG drawings.
//
// OpenCV and PCL types appear here only as forward declarations, so that the
// node and other users of the library compile without their headers and flags.
// A caller that passes or receives contours, images or clouds includes
// <opencv2/core.hpp> / <pcl/point_cloud.h> and <pcl/point_types.h> itself.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "rclcpp/logger.hpp"
#include "zek/visibility_control.hpp"

namespace cv
{
template<typename _Tp> class Point_;
typedef Point_<int> Point2i;
typedef Point_<float> Point2f;
typedef Point2i Point;
template<typename _Tp> class Scalar_;
typedef Scalar_<double> Scalar;
class Mat;
}  // namespace cv

namespace pcl
{
struct PointXYZ;
template<typename PointT> class PointCloud;
}  // namespace pcl

/// Selects the seat cloud file and the rule that turns contours into a ring.
enum class ToiletType : int
{
  COVER_OPEN = 0,
  OPEN = 1,
  CLOSE = 2,
};

class ZEK_PUBLIC ToiletAnalyzer
{
public:
  using Cloud = pcl::PointCloud<pcl::PointXYZ>;
  using CloudPtr = std::shared_ptr<Cloud>;
  /// World polygon (closed) or polyline (centre curve).
  using Contour = std::vector<cv::Point2f>;
  /// Contours in world coordinates with their pixel areas, largest first.
  using ContourList = std::vector<std::pair<std::vector<cv::Point2f>, double>>;

  ToiletAnalyzer(const rclcpp::Logger & logger, bool visualize, bool save_images);
  ~ToiletAnalyzer();

  // --- Seat contour extraction -------------------------------------------
  bool loadPCDCloud(std::string directory, ToiletType type, CloudPtr & cloud);
  double extractXYPointsAndAvgZ(const CloudPtr & cloud, std::vector<cv::Point2f> & points);
  cv::Mat generateDensityMask(
    const std::vector<cv::Point2f> & points,
    double & min_x, double & max_x, double & min_y, double & max_y);
  ContourList extractAndSortContours(
    const cv::Mat & mask, double min_x, double max_x, double min_y, double max_y);
  std::vector<cv::Point2f> shrinkContour(
    const std::vector<cv::Point2f> & contour, double distance,
    double min_x, double max_x, double min_y, double max_y) const;
  std::vector<cv::Point2f> calculateContourDifference(
    const std::vector<cv::Point2f> & outer, const std::vector<cv::Point2f> & inner,
    double min_x, double max_x, double min_y, double max_y) const;

  // --- Centre curve and grasp yaw ------------------------------------------
  cv::Point2f calculateContourCentroid(const std::vector<cv::Point2f> & contour) const;
  std::vector<cv::Point2f> calculateCenterCurveByRayCasting(
    const std::vector<cv::Point2f> & contour, const cv::Point2f & centroid,
    int num_rays, double max_distance) const;
  bool isPointInsideContour(
    const cv::Point2f & point, const std::vector<cv::Point2f> & contour) const;
  float pointToLineDistance(
    const cv::Point2f & point, const cv::Point2f & line_start, const cv::Point2f & line_end,
    cv::Point2f & foot) const;
  cv::Point2f findClosestPointOnCurve(
    const cv::Point2f & point, const std::vector<cv::Point2f> & curve) const;
  std::vector<cv::Point2f> findCircleLineIntersections(
    const cv::Point2f & center, float radius,
    const cv::Point2f & p1, const cv::Point2f & p2) const;
  bool calculateLineSegmentEndpoints(
    const cv::Point2f & point, const std::vector<cv::Point2f> & curve,
    cv::Point2f & first, cv::Point2f & closest, cv::Point2f & second, double radius) const;
  /// Yaw in (-pi, pi]: along the centre curve near an inside task point, else
  /// the bearing of the task point from the frame origin.
  double calculateGraspPoseYaw(
    const cv::Point2f & task_point, const std::vector<cv::Point2f> & contour,
    const std::vector<cv::Point2f> & center_curve, double radius) const;

  // --- Drawings and images ---------------------------------------------------
  void visualizePointCloud2D(const CloudPtr & cloud, const std::string & window_name) const;
  void visualizeCenterCurve(
    const std::vector<cv::Point2f> & contour, const std::vector<cv::Point2f> & center_curve,
    const cv::Point2f & centroid, const std::string & window_name) const;
  void visualizeInsideContour(
    const cv::Point2f & first, const cv::Point2f & closest, const cv::Point2f & second,
    const cv::Point2f & direction, const std::vector<cv::Point2f> & contour,
    const std::vector<cv::Point2f> & center_curve, double yaw, double radius) const;
  void visualizeOutsideContour(
    const cv::Point2f & task_point, const std::vector<cv::Point2f> & contour,
    const std::vector<cv::Point2f> & center_curve, double yaw, double radius) const;
  void saveVisualizationImage(const cv::Mat & image, const std::string & path) const;
  void drawTextOnImage(
    cv::Mat & image, const std::string & text, const cv::Point & origin,
    const cv::Scalar & color) const;
  void drawDashedLine(
    cv::Mat & image, const cv::Point & p1, const cv::Point & p2, const cv::Scalar & color,
    int thickness, int dash_length) const;
  void drawYawIndicator(
    cv::Mat & image, const cv::Point & center, const cv::Point2f & direction, double yaw,
    float scale) const;
  void drawSimpleYawIndicator(cv::Mat & image, const cv::Point & center, double yaw) const;
  void drawCoordinateSystemLegend(cv::Mat & image, int width, int height) const;

  // --- Stage views (inspection only; nothing in the analysis calls them) -----
  void visualizeDensityHeatmap(const cv::Mat & density, const std::string & window_name) const;
  void visualizeBinaryMask(const cv::Mat & mask, const std::string & window_name) const;
  void visualizeSingleContour(
    const std::vector<cv::Point2f> & contour, const std::string & window_name,
    double min_x, double max_x, double min_y, double max_y, const cv::Scalar & color) const;
  void visualizeContours(
    const cv::Mat & mask, const ContourList & contours,
    double min_x, double max_x, double min_y, double max_y,
    const std::string & window_name) const;
  void visualizeAllStages(
    const cv::Mat & density, const cv::Mat & mask, const ContourList & contours,
    const std::vector<cv::Point2f> & final_contour, const std::vector<cv::Point2f> & center_curve,
    const cv::Point2f & centroid, double min_x, double max_x, double min_y, double max_y) const;
  void drawNormalDashedLine(
    cv::Mat & image, const cv::Point & center, const cv::Point2f & direction,
    const cv::Scalar & color, float half_length) const;
  void drawSegmentDirectionIndicator(
    cv::Mat & image, const cv::Point & center, const cv::Point2f & direction, double yaw,
    float scale) const;

  // --- Seat analysis entry ---------------------------------------------------
  /// Final seat contour and centre curve (world x-y of the transformed cloud).
  /// A ring keeps both its borders (one polygon, joined by a bridge of no
  /// width). True once a contour was found and a plausible centre curve
  /// computed; a curve of too few points, or of points off the seat, fails
  /// the analysis and leaves the curve output as it was.
  bool calToiletSeatContourAndCenterLine(
    std::string directory, ToiletType type, const Eigen::Matrix4d & transform,
    std::vector<cv::Point2f> & contour, std::vector<cv::Point2f> & center_curve);

private:
  /// The largest hole of the largest region of a mask (RETR_CCOMP), in world
  /// coordinates with its pixel area; empty when that region has none.
  std::vector<cv::Point2f> largestHoleOfLargestContour(
    const cv::Mat & mask, double min_x, double max_x, double min_y, double max_y,
    double & area) const;
  std::vector<cv::Point2f> rayCastCenterCurve(
    const std::vector<cv::Point2f> & contour, const cv::Point2f & centroid,
    int num_rays, double max_distance, int retries_left) const;
  /// Shows an image and blocks until a key is pressed; without a display that
  /// answers a trial connection the window is skipped with a warning instead
  /// of letting the GUI backend abort the process.
  void showBlocking(const std::string & window_name, const cv::Mat & image) const;

  rclcpp::Logger logger_;
  double avg_z_;
  double raw_min_x_;
  int grid_size_;
  double padding_ratio_;
  bool visualize_;
  bool save_images_;
  int canvas_size_;
  float reserved_a_;
  float reserved_b_;
};

#endif  // ZEK__MOVE_GROUP_TOILET_ANALYZER_HPP_
