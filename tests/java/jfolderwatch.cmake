# The current-folder monitor's Java bridge in a JVM: the desktop's Java
# classes compiled here with their native headers, which the library's own
# declarations must match (jfolderwatch_signature_check compiles both).
if(TARGET jfolderwatch)
  set(folder ${CMAKE_CURRENT_LIST_DIR}/jfolderwatch)
  add_jar(folderwatch_check
    SOURCES ${folder}/java/com/ostrovane/kvwidgets/explorer/control/DirectoryListener.java
            ${folder}/java/com/ostrovane/kvwidgets/explorer/control/CurrentDirectoryMonitor.java
            ${folder}/java/korvel/test/FolderWatchCheck.java
    GENERATE_NATIVE_HEADERS folderwatch_check_headers)
  add_library(jfolderwatch_signature_check OBJECT ${folder}/signature_check.cpp)
  target_link_libraries(jfolderwatch_signature_check PRIVATE folderwatch_check_headers korvel::jni korvel::common)
  target_include_directories(jfolderwatch_signature_check PRIVATE ${PROJECT_SOURCE_DIR}/desktop/jfolderwatch)
  # The headers come out of the jar's compilation: it goes first.
  add_dependencies(jfolderwatch_signature_check folderwatch_check)

  korvel_test(jfolderwatch_jvm_test SOURCES ${folder}/jfolderwatch_jvm_test.cpp ENV ${KORVEL_JAVA_TEST_ENV})
  get_target_property(folderwatch_check_jar folderwatch_check JAR_FILE)
  target_compile_definitions(jfolderwatch_jvm_test PRIVATE
    KORVEL_JAVA_EXE="${KORVEL_JAVA_EXE}" FOLDERWATCH_CHECK_JAR="${folderwatch_check_jar}"
    JFOLDERWATCH_DLL="$<TARGET_FILE:jfolderwatch>")
  add_dependencies(jfolderwatch_jvm_test jfolderwatch folderwatch_check jfolderwatch_signature_check)
endif()
