# The sending core is an internal header of the library's sources.
target_include_directories(zek_controller_send PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_controller_send PRIVATE zek_sim zek_arm_description rclcpp_action)
