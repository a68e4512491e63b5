# Runs the demo once and checks its walk: the node program came up, every
# road printed that it worked, none failed, and the
# program ended cleanly.
execute_process(COMMAND ${DEMO} --once RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 540)
message("${out}")
set(roads
  "update the camera octree" "add a collision box" "remove the collision box" "change the end-effector tool"
  "restore the default tool" "clear the collision map" "prepare link6 candidates" "validate candidates"
  "parallel plan to candidates" "parallel plan to joint targets" "execute winner" "joint move around an obstacle" "smooth a joint trajectory"
  "grasp thrust" "force approach and pick")
if(NOT out MATCHES "zek_core ready after [0-9.]+ s")
  message(FATAL_ERROR "the node program did not come up:\n${err}")
endif()
foreach(road ${roads})
  if(NOT out MATCHES "road ${road} +OK")
    message(FATAL_ERROR "road '${road}' did not report, or failed")
  endif()
endforeach()
if(out MATCHES "FAILED")
  message(FATAL_ERROR "a road failed")
endif()
if(NOT out MATCHES "zek_core exited with 0")
  message(FATAL_ERROR "the node program did not end cleanly:\n${err}")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the demo exited with ${rc}:\n${err}")
endif()
