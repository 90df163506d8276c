# The GPIB adaptor in a JVM. The Java class is compiled with its native
# header, which is checked against the adaptor's own declarations.
if(TARGET gpibadapt)
  add_jar(gpib_check
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpibadapt/com/ostrovane/toolbox/instrument/GpibADVANTECH.java
            ${CMAKE_CURRENT_LIST_DIR}/gpibadapt/GpibAdaptorCheck.java
    GENERATE_NATIVE_HEADERS gpib_check_headers)
  add_library(gpib_signature_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/gpibadapt/signature_check.cpp)
  target_include_directories(gpib_signature_check PRIVATE ${JNI_INCLUDE_DIRS}
    ${PROJECT_SOURCE_DIR}/instrument/gpib)
  target_link_libraries(gpib_signature_check PRIVATE gpib_check_headers)

  korvel_test(gpibadapt_jvm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpibadapt/gpibadapt_jvm_test.cpp
    ENV ${KORVEL_JAVA_TEST_ENV})
  get_target_property(gpib_check_jar gpib_check JAR_FILE)
  target_compile_definitions(gpibadapt_jvm_test PRIVATE
    KORVEL_JAVA_EXE="${KORVEL_JAVA_EXE}" GPIB_CHECK_JAR="${gpib_check_jar}"
    GPIBADAPT_DLL="$<TARGET_FILE:gpibadapt>")
  add_dependencies(gpibadapt_jvm_test gpibadapt gpib_check gpib_signature_check)
endif()
