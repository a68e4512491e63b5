# Runtime side of the generated interface packages (Debian lacks the umbrella).
foreach(_p rosidl_runtime_c rosidl_runtime_cpp rosidl_typesupport_interface
           rosidl_typesupport_introspection_c rosidl_typesupport_introspection_cpp)
  find_package(${_p} REQUIRED)
endforeach()
set(rosidl_default_runtime_FOUND TRUE)
