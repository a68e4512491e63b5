# The planning node: action servers and clients, TF, the scene monitor and
# model loader of MoveIt, and the node's own interface types.
foreach(_t rclcpp_action tf2_ros tf2_eigen tf2_geometry_msgs moveit_ros_planning)
  if(TARGET ${_t})
    target_link_libraries(qor_zek_lib PUBLIC ${_t})
  endif()
endforeach()
target_link_libraries(qor_zek_lib
  PUBLIC
    nimbulon_zek_protocol::interfaces
    nimbulon_protocol::interfaces
    control_msgs::interfaces
    std_msgs::interfaces
  PRIVATE
    nlohmann_json::nlohmann_json)

# The package share directory in the build tree, found through ament_index
# like an installed one: the resource marker and the configuration files.
set(ZEK_BUILD_PREFIX ${CMAKE_BINARY_DIR})
file(WRITE ${ZEK_BUILD_PREFIX}/share/ament_index/resource_index/packages/nimbulon_zek "")
file(GLOB _zek_config_files ${PROJECT_SOURCE_DIR}/config/*)
foreach(_f ${_zek_config_files})
  get_filename_component(_n ${_f} NAME)
  configure_file(${_f} ${ZEK_BUILD_PREFIX}/share/nimbulon_zek/config/${_n} COPYONLY)
endforeach()
