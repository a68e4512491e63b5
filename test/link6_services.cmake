# The node against move_group and the simulated arm in one process.
if(TARGET zek_link6_services)
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(zek_link6_services PRIVATE zek_sim move_group_node zek_arm_description
    nlohmann_json::nlohmann_json)
  set_tests_properties(zek_link6_services PROPERTIES TIMEOUT 300)
endif()
