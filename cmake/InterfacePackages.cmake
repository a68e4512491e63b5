# Builds ROS interface packages inside this one CMake tree and makes each
# findable by find_package(<pkg>) from later packages, with the variables
# rosidl_generate_interfaces() reads from a dependency.
set(rosidl_default_generators_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "" FORCE)
set(rosidl_default_runtime_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "" FORCE)

function(add_interface_package dir)
  get_filename_component(pkg "${dir}" NAME)
  add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/interfaces/${pkg})
  get_directory_property(_bin DIRECTORY ${dir} DEFINITION CMAKE_CURRENT_BINARY_DIR)
  get_directory_property(_idls DIRECTORY ${dir} DEFINITION _rosidl_cmake_IDL_FILES)
  get_directory_property(_deps DIRECTORY ${dir}
    DEFINITION rosidl_generate_interfaces_DEPENDENCY_PACKAGE_NAMES)
  set(_cfg_dir "${_bin}/rosidl_adapter/${pkg}/cmake")
  set(_content "set(${pkg}_FOUND TRUE)\nset(${pkg}_IDL_FILES \"${_idls}\")\n")
  string(APPEND _content "set(${pkg}_RECURSIVE_DEPENDENCIES \"${_deps}\")\n")
  foreach(_ts rosidl_generator_c rosidl_generator_cpp
              rosidl_typesupport_introspection_c rosidl_typesupport_introspection_cpp)
    string(APPEND _content "set(${pkg}_TARGETS__${_ts} ${pkg}::${pkg}__${_ts})\n")
    string(APPEND _content "list(APPEND ${pkg}_TARGETS ${pkg}::${pkg}__${_ts})\n")
  endforeach()
  file(WRITE "${_cfg_dir}/${pkg}Config.cmake" "${_content}")
  set(${pkg}_DIR "${_cfg_dir}" CACHE PATH "in-tree interface package" FORCE)

  # One convenience target per package: headers plus introspection type support.
  add_library(${pkg}_interfaces INTERFACE)
  target_link_libraries(${pkg}_interfaces INTERFACE
    ${pkg}::${pkg}__rosidl_generator_cpp
    ${pkg}::${pkg}__rosidl_typesupport_introspection_cpp)
  add_library(${pkg}::interfaces ALIAS ${pkg}_interfaces)
endfunction()
