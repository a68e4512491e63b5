# The planner's tests run the node's surroundings in process (move_group, the
# simulated arm, the real state monitor: scene_environment.hpp) and plan in
# the committed cluttered work cell (data/cluttered_scene.yaml).
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
target_link_libraries(zek_parallel_planner PRIVATE move_group_node zek_sim zek_arm_description geometric_shapes
  tf2_ros nlohmann_json::nlohmann_json yaml-cpp)
target_compile_definitions(zek_parallel_planner PRIVATE
  ZEK_PLANNER_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
