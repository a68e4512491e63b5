# Debian ships the generators but not this umbrella package. Order matters:
# the C generator must exist before the introspection extensions run.
foreach(_p rosidl_cmake rosidl_generator_c rosidl_generator_cpp
           rosidl_typesupport_introspection_c rosidl_typesupport_introspection_cpp)
  find_package(${_p} REQUIRED)
endforeach()
set(rosidl_default_generators_FOUND TRUE)
