# Build flavours of the boot image's logic.
#
#   host     ordinary hosted build, BOOT_HOSTED=1: hardware goes through the simulation in boot/sim.
#   loader64 64-bit position-independent code for the loader and the UEFI stub: no red zone, general
#            registers only (the loader may run with CR4.OSFXSR clear), no stack protector.
#   setup16  16-bit real-mode code for setup (i386 instruction set, no SSE).
#   setup_host  setup's rules built for the host (tests): the shared routines as setup builds them,
#            in a namespace of their own so that a test can link them beside the host flavour.
#
# Freestanding flavours see only the compiler's own headers (stddef.h, stdint.h, stdarg.h, ...).

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE BOOT_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(BOOT_FREESTANDING_FLAGS
  -ffreestanding -nostdinc -isystem ${BOOT_COMPILER_INCLUDE}
  -fno-exceptions -fno-rtti -fno-builtin -fno-stack-protector -fno-threadsafe-statics
  -fno-common -fno-tree-loop-distribute-patterns -fcf-protection=none
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections
  -Wall -Wextra)

set(BOOT_LOADER64_FLAGS ${BOOT_FREESTANDING_FLAGS}
  -m64 -O2 -fpie -fvisibility=hidden -mno-red-zone -mgeneral-regs-only -mno-sse -mno-mmx -mno-80387)

set(BOOT_SETUP16_FLAGS ${BOOT_FREESTANDING_FLAGS}
  -m16 -march=i386 -Os -fno-pic -mregparm=3 -mpreferred-stack-boundary=2
  -mgeneral-regs-only -mno-sse -mno-mmx -mno-80387)

set(BOOT_FLAVOUR_DEFINES_host BOOT_HOSTED=1)
set(BOOT_FLAVOUR_DEFINES_loader64 BOOT_HOSTED=0 BOOT_LOADER64=1)
set(BOOT_FLAVOUR_DEFINES_setup16 BOOT_HOSTED=0 BOOT_SETUP16=1 BOOT_SETUP_RULES=1)
set(BOOT_FLAVOUR_DEFINES_setup_host BOOT_HOSTED=1 BOOT_SETUP_RULES=1)

set(BOOT_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/boot/include ${CMAKE_SOURCE_DIR}/boot/lib/include)

# Host code under test is built without builtins, so that the routines the image carries are the
# ones that run (a compiler would otherwise turn our memcpy loop into a call of the C library's).
set(BOOT_HOST_FLAGS -fno-builtin -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND BOOT_HOST_FLAGS -fno-tree-loop-distribute-patterns)
endif()
if(BOOT_SANITIZE)
  set(BOOT_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${BOOT_SANITIZE_FLAGS})
  add_link_options(${BOOT_SANITIZE_FLAGS})
endif()

# boot_library(NAME FLAVOURS host loader64 setup16 setup_host SOURCES ... [SOURCES_<flavour> ...]
#              [LINK ...])
# makes NAME_<flavour> for each flavour: a static library for host and setup_host, an object library
# otherwise. SOURCES_<flavour> are added to that flavour alone (its seams' assembly, for instance).
function(boot_library name)
  cmake_parse_arguments(ARG "" "" "FLAVOURS;SOURCES;LINK;SOURCES_host;SOURCES_setup_host;SOURCES_loader64;SOURCES_setup16" ${ARGN})
  foreach(flavour IN LISTS ARG_FLAVOURS)
    set(t ${name}_${flavour})
    if(flavour STREQUAL "host" OR flavour STREQUAL "setup_host")
      add_library(${t} STATIC ${ARG_SOURCES} ${ARG_SOURCES_${flavour}})
      target_compile_options(${t} PRIVATE ${BOOT_HOST_FLAGS})
      target_link_libraries(${t} PUBLIC boot_sim)
      if(flavour STREQUAL "setup_host")
        target_compile_options(${t} PRIVATE -Wno-pedantic)
      endif()
    else()
      if(NOT BOOT_FREESTANDING)
        continue()
      endif()
      add_library(${t} OBJECT ${ARG_SOURCES} ${ARG_SOURCES_${flavour}})
      if(flavour STREQUAL "loader64")
        target_compile_options(${t} PRIVATE ${BOOT_LOADER64_FLAGS})
      elseif(flavour STREQUAL "setup16")
        target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${BOOT_SETUP16_FLAGS}>
                                            $<$<COMPILE_LANGUAGE:ASM>:-m16 -nostdinc>)
      else()
        message(FATAL_ERROR "unknown boot flavour ${flavour}")
      endif()
    endif()
    target_compile_definitions(${t} PUBLIC ${BOOT_FLAVOUR_DEFINES_${flavour}})
    target_include_directories(${t} PUBLIC ${BOOT_INCLUDE_DIRS})
    foreach(dep IN LISTS ARG_LINK)
      target_link_libraries(${t} PUBLIC ${dep}_${flavour})
    endforeach()
  endforeach()
endfunction()

# boot_link_check(NAME FLAVOUR OBJECT_LIBS ...): links the objects into a throw-away executable with
# no C library and no undefined symbol allowed, then checks the code for SSE registers.
function(boot_link_check name flavour)
  if(NOT BOOT_FREESTANDING)
    return()
  endif()
  set(objs "")
  foreach(lib IN LISTS ARGN)
    list(APPEND objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  if(flavour STREQUAL "loader64")
    set(ldflags -m64 -nostdlib -static-pie -Wl,--no-undefined -Wl,-e,0 -Wl,--build-id=none)
  else()
    set(ldflags -m16 -nostdlib -static -Wl,-m,elf_i386 -Wl,-Ttext-segment=0 -Wl,-z,noseparate-code -Wl,--no-undefined -Wl,-e,0 -Wl,--build-id=none)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_CXX_COMPILER} ${ldflags} -o ${out} ${objs}
    DEPENDS ${ARGN} ${objs} COMMAND_EXPAND_LISTS
    COMMENT "Link check ${name} (${flavour})")
  add_custom_target(${name} ALL DEPENDS ${out})
  add_test(NAME ${name}.no_sse
           COMMAND ${CMAKE_SOURCE_DIR}/tools/check-no-sse.sh ${out})
endfunction()
