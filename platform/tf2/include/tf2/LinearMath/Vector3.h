/*
 * Implements three-component vector arithmetic: products, lengths, interpolation, axis picking and
 * rotation. Compound operators change the vector in place and keep its fourth lane, while
 * operators and methods that return a new vector build it from three components, leaving its
 * fourth lane zero. Free functions such as tf2Dot forward to the members. The fourth lane stays
 * out of sums, products and lengths, yet it counts in equality and in setMax and setMin.
 */
#ifndef TF2__LINEARMATH__VECTOR3_H_
#define TF2__LINEARMATH__VECTOR3_H_

#include "tf2/LinearMath/MinMax.h"
#include "tf2/LinearMath/Scalar.h"

namespace tf2
{

// A 3-vector (a fourth, unused lane keeps the layout of the classic
// LinearMath types that code sometimes indexes into).
class Vector3
{
public:
  tf2Scalar m_floats[4];

  Vector3()
  : m_floats{0.0, 0.0, 0.0, 0.0} {}
  Vector3(const tf2Scalar & x, const tf2Scalar & y, const tf2Scalar & z)
  : m_floats{x, y, z, 0.0} {}

  Vector3 & operator+=(const Vector3 & v)
  {
    m_floats[0] += v.m_floats[0];
    m_floats[1] += v.m_floats[1];
    m_floats[2] += v.m_floats[2];
    return *this;
  }
  Vector3 & operator-=(const Vector3 & v)
  {
    m_floats[0] -= v.m_floats[0];
    m_floats[1] -= v.m_floats[1];
    m_floats[2] -= v.m_floats[2];
    return *this;
  }
  Vector3 & operator*=(const tf2Scalar & s)
  {
    m_floats[0] *= s;
    m_floats[1] *= s;
    m_floats[2] *= s;
    return *this;
  }
  Vector3 & operator/=(const tf2Scalar & s)
  {
    tf2FullAssert(s != tf2Scalar(0.0));
    // Multiplying by the reciprocal takes one division instead of three; the last bit can differ
    // from dividing each component.
    return *this *= tf2Scalar(1.0) / s;
  }
  // Component-wise product.
  Vector3 & operator*=(const Vector3 & v)
  {
    m_floats[0] *= v.m_floats[0];
    m_floats[1] *= v.m_floats[1];
    m_floats[2] *= v.m_floats[2];
    return *this;
  }

  tf2Scalar dot(const Vector3 & v) const
  {
    return m_floats[0] * v.m_floats[0] + m_floats[1] * v.m_floats[1] +
           m_floats[2] * v.m_floats[2];
  }
  tf2Scalar length2() const {return dot(*this);}
  tf2Scalar length() const {return tf2Sqrt(length2());}
  // These are defined below the class because they use the free operators, which are declared only
  // after it.
  tf2Scalar distance2(const Vector3 & v) const;
  tf2Scalar distance(const Vector3 & v) const;
  // Divides in place, so the vector must not be zero; normalized() leaves this one unchanged and
  // returns the result instead.
  Vector3 & normalize() {return *this /= length();}
  Vector3 normalized() const;
  Vector3 rotate(const Vector3 & wAxis, const tf2Scalar angle) const;
  tf2Scalar angle(const Vector3 & v) const
  {
    // One square root of the product replaces two. For (1,0,0) and (0,2,0), s is sqrt(1 * 4) = 2
    // and the dot product is 0, so the angle is acos(0), a quarter turn.
    tf2Scalar s = tf2Sqrt(length2() * v.length2());
    tf2FullAssert(s != tf2Scalar(0.0));
    return tf2Acos(dot(v) / s);
  }
  Vector3 absolute() const
  {
    return Vector3(tf2Fabs(m_floats[0]), tf2Fabs(m_floats[1]), tf2Fabs(m_floats[2]));
  }
  Vector3 cross(const Vector3 & v) const
  {
    return Vector3(
      m_floats[1] * v.m_floats[2] - m_floats[2] * v.m_floats[1],
      m_floats[2] * v.m_floats[0] - m_floats[0] * v.m_floats[2],
      m_floats[0] * v.m_floats[1] - m_floats[1] * v.m_floats[0]);
  }
  // Dot product of this vector with v1 cross v2, the signed volume of the box they span; swapping
  // two of the three flips the sign.
  tf2Scalar triple(const Vector3 & v1, const Vector3 & v2) const
  {
    return m_floats[0] * (v1.m_floats[1] * v2.m_floats[2] - v1.m_floats[2] * v2.m_floats[1]) +
           m_floats[1] * (v1.m_floats[2] * v2.m_floats[0] - v1.m_floats[0] * v2.m_floats[2]) +
           m_floats[2] * (v1.m_floats[0] * v2.m_floats[1] - v1.m_floats[1] * v2.m_floats[0]);
  }
  // Strict comparisons send a tie to the higher index: (1,1,2) gives 1 and (1,1,1) gives 2.
  int minAxis() const
  {
    return m_floats[0] < m_floats[1] ? (m_floats[0] < m_floats[2] ? 0 : 2) :
           (m_floats[1] < m_floats[2] ? 1 : 2);
  }
  // Here a tie goes to the lower index: (1,2,2) gives 1 and (1,1,1) gives 0.
  int maxAxis() const
  {
    return m_floats[0] < m_floats[1] ? (m_floats[1] < m_floats[2] ? 2 : 1) :
           (m_floats[0] < m_floats[2] ? 2 : 0);
  }
  int furthestAxis() const {return absolute().minAxis();}
  int closestAxis() const {return absolute().maxAxis();}

  // Weights are not clamped, so an rt outside [0, 1] extrapolates. Either input may be this
  // vector, since each lane reads only its own index. The fourth lane is left as it was.
  void setInterpolate3(const Vector3 & v0, const Vector3 & v1, tf2Scalar rt)
  {
    tf2Scalar s = tf2Scalar(1.0) - rt;
    m_floats[0] = s * v0.m_floats[0] + rt * v1.m_floats[0];
    m_floats[1] = s * v0.m_floats[1] + rt * v1.m_floats[1];
    m_floats[2] = s * v0.m_floats[2] + rt * v1.m_floats[2];
  }
  Vector3 lerp(const Vector3 & v, const tf2Scalar & t) const
  {
    return Vector3(
      m_floats[0] + (v.m_floats[0] - m_floats[0]) * t,
      m_floats[1] + (v.m_floats[1] - m_floats[1]) * t,
      m_floats[2] + (v.m_floats[2] - m_floats[2]) * t);
  }

  const tf2Scalar & getX() const {return m_floats[0];}
  const tf2Scalar & getY() const {return m_floats[1];}
  const tf2Scalar & getZ() const {return m_floats[2];}
  void setX(tf2Scalar x) {m_floats[0] = x;}
  void setY(tf2Scalar y) {m_floats[1] = y;}
  void setZ(tf2Scalar z) {m_floats[2] = z;}
  void setW(tf2Scalar w) {m_floats[3] = w;}
  const tf2Scalar & x() const {return m_floats[0];}
  const tf2Scalar & y() const {return m_floats[1];}
  const tf2Scalar & z() const {return m_floats[2];}
  const tf2Scalar & w() const {return m_floats[3];}

  operator tf2Scalar *() {return &m_floats[0];}
  operator const tf2Scalar *() const {return &m_floats[0];}

  bool operator==(const Vector3 & o) const
  {
    // Exact comparison, with no tolerance. Two vectors equal in x, y and z still differ if setW
    // gave them different fourth lanes.
    return m_floats[3] == o.m_floats[3] && m_floats[2] == o.m_floats[2] &&
           m_floats[1] == o.m_floats[1] && m_floats[0] == o.m_floats[0];
  }
  bool operator!=(const Vector3 & o) const {return !(*this == o);}

  void setMax(const Vector3 & o)
  {
    tf2SetMax(m_floats[0], o.m_floats[0]);
    tf2SetMax(m_floats[1], o.m_floats[1]);
    tf2SetMax(m_floats[2], o.m_floats[2]);
    tf2SetMax(m_floats[3], o.w());
  }
  void setMin(const Vector3 & o)
  {
    tf2SetMin(m_floats[0], o.m_floats[0]);
    tf2SetMin(m_floats[1], o.m_floats[1]);
    tf2SetMin(m_floats[2], o.m_floats[2]);
    tf2SetMin(m_floats[3], o.w());
  }
  void setValue(const tf2Scalar & x, const tf2Scalar & y, const tf2Scalar & z)
  {
    m_floats[0] = x;
    m_floats[1] = y;
    m_floats[2] = z;
    // Clears any earlier setW value, which setX, setY and setZ would keep.
    m_floats[3] = tf2Scalar(0.0);
  }
  // Fills the rows of the matrix that, multiplied by u, gives this vector cross u. The outputs
  // must be three vectors other than this one, as its components are read again for each row.
  void getSkewSymmetricMatrix(Vector3 * v0, Vector3 * v1, Vector3 * v2) const
  {
    v0->setValue(0., -z(), y());
    v1->setValue(z(), 0., -x());
    v2->setValue(-y(), x(), 0.);
  }
  void setZero() {setValue(tf2Scalar(0.), tf2Scalar(0.), tf2Scalar(0.));}
  bool isZero() const
  {
    return m_floats[0] == tf2Scalar(0) && m_floats[1] == tf2Scalar(0) &&
           m_floats[2] == tf2Scalar(0);
  }
  // Compares the squared length, so the cutoff on the length itself is the square root of the
  // epsilon.
  bool fuzzyZero() const {return length2() < TF2SIMD_EPSILON;}
};

inline Vector3 operator+(const Vector3 & a, const Vector3 & b)
{
  return Vector3(a.m_floats[0] + b.m_floats[0], a.m_floats[1] + b.m_floats[1],
           a.m_floats[2] + b.m_floats[2]);
}
inline Vector3 operator*(const Vector3 & a, const Vector3 & b)
{
  return Vector3(a.m_floats[0] * b.m_floats[0], a.m_floats[1] * b.m_floats[1],
           a.m_floats[2] * b.m_floats[2]);
}
inline Vector3 operator-(const Vector3 & a, const Vector3 & b)
{
  return Vector3(a.m_floats[0] - b.m_floats[0], a.m_floats[1] - b.m_floats[1],
           a.m_floats[2] - b.m_floats[2]);
}
inline Vector3 operator-(const Vector3 & v)
{
  return Vector3(-v.m_floats[0], -v.m_floats[1], -v.m_floats[2]);
}
inline Vector3 operator*(const Vector3 & v, const tf2Scalar & s)
{
  return Vector3(v.m_floats[0] * s, v.m_floats[1] * s, v.m_floats[2] * s);
}
inline Vector3 operator*(const tf2Scalar & s, const Vector3 & v) {return v * s;}
inline Vector3 operator/(const Vector3 & v, const tf2Scalar & s)
{
  tf2FullAssert(s != tf2Scalar(0.0));
  return v * (tf2Scalar(1.0) / s);
}
inline Vector3 operator/(const Vector3 & a, const Vector3 & b)
{
  return Vector3(a.m_floats[0] / b.m_floats[0], a.m_floats[1] / b.m_floats[1],
           a.m_floats[2] / b.m_floats[2]);
}

inline tf2Scalar tf2Dot(const Vector3 & a, const Vector3 & b) {return a.dot(b);}
inline tf2Scalar tf2Distance2(const Vector3 & a, const Vector3 & b) {return a.distance2(b);}
inline tf2Scalar tf2Distance(const Vector3 & a, const Vector3 & b) {return a.distance(b);}
inline tf2Scalar tf2Angle(const Vector3 & a, const Vector3 & b) {return a.angle(b);}
inline Vector3 tf2Cross(const Vector3 & a, const Vector3 & b) {return a.cross(b);}
inline tf2Scalar tf2Triple(const Vector3 & a, const Vector3 & b, const Vector3 & c)
{
  return a.triple(b, c);
}
inline Vector3 lerp(const Vector3 & a, const Vector3 & b, const tf2Scalar & t)
{
  return a.lerp(b, t);
}

inline tf2Scalar Vector3::distance2(const Vector3 & v) const {return (v - *this).length2();}
inline tf2Scalar Vector3::distance(const Vector3 & v) const {return (v - *this).length();}
inline Vector3 Vector3::normalized() const {return *this / length();}

// Rodrigues' rotation about a unit axis.
inline Vector3 Vector3::rotate(const Vector3 & wAxis, const tf2Scalar angle) const
{
  // Part along the axis, which the rotation keeps. The axis must have unit length: one of length 2
  // would make this part four times too long.
  Vector3 o = wAxis * wAxis.dot(*this);
  Vector3 x = *this - o;
  // Perpendicular to the axis and to x, and as long as x, so the cosine and sine weights turn x
  // within its plane. A quarter turn of (1,0,1) about (0,0,1) has o = (0,0,1), x = (1,0,0), y =
  // (0,1,0) and gives (0,1,1).
  Vector3 y = wAxis.cross(*this);
  return o + x * tf2Cos(angle) + y * tf2Sin(angle);
}

}  // namespace tf2

#endif  // TF2__LINEARMATH__VECTOR3_H_
