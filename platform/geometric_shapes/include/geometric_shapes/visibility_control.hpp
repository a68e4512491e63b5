#ifndef GEOMETRIC_SHAPES__VISIBILITY_CONTROL_HPP_
#define GEOMETRIC_SHAPES__VISIBILITY_CONTROL_HPP_

// The library is built with hidden visibility; what other libraries use is
// marked public.
#define GEOMETRIC_SHAPES_EXPORT __attribute__((visibility("default")))
#define GEOMETRIC_SHAPES_IMPORT
#define GEOMETRIC_SHAPES_PUBLIC __attribute__((visibility("default")))
#define GEOMETRIC_SHAPES_LOCAL __attribute__((visibility("hidden")))

#endif  // GEOMETRIC_SHAPES__VISIBILITY_CONTROL_HPP_
