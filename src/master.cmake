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

