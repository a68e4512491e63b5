#ifndef MOVEIT_PLANNERS_OMPL__VISIBILITY_CONTROL_HPP_
#define MOVEIT_PLANNERS_OMPL__VISIBILITY_CONTROL_HPP_
// The library is built with hidden visibility; what other libraries use is
// marked public.
#define MOVEIT_PLANNERS_OMPL_EXPORT __attribute__((visibility("default")))
#define MOVEIT_PLANNERS_OMPL_IMPORT
#define MOVEIT_PLANNERS_OMPL_PUBLIC __attribute__((visibility("default")))
#define MOVEIT_PLANNERS_OMPL_LOCAL __attribute__((visibility("hidden")))
#endif  // MOVEIT_PLANNERS_OMPL__VISIBILITY_CONTROL_HPP_
