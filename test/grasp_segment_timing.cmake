# The grasp segment timing is an internal step of the library's sources; its
# tests run on the test arm.
target_include_directories(zek_grasp_segment_timing PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_grasp_segment_timing PRIVATE zek_arm_description)
