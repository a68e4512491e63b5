#ifndef TF2__LINEARMATH__TRANSFORM_H_
#define TF2__LINEARMATH__TRANSFORM_H_

#include "tf2/LinearMath/Matrix3x3.h"
#include "tf2/LinearMath/Quaternion.h"
#include "tf2/LinearMath/Vector3.h"

namespace tf2
{

// Rigid transform x' = basis * x + origin. Composition a * b applies b first.
class Transform
{
  Matrix3x3 m_basis;
  Vector3 m_origin;

public:
  // The identity, not garbage: a default transform that moves nothing is
  // the least surprising start.
  Transform()
  : m_basis(Matrix3x3::getIdentity()) {}
  explicit Transform(const Quaternion & q, const Vector3 & c = Vector3(0.0, 0.0, 0.0))
  : m_basis(q), m_origin(c) {}
  explicit Transform(const Matrix3x3 & b, const Vector3 & c = Vector3(0.0, 0.0, 0.0))
  : m_basis(b), m_origin(c) {}

  // *this = t1 * t2
  void mult(const Transform & t1, const Transform & t2)
  {
    m_basis = t1.m_basis * t2.m_basis;
    m_origin = t1(t2.m_origin);
  }

  Vector3 operator()(const Vector3 & x) const
  {
    return Vector3(
      m_basis[0].dot(x) + m_origin.x(),
      m_basis[1].dot(x) + m_origin.y(),
      m_basis[2].dot(x) + m_origin.z());
  }
  Vector3 operator*(const Vector3 & x) const {return (*this)(x);}
  Quaternion operator*(const Quaternion & q) const {return getRotation() * q;}

  Matrix3x3 & getBasis() {return m_basis;}
  const Matrix3x3 & getBasis() const {return m_basis;}
  Vector3 & getOrigin() {return m_origin;}
  const Vector3 & getOrigin() const {return m_origin;}
  Quaternion getRotation() const
  {
    Quaternion q;
    m_basis.getRotation(q);
    return q;
  }

  void setFromOpenGLMatrix(const tf2Scalar * m)
  {
    m_basis.setFromOpenGLSubMatrix(m);
    m_origin.setValue(m[12], m[13], m[14]);
  }
  void getOpenGLMatrix(tf2Scalar * m) const
  {
    m_basis.getOpenGLSubMatrix(m);
    m[12] = m_origin.x();
    m[13] = m_origin.y();
    m[14] = m_origin.z();
    m[15] = tf2Scalar(1.0);
  }

  void setOrigin(const Vector3 & origin) {m_origin = origin;}
  void setBasis(const Matrix3x3 & basis) {m_basis = basis;}
  void setRotation(const Quaternion & q) {m_basis.setRotation(q);}
  void setIdentity()
  {
    m_basis.setIdentity();
    m_origin.setValue(0.0, 0.0, 0.0);
  }

  Transform & operator*=(const Transform & t)
  {
    m_origin += m_basis * t.m_origin;
    m_basis *= t.m_basis;
    return *this;
  }
  Transform operator*(const Transform & t) const
  {
    return Transform(m_basis * t.m_basis, (*this)(t.m_origin));
  }

  // Valid for rigid transforms only (orthonormal basis).
  Transform inverse() const
  {
    Matrix3x3 inv = m_basis.transpose();
    return Transform(inv, inv * -m_origin);
  }
  // this^-1 * t, without forming the inverse.
  Transform inverseTimes(const Transform & t) const
  {
    Vector3 v = t.getOrigin() - m_origin;
    return Transform(m_basis.transposeTimes(t.m_basis), v * m_basis);
  }
  Vector3 invXform(const Vector3 & v) const
  {
    Vector3 d = v - m_origin;
    return m_basis.transpose() * d;
  }

  static const Transform & getIdentity()
  {
    static const Transform identity(Matrix3x3::getIdentity());
    return identity;
  }
};

inline bool operator==(const Transform & a, const Transform & b)
{
  return a.getBasis() == b.getBasis() && a.getOrigin() == b.getOrigin();
}

}  // namespace tf2

#endif  // TF2__LINEARMATH__TRANSFORM_H_
