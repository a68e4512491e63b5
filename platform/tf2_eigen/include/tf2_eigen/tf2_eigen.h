#ifndef TF2_EIGEN__TF2_EIGEN_H_
#define TF2_EIGEN__TF2_EIGEN_H_
// The older spelling; new code includes the .hpp.
#include "tf2_eigen/tf2_eigen.hpp"
#endif  // TF2_EIGEN__TF2_EIGEN_H_
