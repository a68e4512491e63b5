# ament and rosidl run python3 at configure and build time and need Debian's
# interpreter (its dist-packages hold ament_package, rosidl_adapter, em); a
# pyenv/venv python3 earlier on PATH lacks them. Pick the first that works.
function(_debian_ros_python_ok result candidate)
  execute_process(COMMAND "${candidate}" -c "import ament_package, rosidl_adapter, em"
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
find_program(Python3_EXECUTABLE NAMES python3
  PATHS /usr/bin NO_DEFAULT_PATH VALIDATOR _debian_ros_python_ok)
find_program(Python3_EXECUTABLE NAMES python3 VALIDATOR _debian_ros_python_ok REQUIRED)
message(STATUS "python3 for ament/rosidl: ${Python3_EXECUTABLE}")
