# Module builds.
#
# kp_add_module_test(NAME <test> MODULE <load name> RELEASE 318|310 SOURCES <module sources>
#                    TESTS <test sources> [LINK <libs>])
#   a host test executable holding the module's sources, its module record and the tests, linked
#   against the host model of the release. The test starts the module with kp::host::load_module.

set(KP_MODGEN ${CMAKE_CURRENT_LIST_DIR}/kpmod.py CACHE INTERNAL "module file generator")

function(kp_add_module_test)
  cmake_parse_arguments(ARG "" "NAME;MODULE;RELEASE" "SOURCES;TESTS;LINK" ${ARGN})
  if(BOOT_FUZZ)
    return()
  endif()
  set(record ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.host.mod.cpp)
  add_custom_command(OUTPUT ${record}
    COMMAND python3 ${KP_MODGEN} host-record --name ${ARG_MODULE} --out ${record}
    DEPENDS ${KP_MODGEN} VERBATIM)
  host_test(${ARG_NAME} SOURCES ${ARG_SOURCES} ${record} ${ARG_TESTS}
            LINK kp_host_${ARG_RELEASE} ${ARG_LINK})
endfunction()
