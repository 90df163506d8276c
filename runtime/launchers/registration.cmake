# vdpxlmain713.dll (spreadsheet add-in components) and vdpcommain713.dll (COM
# components): one source built per flavour, each exporting exactly its
# twelve functions; both link the runtime proxy and the COM support library.
if(TARGET vdpksnrt713 AND TARGET vdpcom713)
  foreach(flavour xl com)
    set(library vdp${flavour}main713)
    add_library(${library} SHARED ${CMAKE_CURRENT_LIST_DIR}/registration.cpp)
    if(flavour STREQUAL "xl")
      target_compile_definitions(${library} PRIVATE KORVEL_REGISTRATION_XL=1)
    else()
      target_compile_definitions(${library} PRIVATE KORVEL_REGISTRATION_XL=0)
    endif()
    target_include_directories(${library} PUBLIC ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(${library} PRIVATE vdpksnrt713 vdpcom713 korvel::common)
    korvel_deliverable(${library} bin)
    korvel_export_exactly(${library} ${CMAKE_CURRENT_LIST_DIR}/registration.map)
  endforeach()
endif()
