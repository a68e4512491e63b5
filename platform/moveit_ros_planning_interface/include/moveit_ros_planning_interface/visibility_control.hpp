/*
 * Marks which symbols the shared library exports and which stay internal.
 */
#pragma once

#define MOVEIT_ROS_PLANNING_INTERFACE_PUBLIC __attribute__((visibility("default")))
#define MOVEIT_ROS_PLANNING_INTERFACE_LOCAL __attribute__((visibility("hidden")))
