# The desktop's Java-native libraries in a JVM. The Java classes are compiled
# with their native headers, which are checked against the libraries' own
# declarations.
if(TARGET jdatafile AND TARGET jworkerctl AND TARGET jsysinfo)
  set(desktop_java ${CMAKE_CURRENT_LIST_DIR}/desktop)
  add_jar(desktop_check
    SOURCES ${desktop_java}/com/ostrovane/kvwidgets/explorer/DFXFileUtils.java
            ${desktop_java}/com/ostrovane/kvwidgets/explorer/Variable.java
            ${desktop_java}/com/ostrovane/toolbox/fanrun/jworkerctl/NativeMethods.java
            ${desktop_java}/com/ostrovane/util/Jsysinfo.java
            ${desktop_java}/DesktopNativesCheck.java
    GENERATE_NATIVE_HEADERS desktop_check_headers)
  add_library(desktop_signature_check OBJECT ${desktop_java}/signature_check.cpp)
  target_include_directories(desktop_signature_check PRIVATE ${JNI_INCLUDE_DIRS}
    $<TARGET_PROPERTY:jdatafile,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:jworkerctl,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:jsysinfo,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(desktop_signature_check PRIVATE desktop_check_headers)

  korvel_test(desktop_natives_jvm_test SOURCES ${desktop_java}/desktop_natives_jvm_test.cpp
    LIBS libdfx libkr korvel::common ENV ${KORVEL_JAVA_TEST_ENV})
  get_target_property(desktop_check_jar desktop_check JAR_FILE)
  target_compile_definitions(desktop_natives_jvm_test PRIVATE
    KORVEL_JAVA_EXE="${KORVEL_JAVA_EXE}" DESKTOP_CHECK_JAR="${desktop_check_jar}"
    JDATAFILE_DLL="$<TARGET_FILE:jdatafile>" JWORKERCTL_DLL="$<TARGET_FILE:jworkerctl>"
    JSYSINFO_DLL="$<TARGET_FILE:jsysinfo>")
  add_dependencies(desktop_natives_jvm_test jdatafile jworkerctl jsysinfo desktop_check desktop_signature_check)
endif()
