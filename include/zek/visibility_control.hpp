#ifndef ZEK__VISIBILITY_CONTROL_HPP_
#define ZEK__VISIBILITY_CONTROL_HPP_

// The library is built with hidden visibility; only what is marked here is
// part of libqor_zek_lib's dynamic interface (the node program and splinecheck
// link against it).
#if defined _WIN32 || defined __CYGWIN__
#  ifdef ZEK_BUILDING_LIBRARY
#    define ZEK_PUBLIC __declspec(dllexport)
#  else
#    define ZEK_PUBLIC __declspec(dllimport)
#  endif
#  define ZEK_LOCAL
#else
#  define ZEK_PUBLIC __attribute__((visibility("default")))
#  define ZEK_LOCAL __attribute__((visibility("hidden")))
#endif

#endif  // ZEK__VISIBILITY_CONTROL_HPP_
