# The rest criterion is an internal header of the library's sources.
target_include_directories(zek_arm_rest_decision PRIVATE ${PROJECT_SOURCE_DIR}/src)
