# qv_receiver_room(ROOM [USES room...] SOURCES file... [LIBS lib...] [TESTS file...] [TEST_LIBS lib...])
#
# One room of the receiver, in the folder that calls it: the library
# qvreceiver_ROOM of SOURCES, linked with the rooms USES names and nothing else
# of the receiver, and the test program receiver_ROOM_tests of TESTS. Before
# the library builds, every file of the folder is read for its includes: one
# that reaches a receiver room not named in USES, or the test support of the
# testing room from outside a test, fails the build.
function(qv_receiver_room room)
  cmake_parse_arguments(R "" "" "USES;SOURCES;LIBS;TESTS;TEST_LIBS" ${ARGN})
  set(lib qvreceiver_${room})
  add_library(${lib} STATIC ${R_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  set(uses)
  foreach(used ${R_USES})
    list(APPEND uses qvreceiver_${used})
  endforeach()
  target_link_libraries(${lib} PUBLIC ${uses} ${R_LIBS})
  qv_receiver_room_directions(${room} ${lib} "${R_USES}")
  if(R_TESTS)
    qv_add_test(receiver_${room}_tests SOURCES ${R_TESTS} LIBS ${lib} ${R_TEST_LIBS})
  endif()
endfunction()

# The include check of the calling folder, run before TARGET builds.
function(qv_receiver_room_directions room target uses)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${room}_directions.stamp)
  string(REPLACE ";" "," uses_arg "${uses}")
  string(REPLACE ";" "," files_arg "${files}")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOM=${room} "-DUSES=${uses_arg}" "-DFILES=${files_arg}" -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/receiver_room_includes.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/receiver_room_includes.cmake
    COMMENT "Checking the includes of receiver/${room}"
    VERBATIM)
  add_custom_target(${target}_directions DEPENDS ${stamp})
  add_dependencies(${target} ${target}_directions)
endfunction()
