# The Java component bootstrap in a JVM.
if(TARGET javaboot)
  add_jar(javaboot_check SOURCES ${CMAKE_CURRENT_LIST_DIR}/javaboot/JavabootCheck.java
    GENERATE_NATIVE_HEADERS javaboot_check_headers)
  add_library(javaboot_check_native SHARED ${CMAKE_CURRENT_LIST_DIR}/javaboot/javaboot_check.c)
  target_include_directories(javaboot_check_native PRIVATE ${JNI_INCLUDE_DIRS})
  target_link_libraries(javaboot_check_native PRIVATE javaboot_check_headers)

  korvel_test(javaboot_jvm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/javaboot/javaboot_jvm_test.cpp
    ENV ${KORVEL_JAVA_TEST_ENV})
  get_target_property(javaboot_check_jar javaboot_check JAR_FILE)
  target_compile_definitions(javaboot_jvm_test PRIVATE
    KORVEL_JAVA_EXE="${KORVEL_JAVA_EXE}" JAVABOOT_CHECK_JAR="${javaboot_check_jar}"
    JAVABOOT_DLL="$<TARGET_FILE:javaboot>" JAVABOOT_CHECK_NATIVE="$<TARGET_FILE:javaboot_check_native>")
  add_dependencies(javaboot_jvm_test javaboot javaboot_check javaboot_check_native)
endif()
