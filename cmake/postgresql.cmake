# qv_use_postgresql(NAME...): the named tests run with the PostgreSQL server that the fixture
# in tests/postgresql starts (ctest starts it before the first of them and stops it after the
# last, also under -R) and find its url in the file named by QV_TEST_POSTGRESQL. A NAME is a
# test, or a program registered with qv_add_test, for every test found in it.
function(qv_use_postgresql)
  set(url_file ${CMAKE_BINARY_DIR}/postgresql/url)
  foreach(name ${ARGN})
    if(TEST ${name})
      set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED postgresql)
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT QV_TEST_POSTGRESQL=${url_file})
    elseif(TARGET ${name})
      # A program's tests are named only when ctest reads the list that gtest_discover_tests
      # wrote after the build; this file is read after that list and marks each of them.
      # ctest knows set_tests_properties only, which replaces a property: the variable goes
      # in through ENVIRONMENT_MODIFICATION, leaving ENVIRONMENT to the program's own list.
      set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_postgresql.cmake)
      file(WRITE ${script}
        "foreach(t IN LISTS ${name}_TESTS)\n"
        "  set_tests_properties(\"\${t}\" PROPERTIES FIXTURES_REQUIRED postgresql\n"
        "                      ENVIRONMENT_MODIFICATION \"QV_TEST_POSTGRESQL=set:${url_file}\")\n"
        "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    else()
      message(FATAL_ERROR "qv_use_postgresql: ${name} is neither a test nor a test program")
    endif()
  endforeach()
endfunction()
