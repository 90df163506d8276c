# The CDF benchmark: opening and reading a variable of many small records
# through our CDF library against JCDF (a small Java program run by the
# benchmark) on the same files.
if(TARGET libcdf)
  add_executable(cdf_bench ${CMAKE_CURRENT_LIST_DIR}/cdf_bench.cpp)
  target_link_libraries(cdf_bench PRIVATE libcdf)
  target_compile_definitions(cdf_bench PRIVATE
    KORVEL_JCDF_RECORDS="${PROJECT_SOURCE_DIR}/tests/environment/cdf/JcdfRecords.java")
endif()
