# Parallel planner: MoveIt planning pipelines on worker nodes of their own,
# whose parameters file is found in the package share directory through
# ament_index.
find_package(ament_index_cpp REQUIRED)
target_link_libraries(qor_zek_lib
  PUBLIC moveit_core moveit_ros_planning moveit_ros_planning_interface rclcpp
  PRIVATE ament_index_cpp::ament_index_cpp)

# The planning benchmark runs in the tests' work cell (test/planner_environment.hpp):
# move_group, the simulated arm and the state monitor in process. bench/ is
# configured after this directory, hence the deferred call.
function(zek_planner_configure_benchmark)
  if(TARGET zek_bench_parallel_planner)
    find_package(yaml-cpp REQUIRED)
    target_link_libraries(zek_bench_parallel_planner PRIVATE move_group_node zek_sim zek_arm_description
      geometric_shapes tf2_ros yaml-cpp)
    target_compile_definitions(zek_bench_parallel_planner PRIVATE
      ZEK_PLANNER_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/test/data")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zek_planner_configure_benchmark)
