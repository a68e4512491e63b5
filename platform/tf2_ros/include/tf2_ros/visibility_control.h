/*
 * Marks symbols as exported, imported or hidden per platform: on Windows the library's own build
 * defines TF2_ROS_BUILDING_DLL to export, and its users import.
 */
#ifndef TF2_ROS__VISIBILITY_CONTROL_H_
#define TF2_ROS__VISIBILITY_CONTROL_H_

#if defined _WIN32 || defined __CYGWIN__
  #ifdef TF2_ROS_BUILDING_DLL
    #define TF2_ROS_PUBLIC __declspec(dllexport)
  #else
    #define TF2_ROS_PUBLIC __declspec(dllimport)
  #endif
  #define TF2_ROS_LOCAL
#else
  #define TF2_ROS_PUBLIC __attribute__((visibility("default")))
  #define TF2_ROS_LOCAL __attribute__((visibility("hidden")))
#endif
#define TF2_ROS_PUBLIC_TYPE TF2_ROS_PUBLIC

#endif  // TF2_ROS__VISIBILITY_CONTROL_H_
