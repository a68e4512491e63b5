#ifndef TF2__LINEARMATH__MATRIX3X3_H_
#define TF2__LINEARMATH__MATRIX3X3_H_

#include "tf2/LinearMath/Quaternion.h"
#include "tf2/LinearMath/Vector3.h"

namespace tf2
{

// Row-major 3x3 matrix, mostly used as a rotation.
class Matrix3x3
{
  Vector3 m_el[3];

public:
  Matrix3x3() {}
  explicit Matrix3x3(const Quaternion & q) {setRotation(q);}
  Matrix3x3(
    const tf2Scalar & xx, const tf2Scalar & xy, const tf2Scalar & xz,
    const tf2Scalar & yx, const tf2Scalar & yy, const tf2Scalar & yz,
    const tf2Scalar & zx, const tf2Scalar & zy, const tf2Scalar & zz)
  {
    setValue(xx, xy, xz, yx, yy, yz, zx, zy, zz);
  }

  Vector3 getColumn(int i) const {return Vector3(m_el[0][i], m_el[1][i], m_el[2][i]);}
  const Vector3 & getRow(int i) const
  {
    tf2FullAssert(0 <= i && i < 3);
    return m_el[i];
  }
  Vector3 & operator[](int i)
  {
    tf2FullAssert(0 <= i && i < 3);
    return m_el[i];
  }
  const Vector3 & operator[](int i) const
  {
    tf2FullAssert(0 <= i && i < 3);
    return m_el[i];
  }

  Matrix3x3 & operator*=(const Matrix3x3 & m);

  bool operator==(const Matrix3x3 & m) const
  {
    return m_el[0] == m.m_el[0] && m_el[1] == m.m_el[1] && m_el[2] == m.m_el[2];
  }
  bool operator!=(const Matrix3x3 & m) const {return !(*this == m);}

  void setFromOpenGLSubMatrix(const tf2Scalar * m)
  {
    m_el[0].setValue(m[0], m[4], m[8]);
    m_el[1].setValue(m[1], m[5], m[9]);
    m_el[2].setValue(m[2], m[6], m[10]);
  }
  void getOpenGLSubMatrix(tf2Scalar * m) const
  {
    m[0] = m_el[0].x();
    m[1] = m_el[1].x();
    m[2] = m_el[2].x();
    m[3] = 0.0;
    m[4] = m_el[0].y();
    m[5] = m_el[1].y();
    m[6] = m_el[2].y();
    m[7] = 0.0;
    m[8] = m_el[0].z();
    m[9] = m_el[1].z();
    m[10] = m_el[2].z();
    m[11] = 0.0;
  }

  void setValue(
    const tf2Scalar & xx, const tf2Scalar & xy, const tf2Scalar & xz,
    const tf2Scalar & yx, const tf2Scalar & yy, const tf2Scalar & yz,
    const tf2Scalar & zx, const tf2Scalar & zy, const tf2Scalar & zz)
  {
    m_el[0].setValue(xx, xy, xz);
    m_el[1].setValue(yx, yy, yz);
    m_el[2].setValue(zx, zy, zz);
  }

  // Works for quaternions of any non-zero length.
  void setRotation(const Quaternion & q)
  {
    tf2Scalar d = q.length2();
    tf2FullAssert(d != tf2Scalar(0.0));
    tf2Scalar s = tf2Scalar(2.0) / d;
    tf2Scalar xs = q.x() * s, ys = q.y() * s, zs = q.z() * s;
    tf2Scalar wx = q.w() * xs, wy = q.w() * ys, wz = q.w() * zs;
    tf2Scalar xx = q.x() * xs, xy = q.x() * ys, xz = q.x() * zs;
    tf2Scalar yy = q.y() * ys, yz = q.y() * zs, zz = q.z() * zs;
    setValue(
      tf2Scalar(1.0) - (yy + zz), xy - wz, xz + wy,
      xy + wz, tf2Scalar(1.0) - (xx + zz), yz - wx,
      xz - wy, yz + wx, tf2Scalar(1.0) - (xx + yy));
  }

  // R = Rz(yaw) * Ry(pitch) * Rx(roll).
  void setEulerYPR(tf2Scalar eulerZ, tf2Scalar eulerY, tf2Scalar eulerX)
  {
    tf2Scalar ci = tf2Cos(eulerX), cj = tf2Cos(eulerY), ch = tf2Cos(eulerZ);
    tf2Scalar si = tf2Sin(eulerX), sj = tf2Sin(eulerY), sh = tf2Sin(eulerZ);
    tf2Scalar cc = ci * ch, cs = ci * sh, sc = si * ch, ss = si * sh;
    setValue(
      cj * ch, sj * sc - cs, sj * cc + ss,
      cj * sh, sj * ss + cc, sj * cs - sc,
      -sj, cj * si, cj * ci);
  }
  void setRPY(tf2Scalar roll, tf2Scalar pitch, tf2Scalar yaw) {setEulerYPR(yaw, pitch, roll);}
  [[deprecated("use setEulerYPR")]]
  void setEulerZYX(tf2Scalar yaw, tf2Scalar pitch, tf2Scalar roll)
  {
    setEulerYPR(yaw, pitch, roll);
  }

  void setIdentity() {setValue(1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0);}
  static const Matrix3x3 & getIdentity()
  {
    static const Matrix3x3 identity(1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0);
    return identity;
  }

  void getRotation(Quaternion & q) const
  {
    tf2Scalar trace = m_el[0].x() + m_el[1].y() + m_el[2].z();
    tf2Scalar t[4];
    if (trace > tf2Scalar(0.0)) {
      tf2Scalar s = tf2Sqrt(trace + tf2Scalar(1.0));
      t[3] = s * tf2Scalar(0.5);
      s = tf2Scalar(0.5) / s;
      t[0] = (m_el[2].y() - m_el[1].z()) * s;
      t[1] = (m_el[0].z() - m_el[2].x()) * s;
      t[2] = (m_el[1].x() - m_el[0].y()) * s;
    } else {
      // Build from the largest diagonal entry to keep the square root well away from zero.
      int i = m_el[0].x() < m_el[1].y() ? (m_el[1].y() < m_el[2].z() ? 2 : 1) :
        (m_el[0].x() < m_el[2].z() ? 2 : 0);
      int j = (i + 1) % 3;
      int k = (i + 2) % 3;
      tf2Scalar s = tf2Sqrt(m_el[i][i] - m_el[j][j] - m_el[k][k] + tf2Scalar(1.0));
      t[i] = s * tf2Scalar(0.5);
      s = tf2Scalar(0.5) / s;
      t[3] = (m_el[k][j] - m_el[j][k]) * s;
      t[j] = (m_el[j][i] + m_el[i][j]) * s;
      t[k] = (m_el[k][i] + m_el[i][k]) * s;
    }
    q.setValue(t[0], t[1], t[2], t[3]);
  }

  // Inverse of setEulerYPR. Two angle triples describe every rotation away
  // from the gimbal lock; solution_number picks which (the second has
  // pitch = pi - pitch of the first). Only |r20| >= 1 counts as the lock:
  // yaw is then 0, pitch +pi/2 when r20 < 0 and -pi/2 otherwise, and roll is
  // read from r21 and r22, as tf2 does. Those two entries only hold rounding
  // residues there, so at the lock the angles need not rebuild the rotation,
  // and just short of it roll and yaw come from ratios of small numbers:
  // callers that meet pitches of +-pi/2 handle that themselves, as they must
  // on a real install.
  void getEulerYPR(
    tf2Scalar & yaw, tf2Scalar & pitch, tf2Scalar & roll,
    unsigned int solution_number = 1) const
  {
    const tf2Scalar r20 = m_el[2].x();
    if (tf2Fabs(r20) >= 1) {
      yaw = 0;
      pitch = r20 < 0 ? TF2SIMD_PI / tf2Scalar(2.0) : -TF2SIMD_PI / tf2Scalar(2.0);
      roll = tf2Atan2(m_el[2].y(), m_el[2].z());
      return;
    }
    pitch = -tf2Asin(r20);
    if (solution_number != 1) {
      pitch = TF2SIMD_PI - pitch;
    }
    const tf2Scalar c = tf2Cos(pitch);
    roll = tf2Atan2(m_el[2].y() / c, m_el[2].z() / c);
    yaw = tf2Atan2(m_el[1].x() / c, m_el[0].x() / c);
  }
  void getRPY(
    tf2Scalar & roll, tf2Scalar & pitch, tf2Scalar & yaw,
    unsigned int solution_number = 1) const
  {
    getEulerYPR(yaw, pitch, roll, solution_number);
  }
  [[deprecated("use getEulerYPR")]]
  void getEulerZYX(
    tf2Scalar & yaw, tf2Scalar & pitch, tf2Scalar & roll,
    unsigned int solution_number = 1) const
  {
    getEulerYPR(yaw, pitch, roll, solution_number);
  }

  Matrix3x3 scaled(const Vector3 & s) const
  {
    return Matrix3x3(
      m_el[0].x() * s.x(), m_el[0].y() * s.y(), m_el[0].z() * s.z(),
      m_el[1].x() * s.x(), m_el[1].y() * s.y(), m_el[1].z() * s.z(),
      m_el[2].x() * s.x(), m_el[2].y() * s.y(), m_el[2].z() * s.z());
  }

  tf2Scalar tdotx(const Vector3 & v) const
  {
    return m_el[0].x() * v.x() + m_el[1].x() * v.y() + m_el[2].x() * v.z();
  }
  tf2Scalar tdoty(const Vector3 & v) const
  {
    return m_el[0].y() * v.x() + m_el[1].y() * v.y() + m_el[2].y() * v.z();
  }
  tf2Scalar tdotz(const Vector3 & v) const
  {
    return m_el[0].z() * v.x() + m_el[1].z() * v.y() + m_el[2].z() * v.z();
  }

  tf2Scalar cofac(int r1, int c1, int r2, int c2) const
  {
    return m_el[r1][c1] * m_el[r2][c2] - m_el[r1][c2] * m_el[r2][c1];
  }
  tf2Scalar determinant() const {return tf2Triple((*this)[0], (*this)[1], (*this)[2]);}
  Matrix3x3 adjoint() const
  {
    return Matrix3x3(
      cofac(1, 1, 2, 2), cofac(0, 2, 2, 1), cofac(0, 1, 1, 2),
      cofac(1, 2, 2, 0), cofac(0, 0, 2, 2), cofac(0, 2, 1, 0),
      cofac(1, 0, 2, 1), cofac(0, 1, 2, 0), cofac(0, 0, 1, 1));
  }
  Matrix3x3 absolute() const
  {
    return Matrix3x3(
      tf2Fabs(m_el[0].x()), tf2Fabs(m_el[0].y()), tf2Fabs(m_el[0].z()),
      tf2Fabs(m_el[1].x()), tf2Fabs(m_el[1].y()), tf2Fabs(m_el[1].z()),
      tf2Fabs(m_el[2].x()), tf2Fabs(m_el[2].y()), tf2Fabs(m_el[2].z()));
  }
  Matrix3x3 transpose() const
  {
    return Matrix3x3(
      m_el[0].x(), m_el[1].x(), m_el[2].x(),
      m_el[0].y(), m_el[1].y(), m_el[2].y(),
      m_el[0].z(), m_el[1].z(), m_el[2].z());
  }
  Matrix3x3 inverse() const
  {
    Vector3 co(cofac(1, 1, 2, 2), cofac(1, 2, 2, 0), cofac(1, 0, 2, 1));
    tf2Scalar det = (*this)[0].dot(co);
    tf2FullAssert(det != tf2Scalar(0.0));
    tf2Scalar s = tf2Scalar(1.0) / det;
    return Matrix3x3(
      co.x() * s, cofac(0, 2, 2, 1) * s, cofac(0, 1, 1, 2) * s,
      co.y() * s, cofac(0, 0, 2, 2) * s, cofac(0, 2, 1, 0) * s,
      co.z() * s, cofac(0, 1, 2, 0) * s, cofac(0, 0, 1, 1) * s);
  }
  // this^T * m
  Matrix3x3 transposeTimes(const Matrix3x3 & m) const
  {
    return Matrix3x3(
      tdotx(m.getColumn(0)), tdotx(m.getColumn(1)), tdotx(m.getColumn(2)),
      tdoty(m.getColumn(0)), tdoty(m.getColumn(1)), tdoty(m.getColumn(2)),
      tdotz(m.getColumn(0)), tdotz(m.getColumn(1)), tdotz(m.getColumn(2)));
  }
  // this * m^T
  Matrix3x3 timesTranspose(const Matrix3x3 & m) const
  {
    return Matrix3x3(
      m_el[0].dot(m[0]), m_el[0].dot(m[1]), m_el[0].dot(m[2]),
      m_el[1].dot(m[0]), m_el[1].dot(m[1]), m_el[1].dot(m[2]),
      m_el[2].dot(m[0]), m_el[2].dot(m[1]), m_el[2].dot(m[2]));
  }
};

inline Vector3 operator*(const Matrix3x3 & m, const Vector3 & v)
{
  return Vector3(m[0].dot(v), m[1].dot(v), m[2].dot(v));
}
inline Vector3 operator*(const Vector3 & v, const Matrix3x3 & m)
{
  return Vector3(m.tdotx(v), m.tdoty(v), m.tdotz(v));
}
inline Matrix3x3 operator*(const Matrix3x3 & a, const Matrix3x3 & b)
{
  return Matrix3x3(
    b.tdotx(a[0]), b.tdoty(a[0]), b.tdotz(a[0]),
    b.tdotx(a[1]), b.tdoty(a[1]), b.tdotz(a[1]),
    b.tdotx(a[2]), b.tdoty(a[2]), b.tdotz(a[2]));
}
inline Matrix3x3 & Matrix3x3::operator*=(const Matrix3x3 & m)
{
  *this = *this * m;
  return *this;
}

}  // namespace tf2

#endif  // TF2__LINEARMATH__MATRIX3X3_H_
