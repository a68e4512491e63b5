# Trajectory timing and the smoother: MoveIt's model, state and time
# parameterizations, rclcpp for the smoother node, nlohmann_json for reports.
find_package(nlohmann_json REQUIRED)
target_link_libraries(qor_zek_lib PUBLIC rclcpp moveit_core nlohmann_json::nlohmann_json)
