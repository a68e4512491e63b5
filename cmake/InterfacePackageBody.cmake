# Shared body of an interface package's CMakeLists.txt:
#   set(INTERFACE_DEPENDENCIES geometry_msgs ...)
#   include(${PROJECT_SOURCE_DIR}/../../../cmake/InterfacePackageBody.cmake)
# Generates every msg/, srv/ and action/ file of the package.
find_package(ament_cmake REQUIRED)
find_package(rosidl_default_generators REQUIRED)
foreach(_dep ${INTERFACE_DEPENDENCIES})
  find_package(${_dep} REQUIRED)
endforeach()
file(GLOB _interface_files RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/msg/*.msg
  ${CMAKE_CURRENT_SOURCE_DIR}/srv/*.srv
  ${CMAKE_CURRENT_SOURCE_DIR}/action/*.action)
list(SORT _interface_files)
if(INTERFACE_DEPENDENCIES)
  rosidl_generate_interfaces(${PROJECT_NAME} ${_interface_files}
    DEPENDENCIES ${INTERFACE_DEPENDENCIES})
else()
  rosidl_generate_interfaces(${PROJECT_NAME} ${_interface_files})
endif()
# The generated C sources are many small files that each parse the same
# runtime headers: compiled in batches they cost a fraction of the time. Their
# names carry the type's name, so batching them is safe. (Not the C++ type
# support: one file there uses another type's handle before that file
# specialises it, which a batch rejects.)
foreach(_ts rosidl_generator_c rosidl_typesupport_introspection_c)
  if(TARGET ${PROJECT_NAME}__${_ts})
    set_target_properties(${PROJECT_NAME}__${_ts} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
endforeach()
ament_export_dependencies(rosidl_default_runtime)
ament_package()
