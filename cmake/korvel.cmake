# Deliverables keep the file names their hosts record: programs end in .exe,
# shared libraries, builtin libraries and modules in .dll. The build tree is
# laid out like an installation (KORVEL_STAGE) so tests run what is installed.
set(KORVEL_STAGE ${CMAKE_BINARY_DIR}/root)
set(KORVEL_DIR_runtime runtime/win32)
set(KORVEL_DIR_bin bin/win32)
set(KORVEL_DIR_top bin)

# korvel_deliverable(<target> <runtime|bin|top>)
function(korvel_deliverable target where)
  set(dir ${KORVEL_DIR_${where}})
  if(NOT dir)
    message(FATAL_ERROR "korvel_deliverable: unknown folder '${where}' for ${target}")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(suffix ".exe")
  else()
    set(suffix ".dll")
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ${suffix}
    RUNTIME_OUTPUT_DIRECTORY ${KORVEL_STAGE}/${dir}
    LIBRARY_OUTPUT_DIRECTORY ${KORVEL_STAGE}/${dir}
    BUILD_RPATH "$ORIGIN;$ORIGIN/../../runtime/win32;$ORIGIN/../bin/win32"
    INSTALL_RPATH "$ORIGIN;$ORIGIN/../../runtime/win32;$ORIGIN/../bin/win32"
    BUILD_WITH_INSTALL_RPATH OFF)
  target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
  install(TARGETS ${target}
    RUNTIME DESTINATION ${dir}
    LIBRARY DESTINATION ${dir})
endfunction()

# korvel_public_headers(<header...>): headers that a caller or plug-in of an
# installed library compiles against. They go flat into <root>/extern/include
# beside the common interface headers, so that their includes of one another
# by plain name resolve there just as they do in the source tree.
function(korvel_public_headers)
  install(FILES ${ARGN} DESTINATION extern/include)
endfunction()

# korvel_export_exactly(<target> <version-script>): the library exports the
# names of the script and nothing else.
function(korvel_export_exactly target script)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# Numeric kernels give the same bits on every machine.
function(korvel_numeric_kernel target)
  target_compile_options(${target} PRIVATE -ffp-contract=off)
endfunction()

# korvel_add_child_folders(): adds every child folder of the current source
# folder that has a CMakeLists.txt, in name order, unless KORVEL_SKIP names
# it (as a path below the project root).
function(korvel_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt AND NOT "${here}/${child}" IN_LIST KORVEL_SKIP)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The JDK that Java-native libraries build against and their tests run on:
# 17, pinned (another JDK may be installed).
set(KORVEL_JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "The JDK the Java tests run on")

# korvel_java_native(<target>): a Java-native library, built against the
# pinned JDK's JNI headers; only its native methods and build stamps leave it.
function(korvel_java_native target)
  set(JAVA_HOME ${KORVEL_JAVA_HOME})
  find_package(JNI REQUIRED)
  target_include_directories(${target} PRIVATE ${JNI_INCLUDE_DIRS})
  # Unique-binding symbols would leave the library whatever the map says.
  target_compile_options(${target} PRIVATE -fno-gnu-unique)
  korvel_export_exactly(${target} ${PROJECT_SOURCE_DIR}/cmake/java_native.map)
endfunction()

# korvel_extension_module(<target> <sources...>): an extension module in
# bin/win32 whose only export is its gateway kepFunction.
function(korvel_extension_module target)
  add_library(${target} SHARED ${ARGN})
  target_link_libraries(${target} PRIVATE korvel::common libkr libkep)
  korvel_deliverable(${target} bin)
  korvel_export_exactly(${target} ${PROJECT_SOURCE_DIR}/cmake/extension_module.map)
endfunction()
