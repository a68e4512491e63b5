#ifndef MOVEIT_CORE__VISIBILITY_CONTROL_HPP_
#define MOVEIT_CORE__VISIBILITY_CONTROL_HPP_

// The library is built with hidden visibility; what other libraries use is
// marked public.
#define MOVEIT_CORE_EXPORT __attribute__((visibility("default")))
#define MOVEIT_CORE_IMPORT
#define MOVEIT_CORE_PUBLIC __attribute__((visibility("default")))
#define MOVEIT_CORE_LOCAL __attribute__((visibility("hidden")))

#endif  // MOVEIT_CORE__VISIBILITY_CONTROL_HPP_
