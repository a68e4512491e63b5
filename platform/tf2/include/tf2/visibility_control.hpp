#ifndef TF2__VISIBILITY_CONTROL_HPP_
#define TF2__VISIBILITY_CONTROL_HPP_
#include "tf2/visibility_control.h"
#endif  // TF2__VISIBILITY_CONTROL_HPP_
