# The JPEG 2000 benchmark: jp2encode and jp2decode through the host against
# OpenJPEG called directly with the same parameters, and the Motion JPEG 2000
# plug-in through the video reader core against ffmpeg.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_OPENJP2 REQUIRED IMPORTED_TARGET libopenjp2)
add_executable(jp2_bench jp2_bench.cpp jp2_bench_movie.cpp)
target_include_directories(jp2_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(jp2_bench PRIVATE korvel::host libkr korvel::common framepull zelutil PkgConfig::BENCH_OPENJP2)
target_compile_definitions(jp2_bench PRIVATE KORVEL_BENCH_STAGE="${KORVEL_STAGE}")
set_target_properties(jp2_bench PROPERTIES BUILD_RPATH "${KORVEL_STAGE}/runtime/win32;${KORVEL_STAGE}/bin/win32")
add_dependencies(jp2_bench jp2encode jp2decode jp2frames libovservices)
