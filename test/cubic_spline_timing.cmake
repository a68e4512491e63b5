# The timing tests run on the test arm.
target_link_libraries(zek_cubic_spline_timing PRIVATE zek_arm_description)
# The link pose sampler is an internal step of the library's sources.
target_include_directories(zek_cubic_spline_timing PRIVATE ${PROJECT_SOURCE_DIR}/src)
