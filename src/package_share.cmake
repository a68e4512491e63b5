# The node's ROS package "nimbulon_zek": its share directory (tool meshes,
# configuration) must be found through ament_index both in the build tree and
# after install, with no environment set by hand. The build tree gets an
# ament prefix of its own (build/ament_prefix) whose share/nimbulon_zek links
# to the source folders; the library adds the prefix beside it to
# AMENT_PREFIX_PATH when it is loaded (src/package_share.cpp).
set(ZEK_AMENT_PREFIX ${CMAKE_BINARY_DIR}/ament_prefix)
set(_zek_index ${ZEK_AMENT_PREFIX}/share/ament_index/resource_index/packages)
file(MAKE_DIRECTORY ${_zek_index} ${ZEK_AMENT_PREFIX}/share/nimbulon_zek)
file(TOUCH ${_zek_index}/nimbulon_zek)
foreach(_dir meshes config)
  if(NOT EXISTS ${ZEK_AMENT_PREFIX}/share/nimbulon_zek/${_dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${_dir} ${ZEK_AMENT_PREFIX}/share/nimbulon_zek/${_dir} SYMBOLIC)
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_dir})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${_dir} DESTINATION share/nimbulon_zek)
  endif()
endforeach()
install(FILES ${_zek_index}/nimbulon_zek DESTINATION share/ament_index/resource_index/packages)
install(TARGETS qor_zek_lib LIBRARY DESTINATION lib)
target_link_libraries(qor_zek_lib PRIVATE ${CMAKE_DL_LIBS})
