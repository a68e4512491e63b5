# Start-up failures of the node program, each in a child process.
if(TARGET zek_core_startup)
  target_link_libraries(zek_core_startup PRIVATE move_group_node zek_arm_description)
  if(TARGET zek_core)
    add_dependencies(zek_core_startup zek_core)
  endif()
  set_tests_properties(zek_core_startup PROPERTIES TIMEOUT 600)
endif()
