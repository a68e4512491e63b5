#ifndef SRDFDOM__VISIBILITY_CONTROL_HPP_
#define SRDFDOM__VISIBILITY_CONTROL_HPP_

// The library is built with hidden visibility; what other libraries use is
// marked public.
#define SRDFDOM_EXPORT __attribute__((visibility("default")))
#define SRDFDOM_IMPORT
#define SRDFDOM_PUBLIC __attribute__((visibility("default")))
#define SRDFDOM_LOCAL __attribute__((visibility("hidden")))

#endif  // SRDFDOM__VISIBILITY_CONTROL_HPP_
