# The PNG benchmark: a 4096 x 4096 RGBA image written and read through the
# module against libpng called directly, and info of files of many small
# text chunks against libpng's png_read_info (zlib makes the files).
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
add_executable(png_bench png_bench.cpp)
target_include_directories(png_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(png_bench PRIVATE korvel::host libkr korvel::common PNG::PNG ZLIB::ZLIB)
target_compile_definitions(png_bench PRIVATE KORVEL_BENCH_STAGE="${KORVEL_STAGE}")
set_target_properties(png_bench PROPERTIES BUILD_RPATH "${KORVEL_STAGE}/bin/win32")
add_dependencies(png_bench png)
