# The service against move_group and the simulated arm in one process; it
# also runs the real retime tool on a stage file the node wrote.
target_link_libraries(zek_parallel_plan_service PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action
  control_msgs::interfaces)
if(TARGET splinecheck)
  add_dependencies(zek_parallel_plan_service splinecheck)
endif()
set_tests_properties(zek_parallel_plan_service PROPERTIES TIMEOUT 600)
target_include_directories(zek_parallel_plan_service PRIVATE ${PROJECT_SOURCE_DIR}/platform/moveit_planners_ompl/test)
