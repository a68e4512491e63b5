#ifndef TF2__VISIBILITY_CONTROL_H_
#define TF2__VISIBILITY_CONTROL_H_

// The tree builds with hidden visibility; whatever other libraries call or
// catch (BufferCore, the exception classes) is exported explicitly.
#if defined _WIN32 || defined __CYGWIN__
  #ifdef TF2_BUILDING_DLL
    #define TF2_PUBLIC __declspec(dllexport)
  #else
    #define TF2_PUBLIC __declspec(dllimport)
  #endif
  #define TF2_LOCAL
#else
  #define TF2_PUBLIC __attribute__((visibility("default")))
  #define TF2_LOCAL __attribute__((visibility("hidden")))
#endif
#define TF2_PUBLIC_TYPE TF2_PUBLIC

#endif  // TF2__VISIBILITY_CONTROL_H_
