# The gates test runs the planner in the node's surroundings (scene_environment.hpp)
# in the committed cluttered work cell (data/cluttered_scene.yaml).
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
target_link_libraries(zek_planner_gates PRIVATE move_group_node zek_sim zek_arm_description geometric_shapes
  tf2_ros nlohmann_json::nlohmann_json yaml-cpp)
target_compile_definitions(zek_planner_gates PRIVATE
  ZEK_PLANNER_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
