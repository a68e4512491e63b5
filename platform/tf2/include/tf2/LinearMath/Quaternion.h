#ifndef TF2__LINEARMATH__QUATERNION_H_
#define TF2__LINEARMATH__QUATERNION_H_

#include "tf2/LinearMath/QuadWord.h"
#include "tf2/LinearMath/Vector3.h"

namespace tf2
{

// Rotation quaternion (x, y, z, w), Hamilton convention: (a * b) applies b
// first, then a.
class Quaternion : public QuadWord
{
public:
  // Identity, unlike the zero a bare QuadWord would give: a default-built
  // rotation that does nothing is what callers assume.
  Quaternion()
  : QuadWord(0.0, 0.0, 0.0, 1.0) {}
  Quaternion(const tf2Scalar & x, const tf2Scalar & y, const tf2Scalar & z, const tf2Scalar & w)
  : QuadWord(x, y, z, w) {}
  Quaternion(const Vector3 & axis, const tf2Scalar & angle) {setRotation(axis, angle);}
  // Kept for older code: yaw about Y, pitch about X, roll about Z.
  Quaternion(const tf2Scalar & yaw, const tf2Scalar & pitch, const tf2Scalar & roll)
  {
    setEuler(yaw, pitch, roll);
  }

  void setRotation(const Vector3 & axis, const tf2Scalar & angle)
  {
    tf2Scalar d = axis.length();
    tf2Assert(d != tf2Scalar(0.0));
    tf2Scalar s = tf2Sin(angle * tf2Scalar(0.5)) / d;
    setValue(axis.x() * s, axis.y() * s, axis.z() * s, tf2Cos(angle * tf2Scalar(0.5)));
  }

  // Yaw about Y, then pitch about X, then roll about Z (all fixed axes
  // applied right to left: q = qy(yaw) * qx(pitch) * qz(roll)).
  void setEuler(const tf2Scalar & yaw, const tf2Scalar & pitch, const tf2Scalar & roll)
  {
    Quaternion qy(0.0, tf2Sin(yaw * 0.5), 0.0, tf2Cos(yaw * 0.5));
    Quaternion qx(tf2Sin(pitch * 0.5), 0.0, 0.0, tf2Cos(pitch * 0.5));
    Quaternion qz(0.0, 0.0, tf2Sin(roll * 0.5), tf2Cos(roll * 0.5));
    *this = qy;
    *this *= qx;
    *this *= qz;
  }

  // Roll about X, pitch about Y, yaw about Z, all about fixed axes:
  // q = qz(yaw) * qy(pitch) * qx(roll).
  void setRPY(const tf2Scalar & roll, const tf2Scalar & pitch, const tf2Scalar & yaw)
  {
    tf2Scalar hr = roll * 0.5, hp = pitch * 0.5, hy = yaw * 0.5;
    tf2Scalar cr = tf2Cos(hr), sr = tf2Sin(hr);
    tf2Scalar cp = tf2Cos(hp), sp = tf2Sin(hp);
    tf2Scalar cy = tf2Cos(hy), sy = tf2Sin(hy);
    setValue(
      sr * cp * cy - cr * sp * sy,
      cr * sp * cy + sr * cp * sy,
      cr * cp * sy - sr * sp * cy,
      cr * cp * cy + sr * sp * sy);
  }

  [[deprecated("use setRPY(roll, pitch, yaw)")]]
  void setEulerZYX(const tf2Scalar & yaw, const tf2Scalar & pitch, const tf2Scalar & roll)
  {
    setRPY(roll, pitch, yaw);
  }

  Quaternion & operator+=(const Quaternion & q)
  {
    for (int i = 0; i < 4; ++i) {m_floats[i] += q.m_floats[i];}
    return *this;
  }
  Quaternion & operator-=(const Quaternion & q)
  {
    for (int i = 0; i < 4; ++i) {m_floats[i] -= q.m_floats[i];}
    return *this;
  }
  Quaternion & operator*=(const tf2Scalar & s)
  {
    for (int i = 0; i < 4; ++i) {m_floats[i] *= s;}
    return *this;
  }
  Quaternion & operator*=(const Quaternion & q)
  {
    const tf2Scalar ax = x(), ay = y(), az = z(), aw = w();
    const tf2Scalar bx = q.x(), by = q.y(), bz = q.z(), bw = q.w();
    setValue(
      aw * bx + ax * bw + ay * bz - az * by,
      aw * by - ax * bz + ay * bw + az * bx,
      aw * bz + ax * by - ay * bx + az * bw,
      aw * bw - ax * bx - ay * by - az * bz);
    return *this;
  }
  Quaternion & operator/=(const tf2Scalar & s)
  {
    tf2Assert(s != tf2Scalar(0.0));
    return *this *= tf2Scalar(1.0) / s;
  }

  tf2Scalar dot(const Quaternion & q) const
  {
    return x() * q.x() + y() * q.y() + z() * q.z() + w() * q.w();
  }
  tf2Scalar length2() const {return dot(*this);}
  tf2Scalar length() const {return tf2Sqrt(length2());}
  Quaternion & normalize() {return *this /= length();}
  Quaternion normalized() const;

  Quaternion operator*(const tf2Scalar & s) const
  {
    return Quaternion(x() * s, y() * s, z() * s, w() * s);
  }
  Quaternion operator/(const tf2Scalar & s) const
  {
    tf2Assert(s != tf2Scalar(0.0));
    return *this * (tf2Scalar(1.0) / s);
  }
  Quaternion operator+(const Quaternion & q) const
  {
    return Quaternion(x() + q.x(), y() + q.y(), z() + q.z(), w() + q.w());
  }
  Quaternion operator-(const Quaternion & q) const
  {
    return Quaternion(x() - q.x(), y() - q.y(), z() - q.z(), w() - q.w());
  }
  Quaternion operator-() const {return Quaternion(-x(), -y(), -z(), -w());}

  // Half the angle between the two rotations (as in the classic library).
  tf2Scalar angle(const Quaternion & q) const
  {
    tf2Scalar s = tf2Sqrt(length2() * q.length2());
    tf2Assert(s != tf2Scalar(0.0));
    return tf2Acos(dot(q) / s);
  }
  // The full angle of the rotation taking this one to q, the short way round.
  tf2Scalar angleShortestPath(const Quaternion & q) const
  {
    tf2Scalar s = tf2Sqrt(length2() * q.length2());
    tf2Assert(s != tf2Scalar(0.0));
    tf2Scalar d = dot(q);
    if (d < 0) {
      d = -d;
    }
    return tf2Acos(d / s) * tf2Scalar(2.0);
  }
  tf2Scalar getAngle() const {return tf2Scalar(2.0) * tf2Acos(w());}
  tf2Scalar getAngleShortestPath() const
  {
    return w() < 0 ? tf2Scalar(2.0) * tf2Acos(-w()) : tf2Scalar(2.0) * tf2Acos(w());
  }
  Vector3 getAxis() const
  {
    tf2Scalar s_squared = tf2Scalar(1.0) - w() * w();
    if (s_squared < tf2Scalar(10.0) * TF2SIMD_EPSILON) {
      return Vector3(1.0, 0.0, 0.0);  // any axis will do for a null rotation
    }
    tf2Scalar s = tf2Scalar(1.0) / tf2Sqrt(s_squared);
    return Vector3(x() * s, y() * s, z() * s);
  }
  Quaternion inverse() const {return Quaternion(-x(), -y(), -z(), w());}

  Quaternion farthest(const Quaternion & q) const
  {
    Quaternion diff = *this - q, sum = *this + q;
    return diff.dot(diff) > sum.dot(sum) ? q : -q;
  }
  Quaternion nearest(const Quaternion & q) const
  {
    Quaternion diff = *this - q, sum = *this + q;
    return diff.dot(diff) < sum.dot(sum) ? q : -q;
  }

  // Spherical interpolation along the shorter arc; t = 0 gives *this.
  Quaternion slerp(const Quaternion & q, const tf2Scalar & t) const
  {
    tf2Scalar norm = tf2Sqrt(length2() * q.length2());
    tf2Assert(norm != tf2Scalar(0.0));
    tf2Scalar c = dot(q) / norm;
    tf2Scalar sign = 1.0;
    if (c < 0) {
      c = -c;
      sign = -1.0;
    }
    tf2Scalar s0, s1;
    if (c > tf2Scalar(1.0) - tf2Scalar(1e-12)) {
      // Nearly identical: the sine ratio degenerates, a straight blend is exact enough.
      s0 = tf2Scalar(1.0) - t;
      s1 = t;
    } else {
      tf2Scalar theta = tf2Acos(c);
      tf2Scalar d = tf2Scalar(1.0) / tf2Sin(theta);
      s0 = tf2Sin((tf2Scalar(1.0) - t) * theta) * d;
      s1 = tf2Sin(t * theta) * d;
    }
    s1 *= sign;
    Quaternion r(
      x() * s0 + q.x() * s1, y() * s0 + q.y() * s1,
      z() * s0 + q.z() * s1, w() * s0 + q.w() * s1);
    return r;
  }

  static const Quaternion & getIdentity()
  {
    static const Quaternion identity(0.0, 0.0, 0.0, 1.0);
    return identity;
  }

  const tf2Scalar & getW() const {return m_floats[3];}
};

inline Quaternion operator*(const Quaternion & a, const Quaternion & b)
{
  Quaternion r(a);
  r *= b;
  return r;
}
// q * (v, 0): the pure quaternion product used by quatRotate.
inline Quaternion operator*(const Quaternion & q, const Vector3 & v)
{
  return q * Quaternion(v.x(), v.y(), v.z(), 0.0);
}
inline Quaternion operator*(const Vector3 & v, const Quaternion & q)
{
  return Quaternion(v.x(), v.y(), v.z(), 0.0) * q;
}

inline tf2Scalar dot(const Quaternion & a, const Quaternion & b) {return a.dot(b);}
inline tf2Scalar length(const Quaternion & q) {return q.length();}
inline tf2Scalar angle(const Quaternion & a, const Quaternion & b) {return a.angle(b);}
inline tf2Scalar angleShortestPath(const Quaternion & a, const Quaternion & b)
{
  return a.angleShortestPath(b);
}
inline Quaternion inverse(const Quaternion & q) {return q.inverse();}
inline Quaternion slerp(const Quaternion & a, const Quaternion & b, const tf2Scalar & t)
{
  return a.slerp(b, t);
}

inline Quaternion Quaternion::normalized() const {return *this / length();}

inline Vector3 quatRotate(const Quaternion & rotation, const Vector3 & v)
{
  Quaternion q = rotation * v;
  q *= rotation.inverse();
  return Vector3(q.x(), q.y(), q.z());
}

// The smallest rotation taking direction v0 onto v1 (both unit length).
inline Quaternion shortestArcQuat(const Vector3 & v0, const Vector3 & v1)
{
  Vector3 c = v0.cross(v1);
  tf2Scalar d = v0.dot(v1);
  if (d < -1.0 + TF2SIMD_EPSILON) {
    // Opposite directions: any axis perpendicular to v0 works.
    Vector3 axis = Vector3(1.0, 0.0, 0.0).cross(v0);
    if (axis.length2() < 1e-12) {
      axis = Vector3(0.0, 1.0, 0.0).cross(v0);
    }
    axis.normalize();
    return Quaternion(axis.x(), axis.y(), axis.z(), 0.0);
  }
  tf2Scalar s = tf2Sqrt((1.0 + d) * 2.0);
  tf2Scalar rs = 1.0 / s;
  return Quaternion(c.x() * rs, c.y() * rs, c.z() * rs, s * 0.5);
}

inline Quaternion shortestArcQuatNormalize2(Vector3 & v0, Vector3 & v1)
{
  v0.normalize();
  v1.normalize();
  return shortestArcQuat(v0, v1);
}

}  // namespace tf2

#endif  // TF2__LINEARMATH__QUATERNION_H_
