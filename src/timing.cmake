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
