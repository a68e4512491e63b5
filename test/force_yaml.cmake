# The builders live in an internal header of the library's sources; the
# simulated controller's reader checks what they write.
target_include_directories(zek_force_yaml PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_force_yaml PRIVATE zek_sim)
