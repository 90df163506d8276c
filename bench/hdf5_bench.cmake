# The HDF5 module benchmark: dataset write and read through h5bridge against
# the HDF5 C API and h5py.
if(TARGET h5bridge)
  add_executable(hdf5_bench ${CMAKE_CURRENT_LIST_DIR}/hdf5_bench.cpp)
  target_link_libraries(hdf5_bench PRIVATE korvel::host libkr korvel::common PkgConfig::KORVEL_HDF5)
  target_include_directories(hdf5_bench PRIVATE ${PROJECT_SOURCE_DIR}/modules/hdf5 ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(hdf5_bench PRIVATE KORVEL_BENCH_STAGE="${KORVEL_STAGE}")
  set_target_properties(hdf5_bench PROPERTIES BUILD_RPATH "${KORVEL_STAGE}/runtime/win32;${KORVEL_STAGE}/bin/win32")
  add_dependencies(hdf5_bench h5bridge)
  # A library that is no plug-in, copied into the plug-in folders measured.
  add_library(hdf5_bench_not_a_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/hdf5_bench_not_a_plugin.cpp)
  add_dependencies(hdf5_bench hdf5_bench_not_a_plugin)
  target_compile_definitions(hdf5_bench PRIVATE
    KORVEL_BENCH_NOT_A_PLUGIN="$<TARGET_FILE:hdf5_bench_not_a_plugin>")
  # The library's own calls in a process that loads nothing else, the
  # cost table's peer beside h5py's process.
  add_executable(hdf5_bench_c_peer ${CMAKE_CURRENT_LIST_DIR}/hdf5_bench_c_peer.c)
  target_link_libraries(hdf5_bench_c_peer PRIVATE PkgConfig::KORVEL_HDF5)
  add_dependencies(hdf5_bench hdf5_bench_c_peer)
  target_compile_definitions(hdf5_bench PRIVATE KORVEL_BENCH_C_PEER="$<TARGET_FILE:hdf5_bench_c_peer>")
  # The heap calls of one settled call, counted where the tests' counter is built.
  if(TARGET korvel_heap_call_count)
    target_link_libraries(hdf5_bench PRIVATE korvel_heap_call_count)
    target_compile_definitions(hdf5_bench PRIVATE KORVEL_BENCH_COUNTS_HEAP_CALLS=1)
  endif()
endif()
