#ifndef TF2__LINEARMATH__SCALAR_H_
#define TF2__LINEARMATH__SCALAR_H_

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdlib>

// LinearMath works in double throughout: transforms are chained across long
// kinematic trees and single precision visibly drifts there.
typedef double tf2Scalar;

#define TF2SIMD_FORCE_INLINE inline
#define ATTRIBUTE_ALIGNED16(a) a
#define tf2Assert(x) assert(x)
#define tf2FullAssert(x)

#define TF2SIMD_2_PI tf2Scalar(6.283185307179586232)
#define TF2SIMD_PI (TF2SIMD_2_PI * tf2Scalar(0.5))
#define TF2SIMD_HALF_PI (TF2SIMD_2_PI * tf2Scalar(0.25))
#define TF2SIMD_RADS_PER_DEG (TF2SIMD_2_PI / tf2Scalar(360.0))
#define TF2SIMD_DEGS_PER_RAD (tf2Scalar(360.0) / TF2SIMD_2_PI)
#define TF2SIMDSQRT12 tf2Scalar(0.7071067811865475244008443621048490)
#define TF2_LARGE_FLOAT tf2Scalar(1e18)
#define TF2SIMD_EPSILON DBL_EPSILON
#define TF2SIMD_INFINITY DBL_MAX
#define TF2_EPSILON DBL_EPSILON

inline tf2Scalar tf2Sqrt(tf2Scalar x) {return std::sqrt(x);}
inline tf2Scalar tf2Fabs(tf2Scalar x) {return std::fabs(x);}
inline tf2Scalar tf2Cos(tf2Scalar x) {return std::cos(x);}
inline tf2Scalar tf2Sin(tf2Scalar x) {return std::sin(x);}
inline tf2Scalar tf2Tan(tf2Scalar x) {return std::tan(x);}
// Clamped: rounding easily pushes a cosine a hair past 1, and NaN angles
// would poison every transform downstream.
inline tf2Scalar tf2Acos(tf2Scalar x)
{
  if (x < tf2Scalar(-1)) {x = tf2Scalar(-1);}
  if (x > tf2Scalar(1)) {x = tf2Scalar(1);}
  return std::acos(x);
}
inline tf2Scalar tf2Asin(tf2Scalar x)
{
  if (x < tf2Scalar(-1)) {x = tf2Scalar(-1);}
  if (x > tf2Scalar(1)) {x = tf2Scalar(1);}
  return std::asin(x);
}
inline tf2Scalar tf2Atan(tf2Scalar x) {return std::atan(x);}
inline tf2Scalar tf2Atan2(tf2Scalar y, tf2Scalar x) {return std::atan2(y, x);}
inline tf2Scalar tf2Exp(tf2Scalar x) {return std::exp(x);}
inline tf2Scalar tf2Log(tf2Scalar x) {return std::log(x);}
inline tf2Scalar tf2Pow(tf2Scalar x, tf2Scalar y) {return std::pow(x, y);}
inline tf2Scalar tf2Fmod(tf2Scalar x, tf2Scalar y) {return std::fmod(x, y);}
inline tf2Scalar tf2RecipSqrt(tf2Scalar x) {return tf2Scalar(1.0) / std::sqrt(x);}
inline tf2Scalar tf2Atan2Fast(tf2Scalar y, tf2Scalar x) {return std::atan2(y, x);}

inline bool tf2FuzzyZero(tf2Scalar x) {return tf2Fabs(x) < TF2SIMD_EPSILON;}
inline bool tf2Equal(tf2Scalar a, tf2Scalar eps) {return (a <= eps) && !(a < -eps);}
inline bool tf2GreaterEqual(tf2Scalar a, tf2Scalar eps) {return !(a <= eps);}
inline int tf2IsNegative(tf2Scalar x) {return x < tf2Scalar(0.0) ? 1 : 0;}
inline tf2Scalar tf2Radians(tf2Scalar x) {return x * TF2SIMD_RADS_PER_DEG;}
inline tf2Scalar tf2Degrees(tf2Scalar x) {return x * TF2SIMD_DEGS_PER_RAD;}
inline tf2Scalar tf2Fsel(tf2Scalar a, tf2Scalar b, tf2Scalar c) {return a >= 0 ? b : c;}

// Wraps into [-pi, pi].
inline tf2Scalar tf2NormalizeAngle(tf2Scalar angle)
{
  angle = tf2Fmod(angle, TF2SIMD_2_PI);
  if (angle < -TF2SIMD_PI) {
    return angle + TF2SIMD_2_PI;
  } else if (angle > TF2SIMD_PI) {
    return angle - TF2SIMD_2_PI;
  }
  return angle;
}

template<typename T>
inline void tf2Swap(T & a, T & b)
{
  T tmp = a;
  a = b;
  b = tmp;
}

#endif  // TF2__LINEARMATH__SCALAR_H_
