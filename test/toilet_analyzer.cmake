# The toilet analyzer's test builds contours, images and clouds itself, so it
# needs OpenCV's and PCL's headers (as system headers) and a few of their
# libraries; it also captures log lines through rcutils.
find_package(rcutils REQUIRED)
find_path(ZEK_PCL_INCLUDE_DIR pcl/point_types.h PATH_SUFFIXES pcl-1.13 pcl-1.12 REQUIRED)
find_library(ZEK_PCL_COMMON_LIBRARY pcl_common REQUIRED)
find_path(ZEK_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(_module core imgproc imgcodecs)
  find_library(ZEK_OPENCV_${_module}_LIBRARY opencv_${_module} REQUIRED)
endforeach()
target_compile_options(zek_toilet_analyzer PRIVATE
  "-isystem${ZEK_PCL_INCLUDE_DIR}" "-isystem${ZEK_OPENCV_INCLUDE_DIR}")
target_link_libraries(zek_toilet_analyzer PRIVATE
  rcutils::rcutils ${ZEK_PCL_COMMON_LIBRARY}
  ${ZEK_OPENCV_core_LIBRARY} ${ZEK_OPENCV_imgproc_LIBRARY} ${ZEK_OPENCV_imgcodecs_LIBRARY})
