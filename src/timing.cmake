# Trajectory timing and the smoother: MoveIt's model, state and time
# parameterizations, rclcpp for the smoother node, nlohmann_json for reports.
find_package(nlohmann_json REQUIRED)
target_link_libraries(qor_zek_lib PUBLIC rclcpp moveit_core nlohmann_json::nlohmann_json)

# The timing benchmark runs on the test arm; bench/ is configured after this
# directory, hence the deferred call.
function(zek_timing_configure_benchmark)
  if(TARGET zek_bench_timing AND TARGET zek_arm_description)
    target_link_libraries(zek_bench_timing PRIVATE zek_arm_description)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zek_timing_configure_benchmark)

# The retimings' sampling loops run thousands of evaluations per call while
# the arm stands still: they get the full optimiser. No fast-math and no FMA
# contraction (the baseline x86-64 ISA has none), so every result stays the
# same bit for bit (the timing corpus test holds them).
set_source_files_properties(
  ${CMAKE_CURRENT_SOURCE_DIR}/rokae_cubic_spline_timing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/follow_joints_quintic_timing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/trajectory_timing_common.cpp
  PROPERTIES COMPILE_OPTIONS "-O3")
