#ifndef TF2_GEOMETRY_MSGS__TF2_GEOMETRY_MSGS_H_
#define TF2_GEOMETRY_MSGS__TF2_GEOMETRY_MSGS_H_
// The older spelling; new code includes the .hpp.
#include "tf2_geometry_msgs/tf2_geometry_msgs.hpp"
#endif  // TF2_GEOMETRY_MSGS__TF2_GEOMETRY_MSGS_H_
