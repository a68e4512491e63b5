# Toilet-seat analysis: PCL (PCD reading, transforms) and OpenCV (masks,
# contours, drawing, PNG, windows) for its own sources only.
#
# find_package(PCL) would drag VTK/Qt/OpenNI flags into the library, and the
# split OpenCV packages ship no CMake config, so both are found by hand. Their
# headers go on the analyzer's sources only (as system headers, so their
# warnings stay out of ours); the public header forward-declares their types.

find_package(Eigen3 REQUIRED NO_MODULE)

find_path(ZEK_PCL_INCLUDE_DIR pcl/point_types.h PATH_SUFFIXES pcl-1.13 pcl-1.12 REQUIRED)
find_library(ZEK_PCL_COMMON_LIBRARY pcl_common REQUIRED)
find_library(ZEK_PCL_IO_LIBRARY pcl_io REQUIRED)
find_path(ZEK_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
set(ZEK_TOILET_OPENCV_LIBRARIES)
foreach(_module core imgproc imgcodecs highgui)
  find_library(ZEK_OPENCV_${_module}_LIBRARY opencv_${_module} REQUIRED)
  list(APPEND ZEK_TOILET_OPENCV_LIBRARIES ${ZEK_OPENCV_${_module}_LIBRARY})
endforeach()

file(GLOB _zek_toilet_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/move_group_toilet_analyzer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/move_group_toilet_analyzer_*.cpp)
set_source_files_properties(${_zek_toilet_sources} PROPERTIES
  COMPILE_OPTIONS "-isystem${ZEK_PCL_INCLUDE_DIR};-isystem${ZEK_OPENCV_INCLUDE_DIR}")

target_link_libraries(qor_zek_lib
  PUBLIC Eigen3::Eigen
  PRIVATE ${ZEK_PCL_COMMON_LIBRARY} ${ZEK_TOILET_OPENCV_LIBRARIES} ${CMAKE_DL_LIBS})

# PCL's io library pulls OpenNI, VTK and libusb into any process that loads
# it (OpenNI's teardown at exit included). The PCD reader therefore lives in
# a module beside the library, loaded the first time a seat cloud is read, so
# that only processes that read clouds carry it.
add_library(qor_zek_pcd_io MODULE ${CMAKE_CURRENT_SOURCE_DIR}/pcd_io/pcd_io_module.cpp)
target_compile_options(qor_zek_pcd_io PRIVATE ${ZEK_WARNINGS}
  "-isystem${ZEK_PCL_INCLUDE_DIR}")
target_link_libraries(qor_zek_pcd_io PRIVATE Eigen3::Eigen ${ZEK_PCL_IO_LIBRARY} ${ZEK_PCL_COMMON_LIBRARY})
# Beside the library (both go to the library output directory).
set_target_properties(qor_zek_pcd_io PROPERTIES PREFIX "lib")
add_dependencies(qor_zek_lib qor_zek_pcd_io)
if(TARGET rclcpp)
  target_link_libraries(qor_zek_lib PUBLIC rclcpp)
endif()

# The benchmark holds contours (cv::Point2f) and so needs OpenCV's core
# headers. bench/ is added after src/, hence the deferred call (which runs in
# the top-level scope: only cached variables are visible there).
function(zek_toilet_configure_benchmark)
  if(TARGET zek_bench_toilet_analyzer)
    target_compile_options(zek_bench_toilet_analyzer PRIVATE "-isystem${ZEK_OPENCV_INCLUDE_DIR}")
    target_link_libraries(zek_bench_toilet_analyzer PRIVATE ${ZEK_OPENCV_core_LIBRARY})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zek_toilet_configure_benchmark)
