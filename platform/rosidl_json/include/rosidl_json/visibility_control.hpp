#ifndef ROSIDL_JSON__VISIBILITY_CONTROL_HPP_
#define ROSIDL_JSON__VISIBILITY_CONTROL_HPP_

// The library is built with hidden visibility; what other libraries use is
// marked public.
#define ROSIDL_JSON_EXPORT __attribute__((visibility("default")))
#define ROSIDL_JSON_IMPORT
#define ROSIDL_JSON_PUBLIC __attribute__((visibility("default")))
#define ROSIDL_JSON_LOCAL __attribute__((visibility("hidden")))
#define ROSIDL_JSON_PUBLIC_TYPE ROSIDL_JSON_PUBLIC

#endif  // ROSIDL_JSON__VISIBILITY_CONTROL_HPP_
