#ifndef TF2__TRANSFORM_DATATYPES_H_
#define TF2__TRANSFORM_DATATYPES_H_

#include <array>
#include <string>

#include "tf2/time.h"

namespace tf2
{

// Any datum tagged with the frame it is expressed in and the time it holds for.
template<typename T>
class Stamped : public T
{
public:
  TimePoint stamp_;
  std::string frame_id_;

  // The odd default id makes a forgotten frame visible in every error text.
  Stamped()
  : frame_id_("NO_ID_STAMPED_DEFAULT_CONSTRUCTION") {}
  Stamped(const T & input, const TimePoint & timestamp, const std::string & frame_id)
  : T(input), stamp_(timestamp), frame_id_(frame_id) {}
  Stamped(const Stamped<T> & s) = default;
  Stamped & operator=(const Stamped<T> & s) = default;

  void setData(const T & input) {*static_cast<T *>(this) = input;}
};

template<typename T>
bool operator==(const Stamped<T> & a, const Stamped<T> & b)
{
  return a.frame_id_ == b.frame_id_ && a.stamp_ == b.stamp_ &&
         static_cast<const T &>(a) == static_cast<const T &>(b);
}

// A stamped datum with its 6x6 covariance (row-major x y z roll pitch yaw).
template<typename T>
class WithCovarianceStamped : public T
{
public:
  TimePoint stamp_;
  std::string frame_id_;
  std::array<std::array<double, 6>, 6> cov_mat_{};

  WithCovarianceStamped()
  : frame_id_("NO_ID_STAMPED_DEFAULT_CONSTRUCTION") {}
  WithCovarianceStamped(
    const T & input, const TimePoint & timestamp, const std::string & frame_id,
    const std::array<std::array<double, 6>, 6> & covariance_matrix)
  : T(input), stamp_(timestamp), frame_id_(frame_id), cov_mat_(covariance_matrix) {}
  WithCovarianceStamped(const WithCovarianceStamped<T> & w) = default;
  WithCovarianceStamped & operator=(const WithCovarianceStamped<T> & w) = default;

  void setData(const T & input) {*static_cast<T *>(this) = input;}
};

template<typename T>
bool operator==(const WithCovarianceStamped<T> & a, const WithCovarianceStamped<T> & b)
{
  return a.frame_id_ == b.frame_id_ && a.stamp_ == b.stamp_ && a.cov_mat_ == b.cov_mat_ &&
         static_cast<const T &>(a) == static_cast<const T &>(b);
}

}  // namespace tf2

#endif  // TF2__TRANSFORM_DATATYPES_H_
