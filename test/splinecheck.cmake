# Runs the real program: build it first, and give the test the test arm.
target_link_libraries(zek_splinecheck PRIVATE zek_arm_description)
if(TARGET splinecheck)
  add_dependencies(zek_splinecheck splinecheck)
endif()
