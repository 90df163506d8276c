# The product benchmark: mtimes and the Gram product through the builtin
# table against the raw BLAS calls.
if(TARGET libovnumfactor AND TARGET korvel::host)
  add_executable(products_bench products_bench.cpp)
  target_link_libraries(products_bench PRIVATE korvel::host libkr korvel::common
    ${KORVEL_LAPACK_LIBRARY} ${KORVEL_BLAS_LIBRARY})
  target_compile_definitions(products_bench PRIVATE KORVEL_BENCH_STAGE="${KORVEL_STAGE}")
  set_target_properties(products_bench PROPERTIES
    BUILD_RPATH "${KORVEL_STAGE}/runtime/win32;${KORVEL_STAGE}/bin/win32")
  add_dependencies(products_bench libovnumfactor libovrookfastbp libovmathcore libovmathutil calldispatch)
endif()
