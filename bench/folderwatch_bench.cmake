# The folder monitor's delivery rate, natively and through its Java bridge
# (when the JVM tests are built), against a plain inotify read loop; and
# storms of changes against it, seed after seed.
if(TARGET folderwatch)
  add_executable(folderwatch_bench ${CMAKE_CURRENT_LIST_DIR}/folderwatch_bench.cpp)
  target_include_directories(folderwatch_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/desktop/folderwatch
                             ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(folderwatch_bench PRIVATE folderwatch korvel::common)
  set_target_properties(folderwatch_bench PROPERTIES BUILD_RPATH "${KORVEL_STAGE}/bin/win32")
  if(TARGET folderwatch_check AND TARGET jfolderwatch)
    get_target_property(folderwatch_bench_jar folderwatch_check JAR_FILE)
    target_compile_definitions(folderwatch_bench PRIVATE
      KORVEL_JAVA_EXE="${KORVEL_JAVA_HOME}/bin/java" FOLDERWATCH_CHECK_JAR="${folderwatch_bench_jar}"
      JFOLDERWATCH_DLL="$<TARGET_FILE:jfolderwatch>")
    add_dependencies(folderwatch_bench folderwatch_check jfolderwatch)
  endif()

  # Storms of changes, seed after seed, against a file browser's view.
  find_package(Threads REQUIRED)
  add_executable(folderwatch_bench_storm ${CMAKE_CURRENT_LIST_DIR}/folderwatch_bench_storm.cpp)
  target_include_directories(folderwatch_bench_storm PRIVATE ${PROJECT_SOURCE_DIR}/tests/desktop/folderwatch)
  target_link_libraries(folderwatch_bench_storm PRIVATE folderwatch korvel::common Threads::Threads)
  set_target_properties(folderwatch_bench_storm PROPERTIES BUILD_RPATH "${KORVEL_STAGE}/bin/win32")
endif()
