# The component registration libraries, the prerequisite starter and the
# Java component bootstrap.
set(KORVEL_TEST_READELF ${CMAKE_READELF})
if(NOT KORVEL_TEST_READELF)
  set(KORVEL_TEST_READELF readelf)
endif()

if(TARGET vdpxlmain713 AND TARGET vdpcommain713)
  korvel_test(registration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/registration_test.cpp
    LIBS vdpksnrt713 vdpksnstate vdpcom713 vdpcom713state ${CMAKE_DL_LIBS})
  target_include_directories(registration_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/launchers)
  target_compile_definitions(registration_test PRIVATE KORVEL_TEST_NM="${CMAKE_NM}")
  add_dependencies(registration_test vdpxlmain713 vdpcommain713 vdpksn libkr libdfx)
endif()

# The programs the prerequisite starter runs. Built plain: they only report.
add_executable(crtgate_fixture ${CMAKE_CURRENT_LIST_DIR}/crtgate_fixture.c)
set_property(TARGET crtgate_fixture PROPERTY COMPILE_OPTIONS "")
set_property(TARGET crtgate_fixture PROPERTY LINK_OPTIONS "")
korvel_test(crtgate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crtgate_test.cpp)
target_compile_definitions(crtgate_test PRIVATE
  CRTGATE_EXE="$<TARGET_FILE:crtgate>" CRTGATE_FIXTURE="$<TARGET_FILE:crtgate_fixture>"
  KORVEL_TEST_NM="${CMAKE_NM}" KORVEL_TEST_READELF="${KORVEL_TEST_READELF}")
add_dependencies(crtgate_test crtgate crtgate_fixture)

# A program that loads the bootstrap. It carries the build's own flags: a
# sanitized library loads only into a sanitized program.
add_executable(javaboot_host ${CMAKE_CURRENT_LIST_DIR}/javaboot_host.c)
target_link_libraries(javaboot_host PRIVATE ${CMAKE_DL_LIBS})
korvel_test(javaboot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/javaboot_test.cpp)
target_compile_definitions(javaboot_test PRIVATE
  JAVABOOT_DLL="$<TARGET_FILE:javaboot>" JAVABOOT_HOST="$<TARGET_FILE:javaboot_host>"
  KORVEL_TEST_NM="${CMAKE_NM}")
add_dependencies(javaboot_test javaboot javaboot_host)
