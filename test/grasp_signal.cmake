# The grasp-signal pieces are internal to the library's sources.
target_include_directories(zek_grasp_signal PRIVATE ${PROJECT_SOURCE_DIR}/src)
