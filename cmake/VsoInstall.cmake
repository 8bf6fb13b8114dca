# cmake --install BUILD --prefix PREFIX: the programs and vso_reg in PREFIX/bin,
# the libraries they load in PREFIX/lib. Each program finds its own libraries
# through the RUNPATH $ORIGIN/../lib (set before the targets are made); the
# resource library and the shell library are loaded by the absolute path the
# registry names (vso_reg set ..., see README.md). The agent's catalogue and
# settings travel in the archive appended to its executable, so it needs no
# file beside it.
install(TARGETS vso_report KestrionNotify LqxBrowseHelper lqx_browse_client vso_reg RUNTIME DESTINATION bin)
install(TARGETS knresource knshell32 LIBRARY DESTINATION lib)

# With shared subsystem libraries (the test trees) the programs need them too:
# every shared library made so far (the tests come later and are left out).
function(vso_shared_libraries dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT t STREQUAL "knresource" AND NOT t STREQUAL "knshell32")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vso_shared_libraries(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(VSO_SHARED_LIBS)
  vso_shared_libraries(${CMAKE_SOURCE_DIR} VSO_INSTALLED_LIBRARIES)
  install(TARGETS ${VSO_INSTALLED_LIBRARIES} LIBRARY DESTINATION lib)
endif()
