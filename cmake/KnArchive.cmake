# The agent's archive: the message catalogue and the settings table in one
# ZIP, appended to the agent's executable after each link.
#
# kn_append_archive(<target>): after <target> links, the archive is appended
# to it (the target relinks when the archive changes).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KN_ARCHIVE_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")

function(kn_append_archive target)
  add_dependencies(${target} kn_archive)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KN_ARCHIVE_ZIP})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KN_ARCHIVE_PYTHON} ${KN_ARCHIVE_SCRIPT} append $<TARGET_FILE:${target}> ${KN_ARCHIVE_ZIP}
    COMMENT "Appending the agent's archive to ${target}"
    VERBATIM)
endfunction()
