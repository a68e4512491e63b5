# Joint moves planned by the node against move_group and the simulated arm in
# one process, in the planning benchmarks' cluttered scene (arm_scene.hpp).
target_link_libraries(zek_movej_planning PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action)
target_include_directories(zek_movej_planning PRIVATE ${PROJECT_SOURCE_DIR}/platform/moveit_planners_ompl/test)
