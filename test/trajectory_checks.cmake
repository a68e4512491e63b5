# The path check and the dump files, on the test arm; the helpers of the
# library's own sources.
target_include_directories(zek_trajectory_checks PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_trajectory_checks PRIVATE zek_arm_description)
